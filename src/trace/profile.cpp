// JSON form of a submitted trace: Profile and Span keys in declaration order,
// the nested wire records with their own keys (span_codec.cpp), map entries
// ascending (FlatMap keeps them sorted).
#include "trace/profile.h"

#include "base/log.h"
#include "util/text.h"

namespace gl {

namespace {

void writeTimes(json::Writer& w, std::string_view key, const TimeList& times) {
  w.key(key);
  if (times.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (int64_t t : times) w.integer(t);
  w.endArray();
}

void writeStringMap(json::Writer& w, const StringMap& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.field(k, v);
  w.endObject();
}

}  // namespace

void writeJson(json::Writer& w, const Span& s) {
  w.beginObject();
  w.field("n", s.Name);
  writeTimes(w, "b", s.Starts);
  writeTimes(w, "e", s.Stops);
  w.key("a");
  if (s.Annotations) {
    writeStringMap(w, *s.Annotations);
  } else {
    w.null();
  }
  w.field("i", static_cast<unsigned long long>(s.Index));
  if (!s.SpanId.empty()) w.field("spanId", s.SpanId);
  w.field("t", s.TraceId);
  if (s.MemoryStart != 0) w.field("ms", static_cast<unsigned long long>(s.MemoryStart));
  if (s.MemoryChange != 0) w.field("mc", static_cast<unsigned long long>(s.MemoryChange));
  if (s.ErrorCount != 0) w.field("ec", static_cast<unsigned long long>(s.ErrorCount));
  if (!s.Stack.empty()) {
    w.key("stack");
    w.beginArray();
    for (const auto& f : s.Stack) writeJson(w, f);
    w.endArray();
  }
  if (!s.Events.empty()) {
    w.key("ev");
    w.beginArray();
    for (const auto& e : s.Events) writeJson(w, e);
    w.endArray();
  }
  w.key("bt");
  if (s.Batching) {
    writeJson(w, *s.Batching);
  } else {
    w.null();
  }
  w.endObject();
}

void writeJson(json::Writer& w, const Profile& p) {
  w.beginObject();
  if (!p.UUID.empty()) w.field("uid", p.UUID);
  w.field("apiKey", p.ApiKey);
  w.field("op", p.Operation);
  w.key("data");
  w.beginObject();
  for (const auto& [k, e] : p.Callgraph) {
    w.key(k);
    writeJson(w, e);
  }
  w.endObject();
  w.field("server", p.Server);
  w.field("env", p.Environment);
  w.field("wt", static_cast<long long>(p.WallTime));
  w.field("mem", static_cast<long long>(p.Memory));
  w.field("err", p.Error);
  if (p.StatusCode != 0) w.field("status_code", static_cast<long long>(p.StatusCode));
  if (!p.ErrorType.empty()) w.field("errType", p.ErrorType);
  w.field("service", p.Service);
  w.key("spans");
  w.beginArray();
  for (const auto& s : p.Spans) writeJson(w, s);
  w.endArray();
  if (!p.Variables.empty()) {
    w.key("vars");
    writeStringMap(w, p.Variables);
  }
  if (p.OperationType != 0) w.field("ot", static_cast<long long>(p.OperationType));
  if (!p.CorrelationId.empty()) w.field("cid", p.CorrelationId);
  w.field("traceId", p.TraceId);
  if (p.ParentTraceId != 0) w.field("pid", static_cast<unsigned long long>(p.ParentTraceId));
  if (!p.ParentSpanId.empty()) w.field("parentSpanId", p.ParentSpanId);
  if (p.RootTraceId != 0) w.field("rid", static_cast<unsigned long long>(p.RootTraceId));
  w.key("transactionTags");
  w.beginArray();
  for (const auto& t : p.TransactionTags) w.string(t);
  w.endArray();
  w.key("Metrics");
  w.null();
  w.field("ParsedCanary", p.ParsedCanary);
  w.endObject();
}

void debugLogProfile(std::string_view word, const Profile& p) {
  if (!conf.Debug) return;
  logLine("%s log profile (spans %d, calls %d, vars %d, tid %s, rid %d, pid %d, sid %s, op %s).\n", word,
          p.Spans.size(), p.Callgraph.size(), p.Variables.size(), text::cutForLog(p.TraceId), p.RootTraceId,
          p.ParentTraceId, text::cutForLog(p.ParentSpanId), text::cutForLog(p.Operation));
}

std::string toJson(const Profile& p) {
  std::string out;
  json::Writer w(out);
  writeJson(w, p);
  return out;
}

}  // namespace gl
