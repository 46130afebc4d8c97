// Span parsing. The root span ("php") sets the profile's header and becomes
// the span "app"; every other span goes through the category converters.
// Each kept span takes over the received span's stack and events (moved,
// not copied), downstream times are summed per category, the collected
// errors get the request's annotations, and finally the message is either a
// profile or the measurement of its root span.
#include "trace/span_parser.h"

#include <cstring>
#include <iterator>

#include "base/api_key.h"
#include "base/debug_info.h"
#include "base/log.h"
#include "env/process_group.h"
#include "trace/annotations.h"
#include "trace/operation_name.h"
#include "trace/request_measurement.h"
#include "trace/root_span.h"
#include "trace/span_categories.h"
#include "trace/span_codec.h"
#include "util/decimal.h"
#include "util/shell_command.h"
#include "util/text.h"

namespace gl {

namespace {

// Room for the downstream categories of a typical request, so that the map
// does not grow entry by entry.
constexpr size_t kDownstreamRoom = 8;

// Root annotation lists of up to this many entries keep their room for the
// next trace.
constexpr size_t kKeptRootEntries = 4096;

constexpr std::string_view kEmptyTraceError = "Empty trace with 0 spans cannot be parsed into anything.";

// Whether a span name is `literal`. Compared with a length known at compile
// time, which the compiler does inline: every span's name is tested.
template <size_t N>
bool isName(std::string_view name, const char (&literal)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
}

// Root annotations that are not copied into the converted map: the
// product's own keys and those that the conversion rewrites.
bool isRootOnlyKey(std::string_view key) {
  return key.starts_with("gl.") || key.starts_with("php.") || key.starts_with("http.") || key == "ext.version";
}

class TraceParser {
 public:
  TraceParser(TraceSpanList& spans, const ApplicationSmallMap& appSmallMap)
      : spans_(spans), appSmallMap_(appSmallMap) {}

  ParsedTrace run();

 private:
  void convertRoot(TraceSpan& received, Span& span);
  void completeErrors();
  bool isMeasurementOnly(size_t keptSpans) const;
  ParsedTrace measurementOnly(ParsedTrace out);

