// Tracepoint records: the call-graph decision, the readers of the
// configuration answer and the writers of the extension's answer.
#include "appconfig/tracepoint_types.h"

#include <fmt/format.h>

#include "appconfig/config_json.h"

namespace gl {

bool shouldCollectCallgraphsForTracepoint(const TracepointRule& rule, const CallgraphCounts& collectedByRef,
                                          std::chrono::system_clock::time_point now) {
  if (!rule.EnableCallgraph) return false;
  // A set end time decides alone and the counts are not consulted, so many call graphs may be
  // collected until then. The comparison is strict: at exactly CallgraphUntil the answer is
  // already false.
  if (!rule.CallgraphUntil.isZero()) return Timestamp::fromSystem(now) < rule.CallgraphUntil;
  // A reference id without an entry counts as zero. Rules that share an id also share its count,
  // so one submitted call graph stops collection for all of them.
  auto it = collectedByRef.find(rule.ReferenceId);
  return it == collectedByRef.end() || it->second == 0;
}

// Each member is dispatched by its key's index in the name list, so names and case numbers must
// change together. The first failing member ends the reading with its error, and fields read
// before it keep their new values. A null rule succeeds and leaves out unchanged.
Status readTracepointRule(simdjson::ondemand::value v, TracepointRule& out) {
  bool isNull = false;
  return cfgjson::forEachMember(v, "boosts", isNull, [&](std::string_view key, cfgjson::Value val) -> Status {
    switch (cfgjson::matchKey(key, {"transaction", "until_date", "until_count", "annotations", "threshold_ms",
                                    "threshold_memory_mb", "reference_id", "enable_callgraph", "callgraph_until",
                                    "transaction_tags"})) {
      case 0: return cfgjson::readString(val, "transaction", out.Transaction);
      case 1: return cfgjson::readTime(val, "until_date", out.UntilDate);
      case 2: return cfgjson::readInt(val, "until_count", out.UntilCount);
      case 3: {
        bool annotationsNull = false;
        // Entries go straight into the existing map, so a second "annotations" object adds to the
        // first: {"a":"x"} followed by {"b":"y"} leaves both.
        auto st = cfgjson::forEachMember(val, "annotations", annotationsNull,
                                         [&](std::string_view k, cfgjson::Value pattern) -> Status {
                                           // A fresh string for each entry: readString leaves it
                                           // alone on null, so {"a":null} stores an empty pattern
                                           // and replaces any earlier one for "a".
                                           std::string text;
                                           if (auto r = cfgjson::readString(pattern, "annotations", text); !r)
                                             return r;
                                           out.Annotations.insert_or_assign(std::string(k), std::move(text));
                                           return {};
                                         });
        // Null drops entries gathered from an earlier occurrence of the key, whereas an empty
        // object keeps them. On an error annotationsNull is false, so nothing is cleared.
        if (annotationsNull) out.Annotations.clear();
        return st;
      }
      case 4: return cfgjson::readInt(val, "threshold_ms", out.ThresholdMs);
      case 5: return cfgjson::readInt(val, "threshold_memory_mb", out.ThresholdMemoryMb);
      case 6: return cfgjson::readString(val, "reference_id", out.ReferenceId);
      case 7: return cfgjson::readBool(val, "enable_callgraph", out.EnableCallgraph);
      case 8: return cfgjson::readTime(val, "callgraph_until", out.CallgraphUntil);
      case 9: {
        bool tagsNull = false;
        auto st = cfgjson::forEachMember(val, "transaction_tags", tagsNull,
                                         [&](std::string_view k, cfgjson::Value tag) -> Status {
                                           // JSON keys are text, so the id is parsed first, and
                                           // one bad key fails the whole rule. Different spellings
                                           // can meet in one id: "7", "07" and "+7" all become 7,
                                           // and the last one read wins.
                                           auto id = cfgjson::parseIntKey(k);
                                           if (!id) return Unexpected<Error>(id.error());
                                           std::string text;
                                           if (auto r = cfgjson::readString(tag, "transaction_tags", text); !r)
                                             return r;
                                           out.TransactionTags.insert_or_assign(*id, std::move(text));
                                           return {};
                                         });
        if (tagsNull) out.TransactionTags.clear();
        return st;
      }
      // The value of an unknown key is left unread, and the object iteration steps over it.
      default: return {};
    }
  });
}

// Works like readTracepointRule with two names. Neither is required, so a callback without "fn" is
// accepted and keeps the Function that out already had.
Status readCallbackConfig(simdjson::ondemand::value v, CallbackConfig& out) {
  bool isNull = false;
  return cfgjson::forEachMember(v, "callbacks", isNull, [&](std::string_view key, cfgjson::Value val) -> Status {
    switch (cfgjson::matchKey(key, {"c", "fn"})) {
      case 0: return cfgjson::readString(val, "c", out.Class);
      case 1: return cfgjson::readString(val, "fn", out.Function);
      default: return {};
    }
  });
}

void writeJson(json::Writer& w, const TracepointConfig& c) {
  w.beginObject();
  w.field("transaction", c.Transacation);
  w.field("callgraph", c.EnableCallgraph);
  w.field("sample_rate", static_cast<long long>(c.SampleRate));
  w.field("ref", c.ReferenceId);
  w.endObject();
}

void writeJson(json::Writer& w, const CallbackConfig& c) {
  w.beginObject();
  // A callback without a class is written as {"fn":"name"}, while "fn" appears even when empty.
  if (!c.Class.empty()) w.field("c", c.Class);
  w.field("fn", c.Function);
  w.endObject();
}

void formatValue(std::string& out, const TracepointRule& r, bool) {
  // Doubled braces are fmt's escape for one literal brace.
  out += fmt::format("{{Transaction:{} UntilDate:{} UntilCount:{} Annotations:map[", r.Transaction,
                     formatTimestamp(r.UntilDate), r.UntilCount);
  bool first = true;
  // The map is sorted, so equal rules print the same text whatever order the answer used.
  // Annotation keys sort as text; the transaction tags below sort as numbers, 2 before 10.
  for (const auto& [k, v] : r.Annotations) {
    out += fmt::format("{}{}:{}", first ? "" : " ", k, v);
    first = false;
  }
  out += fmt::format("] ThresholdMs:{} ThresholdMemoryMb:{} ReferenceId:{} EnableCallgraph:{} CallgraphUntil:{} "
                     "TransactionTags:map[",
                     r.ThresholdMs, r.ThresholdMemoryMb, r.ReferenceId, r.EnableCallgraph,
                     formatTimestamp(r.CallgraphUntil));
  // Must be set again, or the tags after a non-empty annotation list would begin with a space:
  // "map[ 1:x" instead of "map[1:x".
  first = true;
  for (const auto& [k, v] : r.TransactionTags) {
    out += fmt::format("{}{}:{}", first ? "" : " ", k, v);
    first = false;
  }
  out += "]}";
}

void formatValue(std::string& out, const CallbackConfig& c, bool) {
  // In the closing run of three braces, the first ends the placeholder and the other two print one
  // brace.
  out += fmt::format("{{Class:{} Function:{}}}", c.Class, c.Function);
}

void formatValue(std::string& out, const TracepointConfig& c, bool) {
  out += fmt::format("{{Transacation:{} EnableCallgraph:{} SampleRate:{} ReferenceId:{}}}", c.Transacation,
                     c.EnableCallgraph, c.SampleRate, c.ReferenceId);
}

}  // namespace gl
