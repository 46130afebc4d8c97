// JSON form of the error records, keys in declaration order with the
// omission rules stated in error.h.
#include "errors/error.h"

namespace gl {

void writeJson(json::Writer& w, const PreviousExceptionInfo& p) {
  w.beginObject();
  w.field("type", p.Type);
  w.field("message", p.Message);
  w.field("code", static_cast<long long>(p.Code));
  w.endObject();
}

}  // namespace gl

namespace gl::errors {

void writeJson(json::Writer& w, const ErrorTraceLine& line) {
  w.beginObject();
  w.field("function", line.Function);
  w.key("arguments");
  if (line.Arguments.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& a : line.Arguments) w.string(a);
    w.endArray();
  }
  w.field("file", line.File);
  w.field("line", static_cast<long long>(line.Line));
  w.field("code", line.Code);
  if (line.PreviousException) {
    w.key("previousException");
    writeJson(w, *line.PreviousException);
  }
  w.endObject();
}

void writeJson(json::Writer& w, const ErrorData& d) {
  w.beginObject();
  w.field("source", d.Source);
  w.field("file", d.File);
  w.field("line", static_cast<long long>(d.Line));
  w.field("code", d.Code);
  w.key("type");
  if (d.Type) {
    w.string(*d.Type);
  } else {
    w.null();
  }
  w.key("trace");
  if (d.Trace.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& line : d.Trace) writeJson(w, line);
    w.endArray();
  }
  w.field("message", d.Message);
  w.key("annotations");
  w.beginObject();
  for (const auto& [k, v] : d.Annotations) w.field(k, v);
  w.endObject();
  if (!d.Fingerprint.empty()) w.field("fingerprint", d.Fingerprint);
  if (!d.Level.empty()) w.field("level", d.Level);
  if (d.TransmissionDelay != 0) w.field("delay", static_cast<long long>(d.TransmissionDelay));
  w.field("RecordedAt", static_cast<long long>(d.RecordedAt));
  w.endObject();
}

void writeJson(json::Writer& w, const Error& e) {
  w.beginObject();
  w.field("apiKey", e.ApiKey);
  w.field("op", e.Operation);
  w.key("error");
  writeJson(w, e.Error);
  w.field("service", e.Service);
  w.field("count", static_cast<long long>(e.Count));
  w.endObject();
}

}  // namespace gl::errors