  TraceSpanList& spans_;
  const ApplicationSmallMap& appSmallMap_;
  std::unique_ptr<Profile> profile_;
  std::vector<std::unique_ptr<errors::Error>> errors_;
  std::vector<std::unique_ptr<Measurement>> measurements_;
  const ApplicationConfigSmall* config_ = nullptr;
  bool modeSeen_ = false;
  bool measurementOnly_ = false;
  bool firstHadCallgraph_ = false;
};

void TraceParser::convertRoot(TraceSpan& received, Span& span) {
  Profile& p = *profile_;
  PhpAnnotations a = decodeAnnotations<PhpAnnotations>(received.Annotations);
  span.Name = "app";
  config_ = &appSmallMap_.getApplicationConfigSmall(a.ApiKey);
  p.Service = rootServiceName(a);
  p.ProcessGroup = PhpProcessGroup::create(a.SAPI, a.Version, a.FpmArgs);

  // The converted annotations are collected as views (of the received
  // map, which outlives this call) and the map is built once: of repeated
  // keys the later wins, as the order below intends.
  thread_local std::vector<std::pair<std::string_view, std::string_view>> entries;
  entries.clear();
  bool cli = a.SAPI == "cli";
  if (cli) entries.emplace_back("title", pathBase(a.Script));
  if (!a.HttpUrl.empty()) {
    std::string_view url = a.HttpUrl;
    size_t q = url.find('?');
    std::string_view path = url.substr(0, q);
    entries.emplace_back("title", path);
    entries.emplace_back("http.url", path);
    if (q != std::string_view::npos) {
      std::string_view rest = url.substr(q + 1);
      entries.emplace_back("query", rest.substr(0, rest.find('?')));
    }
  }
  if (!a.HttpHost.empty()) entries.emplace_back("http.host", a.HttpHost);
  if (!a.HttpMethod.empty()) entries.emplace_back("http.method", a.HttpMethod);
  if (!a.HttpStatus.empty()) {
    entries.emplace_back("http.status", a.HttpStatus);
    if (auto status = parseDecimal(a.HttpStatus)) {
      p.StatusCode = *status;
      if (*status > 499) p.Error = true;
    }
  }
  if (cli && !a.ExitStatus.empty()) {
    entries.emplace_back("php.exit_status", a.ExitStatus);
    auto exit = parseDecimal(a.ExitStatus);
    if (exit && *exit > 0) p.Error = true;
  }
  for (const auto& [key, value] : received.Annotations) {
    if (!isRootOnlyKey(key)) entries.emplace_back(key, value);
  }
  span.Annotations.emplace().assignUnsorted(
      entries.size(), [](size_t i) { return entries[i].first; }, [](size_t i) { return entries[i].second; });
  // Room for a normal root is kept; a huge one's is given back.
  if (entries.capacity() > kKeptRootEntries) entries = std::vector<std::pair<std::string_view, std::string_view>>();

  p.TransactionTags = extractTransactionTags(*config_, a);
  if (!a.Mode.empty()) {
    modeSeen_ = true;
    measurementOnly_ = a.Mode != "2";
  }

  p.ApiKey = a.ApiKey;
  p.Operation = cleanOperationName(a.Transaction);
  if (p.Operation.empty()) p.Operation = a.Script.empty() ? std::string("default") : cleanOperationName(a.Script);
  p.WallTime = static_cast<int64_t>(received.Duration);
  p.TraceId = received.TraceId.str();
  p.Memory = static_cast<int64_t>((received.MemoryStart + received.MemoryChange) / 1024);
  if (!received.Callgraph.empty()) {
    p.Callgraph = std::move(received.Callgraph);
  } else {
    p.Callgraph = CallgraphMap{{"main()", CallgraphEntry{1, static_cast<int64_t>(received.Duration), 0}}};
  }

  if (!a.DeveloperId.empty()) {
    logMsg(3, "Found developer-triggered trace %s with reference %s", text::cutForLog(p.TraceId),
           text::cutForLog(a.Reference));
    p.Variables.insert_or_assign("gl.ref", a.Reference);
    p.Variables.insert_or_assign("user", a.DeveloperId);
    p.AlwaysKeep = true;
    p.CorrelationId = a.Reference;
    add(debugInfo.UserProfiles);
  }
}

// Every error gets the request's annotations (without the key, transaction
// and service, which are fields of their own) and the request's names.
void TraceParser::completeErrors() {
  const StringMap& root = spans_.front().Annotations;
  auto ownField = [](std::string_view k) { return k == "gl.key" || k == "gl.tx" || k == "gl.s"; };
  // Both maps are in key order: one merge walk, the request's value winning
  // over the error's own, and the merged map built at once.
  thread_local std::vector<std::pair<std::string_view, std::string_view>> merged;
  for (auto& e : errors_) {
    errors::AnnotationMap& own = e->Error.Annotations;
    merged.clear();
    auto r = root.cbegin(), o = std::as_const(own).cbegin();
    while (r != root.end() || o != own.end()) {
      bool fromRoot = o == own.end() || (r != root.end() && r->first <= o->first);
      if (fromRoot && o != own.end() && r->first == o->first) ++o;
      auto& entry = fromRoot ? *r++ : *o++;
      if (!ownField(entry.first)) merged.emplace_back(entry.first, entry.second);
    }
    errors::AnnotationMap all;
    all.assignSorted(
        merged.size(), [](size_t i) { return merged[i].first; }, [](size_t i) { return merged[i].second; });
    own = std::move(all);
    e->Operation = profile_->Operation;
    e->Service = profile_->Service;
  }
  if (merged.capacity() > kKeptRootEntries) merged = {};
}

bool TraceParser::isMeasurementOnly(size_t keptSpans) const {
  bool flag = measurementOnly_;
  if (!modeSeen_ && !firstHadCallgraph_ && spans_.front().Annotations.contains("m.sql")) flag = true;
  if (keptSpans == 1 && profile_->Callgraph.size() < 2) return true;
  return flag;
}

ParsedTrace TraceParser::measurementOnly(ParsedTrace out) {
  auto request = parseTraceV2AsMeasurement(appSmallMap_, spans_.front());
  if (request) {
    out.Measurements.reserve(measurements_.size() + 1);
    out.Measurements.push_back(std::move(*request));
  } else {
    out.Failure = request.error();
  }
  for (auto& m : measurements_) out.Measurements.push_back(std::move(m));
  return out;
}

ParsedTrace TraceParser::run() {
  ParsedTrace out;
  TraceSpan& first = spans_.front();
  firstHadCallgraph_ = !first.Callgraph.empty();

  profile_ = std::make_unique<Profile>();
  Profile& p = *profile_;
  p.Variables.insert_or_assign("v", "2");
  p.Spans.reserve(spans_.size());
  p.Downstream.reserve(kDownstreamRoom);
  p.ParentSpanId = first.ParentSpanId.view();

  // The first span is the root, so the configuration is set before any
  // category converter runs.
  SpanContext ctx{p, nullptr, errors_, measurements_};
  for (size_t idx = 0; idx < spans_.size(); ++idx) {
    TraceSpan& r = spans_[idx];
    // Built in its place in the profile (which has room for every span); a
    // span that is not kept is taken off again.
    Span& s = p.Spans.emplace_back();
    s.Index = idx;
    s.MemoryStart = r.MemoryStart;
    s.MemoryChange = r.MemoryChange;
    s.ErrorCount = r.ErrorCount;
    s.Starts.push_back(static_cast<int64_t>(r.Timestamp));
    s.Stops.push_back(static_cast<int64_t>(r.Timestamp + r.Duration));

    bool kept = true;
    if (isName(r.Name, "php")) {
      convertRoot(r, s);
      ctx.Config = config_;
    } else {
      kept = convertSpan(ctx, r, s);
    }

    uint64_t duration = r.Duration;
    if (r.Batching) {
      s.Batching = r.Batching;
      StringMap& ann = s.Annotations ? *s.Annotations : s.Annotations.emplace();
      ann.reserve(ann.size() + 2);
      ann.insert_or_assign("repeat_count", std::to_string(r.Batching->Count));
      ann.insert_or_assign("repeat_wt", std::to_string(r.Batching->Duration));
      duration = r.Batching->Duration;
    }

    if (isName(s.Name, "app")) {
      if (s.Annotations) addLayerTimes(*s.Annotations, p.Downstream);
    } else if (std::string_view category = downstreamCategory(s.Name); !category.empty()) {
      if (r.KnowsAboutLayerApi == 0 || r.KnowsAboutLayerApi > 6) {
        int64_t& sum = p.Downstream[category];
        sum = addDownstreamTimes(sum, static_cast<int64_t>(duration));
      }
    }

    if (kept) {
      s.ParentSpanId = std::move(r.ParentSpanId);
      s.Stack = std::move(r.Stack);
      s.Events = std::move(r.Events);
    } else {
      p.Spans.pop_back();
    }
  }

  completeErrors();
  out.Errors = std::move(errors_);
  if (!isMeasurementOnly(p.Spans.size())) {
    out.Trace = std::move(profile_);
    out.Measurements = std::move(measurements_);
    return out;
  }
  return measurementOnly(std::move(out));
}

// Replaces the value of every "gl.key" annotation (also one whose key differs
// only by case) with its anonymized form.
void anonymizeApiKeys(TraceSpanList& spans) {
  for (auto& s : spans) {
    for (auto& [key, value] : s.Annotations) {
      if (text::equalFold(key, "gl.key")) value = anonymizeApiKey(value);
    }
  }
}

void logMissingRootSpan(TraceSpanList& spans) {
  if (conf.VerbosityLevel < 3) return;
  anonymizeApiKeys(spans);
  logMsg(3, "Message received with missing starting 'php' span. Type: %s",
         text::cutForLog(encodeSpanList(spans), text::kLogPayloadLimit));
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].Name == "php") logMsg(3, "PHP span found at position: %d", i);
  }
}

}  // namespace

