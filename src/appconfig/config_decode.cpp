// The configuration answer, read once with simdjson on-demand:
// body -> padded (bad UTF-8 repaired) -> ConfigResponse -> "config" entries
// -> ApplicationConfig -> its maps ("ops", "boosts", ...), each map built
// anew and then frozen as a shared immutable value.
#include "appconfig/config_decode.h"

#include <memory>

#include "appconfig/config_json.h"
#include "util/json_read.h"
#include "util/text.h"

namespace gl {
namespace {

using cfgjson::Value;
using simdjson::ondemand::json_type;

// Reads one object into a map. The map is copied first, so a key that
// occurs twice merges its entries; null makes the map absent.
template <class M, class ReadEntry>
Status readMap(Value v, std::string_view key, SharedMap<M>& dst, ReadEntry readEntry) {
  // Entries go into a private copy, and dst is replaced only after the whole object has been read.
  // For "features" given twice, first {"a":true} and then {"b":true}, the second call starts from
  // the first map and the result holds both a and b.
  auto merged = dst ? std::make_shared<M>(*dst) : std::make_shared<M>();
  bool isNull = false;
  auto st = cfgjson::forEachMember(v, key, isNull,
                                   [&](std::string_view k, Value val) { return readEntry(*merged, k, val); });
  // Leaves before dst is touched, so a failed read never publishes a half-filled map.
  if (!st) return st;
  // A null after an earlier object discards what that object had set. An object after a null
  // starts again from an empty map.
  if (isNull) {
    dst = nullptr;
  } else {
    // The conversion to a pointer to const freezes the map: the only writable handle is given up
    // here, so later holders can share it without locking.
    dst = std::move(merged);
  }
  return {};
}

// Entry readers: a fresh value per entry; a repeated key replaces the entry.
template <class ReadValue>
auto textEntry(ReadValue readValue) {
  // The value type is taken from the map being filled, so one reader serves every text-keyed map.
  // Because x starts at zero, a transaction listed twice within "ops", first as {"f":1} and then
  // as {"rtt":200}, ends with Flags 0 and target 200: the maps merge, their entries do not.
  return [readValue](auto& m, std::string_view k, Value val) -> Status {
    typename std::remove_reference_t<decltype(m)>::mapped_type x{};
    if (auto st = readValue(val, x); !st) return st;
    m.insert_or_assign(std::string(k), std::move(x));
    return {};
  };
}

template <class ReadValue>
auto idEntry(ReadValue readValue) {
  // As textEntry, but for maps keyed by number. The key is parsed before the value, and a key that
  // is not a number fails the read instead of being skipped, which in the end rejects the whole
  // answer.
  return [readValue](auto& m, std::string_view k, Value val) -> Status {
    auto id = cfgjson::parseIntKey(k);
    if (!id) return Unexpected<Error>(id.error());
    typename std::remove_reference_t<decltype(m)>::mapped_type x{};
    if (auto st = readValue(val, x); !st) return st;
    m.insert_or_assign(*id, std::move(x));
    return {};
  };
}

// The lambda keeps only a view of key, so the text must outlive it. The callers below pass string
// literals, which do.
auto intValue(std::string_view key) {
  return [key](Value v, int64_t& out) { return cfgjson::readInt(v, key, out); };
}
auto boolValue(std::string_view key) {
  return [key](Value v, bool& out) { return cfgjson::readBool(v, key, out); };
}

// isNull is not looked at afterwards: a null entry counts like an empty object and is stored with
// zero values.
Status readOperationConfig(Value v, OperationConfig& out) {
  bool isNull = false;
  return cfgjson::forEachMember(v, "ops", isNull, [&](std::string_view key, Value val) -> Status {
    // Each case number is the position of a name in the list, so "rtt", the third name, is case 2.
    // Adding or moving a name means renumbering the cases with it.
    switch (cfgjson::matchKey(key, {"lc", "f", "rtt"})) {
      case 0: return cfgjson::readTime(val, "lc", out.LastCollected);
      case 1: return cfgjson::readInt(val, "f", out.Flags);
      case 2: return cfgjson::readInt(val, "rtt", out.ResponseTimeTarget);
      // An unknown key is no error. Its value is left unread, and simdjson skips over it when the
      // iteration moves to the next member.
      default: return {};
    }
  });
}

Status readServiceConfig(Value v, ServiceConfig& out) {
  bool isNull = false;
  return cfgjson::forEachMember(v, "service_config", isNull, [&](std::string_view key, Value val) -> Status {
    switch (cfgjson::matchKey(key, {"active", "response_time_target"})) {
      case 0: return cfgjson::readBool(val, "active", out.Active);
      case 1: return cfgjson::readInt(val, "response_time_target", out.ResponseTimeTarget);
      default: return {};
    }
  });
}

// Fills only what the backend sends. OperationsIndex, TracepointsForExtension and IsFetched have
// no key here and keep their initial values for later steps to set.
Status readApplicationConfig(Value v, ApplicationConfig& c) {
  bool isNull = false;
  return cfgjson::forEachMember(v, "config", isNull, [&](std::string_view key, Value val) -> Status {
    // The 30 names pair by position with cases 0 to 29 below. Inserting a name in the middle
    // shifts every later case, and a mismatch between two fields of the same type would still
    // compile, so new names are best added at the end.
    switch (cfgjson::matchKey(key, {"disabled",
                                    "errors",
                                    "errorsCode",
                                    "realtime",
                                    "tx_details",
                                    "tx_downstream",
                                    "memory_profiler",
                                    "num_keep_traces",
                                    "num_max_spans",
                                    "no_span_sql_http",
                                    "shell_details",
                                    "ops",
                                    "boosts",
                                    "callbacks",
                                    "service_config",
                                    "services",
                                    "inactive_services",
                                    "features",
                                    "traces_batch",
                                    "max_num_stacktraces",
                                    "min_sql_long_query_time_ms",
                                    "lockdown",
                                    "filtered_variables",
                                    "filtered_shell_commands",
                                    "sampling",
                                    "deprecation_tracking",
                                    "external_http_request_monitoring",
                                    "external_http_request_details",
                                    "transaction_tags",
                                    "transaction_tags_monitoring"})) {
      // A scalar key that occurs twice is read into the same field again, whereas the map fields
      // below merge their entries.
      case 0: return cfgjson::readBool(val, "disabled", c.Disabled);
      case 1: return cfgjson::readBool(val, "errors", c.ErrorsEnabled);
      case 2: return cfgjson::readBool(val, "errorsCode", c.ErrorsCodeEnabled);
      case 3: return cfgjson::readBool(val, "realtime", c.RealtimeEnabled);
      case 4: return cfgjson::readBool(val, "tx_details", c.TransactionDetailsEnabled);
      case 5: return cfgjson::readBool(val, "tx_downstream", c.TransactionDownstreamEnabled);
      case 6: return cfgjson::readBool(val, "memory_profiler", c.MemoryProfilerEnabled);
      case 7: return cfgjson::readInt(val, "num_keep_traces", c.NumKeepTraces);
      case 8: return cfgjson::readInt(val, "num_max_spans", c.NumMaxSpans);
      case 9: return cfgjson::readBool(val, "no_span_sql_http", c.NoSpanSqlHttp);
      case 10: return cfgjson::readBool(val, "shell_details", c.ShellDetails);
      case 11: return readMap(val, "ops", c.Operations, textEntry(readOperationConfig));
      // "boosts" and "callbacks" are keyed by number and so need idEntry; the other maps are keyed
      // by name and use textEntry.
      case 12: return readMap(val, "boosts", c.Tracepoints, idEntry(readTracepointRule));
      case 13: return readMap(val, "callbacks", c.Callbacks, idEntry(readCallbackConfig));
      case 14: return readMap(val, "service_config", c.ServiceConfig, textEntry(readServiceConfig));
      case 15: return readMap(val, "services", c.Services, textEntry(intValue("services")));
      // A service listed with null is still stored, with the value false, and isServiceInactive()
      // then reports it as inactive, because it looks for the key only.
      case 16: return readMap(val, "inactive_services", c.InactiveServices, textEntry(boolValue("inactive_services")));
      case 17: return readMap(val, "features", c.Features, textEntry(boolValue("features")));
      case 18: return cfgjson::readInt(val, "traces_batch", c.TracesBatch);
      case 19: return cfgjson::readInt(val, "max_num_stacktraces", c.MaxNumStacktraces);
      case 20: return cfgjson::readInt(val, "min_sql_long_query_time_ms", c.MinSqlLongQueryTimeMs);
      case 21: return cfgjson::readBool(val, "lockdown", c.Lockdown);
      case 22:
        return readMap(val, "filtered_variables", c.FilteredVariables, textEntry(intValue("filtered_variables")));
      case 23:
        return readMap(val, "filtered_shell_commands", c.FilteredShellCommands,
                       textEntry(intValue("filtered_shell_commands")));
      case 24: return cfgjson::readInt(val, "sampling", c.SamplingStrategy);
      case 25: return cfgjson::readBool(val, "deprecation_tracking", c.DeprecationTracking);
      case 26:
        return cfgjson::readBool(val, "external_http_request_monitoring", c.ExternalHttpRequestMonitoring);
      case 27: return cfgjson::readBool(val, "external_http_request_details", c.ExternalHttpRequestDetails);
      case 28: return cfgjson::readInt(val, "transaction_tags", c.TransactionTagsSupport);
      case 29: return cfgjson::readBool(val, "transaction_tags_monitoring", c.TransactionTagsMonitoring);
      default: return {};
    }
  });
}

// "config": API key -> record. A repeated key replaces the record; null
// empties the map (an absent map and an empty one act alike here).
Status readConfigMap(Value v, TextMap<ApplicationConfig>& out) {
  // Entries go straight into the response's map, so a second "config" member adds to the first,
  // while a repeated API key inside either one replaces the earlier record as a whole.
  bool isNull = false;
  auto st = cfgjson::forEachMember(v, "config", isNull, [&](std::string_view apiKey, Value val) -> Status {
    // Each record starts from zero: an entry holding only "traces_batch": 10 gets TracesBatch 10
    // and MaxNumStacktraces 0, not the built-in 5.
    ApplicationConfig c;
    // Records already stored stay in the map on failure. That does no harm, since
    // decodeConfigResponse then drops the whole response.
    if (auto r = readApplicationConfig(val, c); !r) return r;
    out.insert_or_assign(std::string(apiKey), std::move(c));
    return {};
  });
  if (isNull) out.clear();
  return st;
}

// Writes directly into the response under construction, which the caller hands out only if every
// member was read without error.
Status readResponseField(std::string_view key, Value val, ConfigResponse& r) {
  switch (cfgjson::matchKey(
      key, {"ok", "rev", "rateLimit", "config", "disabled", "lowest_maintained_php_version", "submit_interval"})) {
    case 0: return cfgjson::readBool(val, "ok", r.Ok);
    case 1: return cfgjson::readInt(val, "rev", r.Revision);
    case 2: return cfgjson::readInt(val, "rateLimit", r.RateLimit);
    case 3: return readConfigMap(val, r.Config);
    case 4: return cfgjson::readBool(val, "disabled", r.Disabled);
    case 5: return cfgjson::readString(val, "lowest_maintained_php_version", r.LowestMaintainedPhpVersion);
    case 6: return cfgjson::readInt(val, "submit_interval", r.SubmitInterval);
    default: return {};
  }
}

// True when nothing but white space follows the value just read.
bool atEnd(simdjson::ondemand::document& doc) {
  // simdjson reports OUT_OF_BOUNDS once no token is left. White space forms no token, so a
  // trailing newline passes, while the x in {"ok":true} x is still a location and makes this
  // false. It is meaningful only after the object has been walked to its closing brace.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

Result<std::optional<ConfigResponse>> decodeConfigResponse(std::string_view body) {
  // A simdjson parser can serve one document at a time and reuses its buffers between calls. One
  // per thread gives that reuse without a lock.
  thread_local simdjson::ondemand::parser parser;
  // simdjson may read some bytes past the end of its input, so the body is copied into a padded
  // buffer. The document points into that buffer, which is why input is declared before doc and
  // outlives it; whatever the result keeps must be copied out.
  simdjson::padded_string input = json::padded(body);
  simdjson::ondemand::document doc;
  // On-demand parsing checks most of the syntax only as values are reached, so success here does
  // not mean the body is valid, and each later step tests its own error.
  if (auto e = parser.iterate(input).get(doc)) return cfgjson::syntaxError(e);

  json_type kind;
  // Looks only at how the value begins and does not consume it, so the object can still be opened
  // below.
  if (auto e = doc.type().get(kind)) return cfgjson::syntaxError(e);
  if (kind == json_type::null) {
    // The root scalar reader of this simdjson version is unreliable around
    // white space, so the literal is checked on the text itself.
    if (text::trimSpace(body) != "null") return cfgjson::syntaxError(simdjson::N_ATOM_ERROR);
    // Success without a response, which the caller can tell apart from both an error and an empty
    // object.
    return std::optional<ConfigResponse>();
  }
  if (kind != json_type::object)
    return fail(std::string("config answer: the answer is a ") + json::kindName(kind) + ", want an object");

  simdjson::ondemand::object obj;
  if (auto e = doc.get_object().get(obj)) return cfgjson::syntaxError(e);
  ConfigResponse r;
  // Members are handled in the order they arrive and can be read only once, so each value must be
  // decoded before the loop goes on.
  for (auto member : obj) {
    simdjson::ondemand::field f;
    if (auto e = std::move(member).get(f)) return cfgjson::syntaxError(e);
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return cfgjson::syntaxError(e);
    // The first member that fails ends the decoding, and r goes with it: a caller never sees a
    // partly filled response.
    if (auto st = readResponseField(key, f.value(), r); !st) return Unexpected<Error>(st.error());
  }
  // Must come after the loop, since only then does the document stand behind the closing brace.
  if (!atEnd(doc)) return cfgjson::syntaxError(simdjson::TRAILING_CONTENT);
  return std::optional<ConfigResponse>(std::move(r));
}

}  // namespace gl