ParsedTrace parseTraceV2(TraceSpanList&& spans, const ApplicationSmallMap& appSmallMap) {
  ParsedTrace out;
  if (spans.empty()) {
    out.Failure = Error(std::string(kEmptyTraceError));
    return out;
  }
  if (conf.VerbosityLevel >= 4)
    logMsg(4, "trace payload: %s", text::cutForLog(formatSpanListForLog(spans), text::kLogPayloadLimit));

  if (spans.size() == 1 && spans.front().Callgraph.size() < 2) {
    auto request = parseTraceV2AsMeasurement(appSmallMap, spans.front());
    if (request) {
      out.Measurements.push_back(std::move(*request));
    } else {
      out.Failure = request.error();
    }
    return out;
  }

  if (spans.front().Name != "php") {
    std::string name = spans.front().Name;
    logMissingRootSpan(spans);
    out.Failure = Error("Invalid span does not start with a 'php' span but with '" + name + "'");
    return out;
  }

  return TraceParser(spans, appSmallMap).run();
}

namespace {

// Takes a lone span that parseTraceV2 would summarise as a measurement,
// unless the payload is to be logged whole (that needs the list).
class Measure final : public LoneSpanVisitor {
 public:
  explicit Measure(const ApplicationSmallMap& appSmallMap) : appSmallMap_(appSmallMap) {}
  bool take(const TraceSpan& span, std::span<const AnnotationView> annotations) override {
    if (span.Callgraph.size() >= 2 || conf.VerbosityLevel >= 4) return false;
    Result = measurementFromAnnotations(appSmallMap_, span, annotations);
    return Result != nullptr;
  }
  std::unique_ptr<Measurement> Result;

 private:
  const ApplicationSmallMap& appSmallMap_;
};

Result<ParsedTrace> parseDecoded(Result<TraceSpanList> spans, Measure& measure,
                                 const ApplicationSmallMap& appSmallMap) {
  if (!spans) return Unexpected<Error>(spans.error());
  if (measure.Result) {
    ParsedTrace out;
    out.Measurements.push_back(std::move(measure.Result));
    return out;
  }
  return parseTraceV2(std::move(*spans), appSmallMap);
}

}  // namespace

Result<ParsedTrace> decodeAndParseTraceV2(std::string_view payload, const ApplicationSmallMap& appSmallMap,
                                          PayloadEnd end) {
  Measure measure(appSmallMap);
  return parseDecoded(decodeSpanList(payload, measure, end), measure, appSmallMap);
}

Result<ParsedTrace> decodeAndParseTraceV2InPlace(std::span<char> room, size_t size,
                                                 const ApplicationSmallMap& appSmallMap, PayloadEnd end) {
  Measure measure(appSmallMap);
  return parseDecoded(decodeSpanListInPlace(room, size, measure, end), measure, appSmallMap);
}

// ---- the readable rendering of the "trace payload" line ----

namespace {

void appendUint(std::string& out, uint64_t v) { out += std::to_string(v); }

void appendPrevious(std::string& out, const PreviousExceptionInfo& p) {
  out += "&{Type:" + p.Type + " Message:" + p.Message + " Code:" + std::to_string(p.Code) + "}";
}

void appendSpan(std::string& out, const TraceSpan& s) {
  out += "{SpanId:";
  out += s.SpanId;
  out += " TraceId:";
  out += s.TraceId;
  out += " ParentSpanId:";
  out += s.ParentSpanId;
  out += " Timestamp:";
  appendUint(out, s.Timestamp);
  out += " Duration:";
  appendUint(out, s.Duration);
  out += " MemoryStart:";
  appendUint(out, s.MemoryStart);
  out += " MemoryChange:";
  appendUint(out, s.MemoryChange);
  out += " Name:" + s.Name + " KnowsAboutLayerApi:";
  appendUint(out, s.KnowsAboutLayerApi);
  out += " Events:[";
  for (size_t i = 0; i < s.Events.size(); ++i) {
    const SpanEvent& e = s.Events[i];
    if (i) out += ' ';
    out += "{Name:" + e.Name + " Timestamp:" + std::to_string(e.Timestamp) + " Duration:" + std::to_string(e.Duration) +
           " MemoryStart:" + std::to_string(e.MemoryStart) + " MemoryChange:" + std::to_string(e.MemoryChange) +
           " Category:" + std::to_string(e.Category) + "}";
  }
  out += "] Batching:";
  if (s.Batching) {
    out += "&{Count:" + std::to_string(s.Batching->Count) + " Duration:" + std::to_string(s.Batching->Duration) + "}";
  } else {
    out += "<nil>";
  }
  out += " Stack:[";
  for (size_t i = 0; i < s.Stack.size(); ++i) {
    const Stack& f = s.Stack[i];
    if (i) out += ' ';
    out += "{Function:" + f.Function + " Class:" + f.Class + " File:" + f.File + " Line:" + std::to_string(f.Line) +
           " Type:" + f.Type + " PreviousException:";
    if (f.PreviousException) {
      appendPrevious(out, *f.PreviousException);
    } else {
      out += "<nil>";
    }
    out += '}';
  }
  out += "] Callgraph:map[";
  bool firstEntry = true;
  for (const auto& [key, c] : s.Callgraph) {
    if (!firstEntry) out += ' ';
    firstEntry = false;
    out += key + ":{Ct:" + std::to_string(c.Ct) + " Wt:" + std::to_string(c.Wt) + " Mem:" + std::to_string(c.Mem) + "}";
  }
  out += "] ErrorCount:";
  appendUint(out, s.ErrorCount);
  out += " Annotations:map[";
  firstEntry = true;
  for (const auto& [key, value] : s.Annotations) {
    if (!firstEntry) out += ' ';
    firstEntry = false;
    out += key;
    out += ':';
    out += text::equalFold(key, "gl.key") ? anonymizeApiKey(value) : value;
  }
  out += "]}";
}

}  // namespace

std::string formatSpanListForLog(const TraceSpanList& spans) {
  std::string out = "[";
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i) out += ' ';
    appendSpan(out, spans[i]);
  }
  out += ']';
  return out;
}

}  // namespace gl
