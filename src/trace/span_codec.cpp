#include "trace/span_codec.h"

namespace gl {

void writeJson(json::Writer& w, const SpanEvent& e) {
  w.beginObject();
  w.field("v", e.Name);
  w.field("t", static_cast<unsigned long long>(e.Timestamp));
  w.field("d", static_cast<unsigned long long>(e.Duration));
  w.field("ms", static_cast<unsigned long long>(e.MemoryStart));
  w.field("mc", static_cast<unsigned long long>(e.MemoryChange));
  if (e.Category != 0) w.field("c", static_cast<unsigned>(e.Category));
  w.endObject();
}

void writeJson(json::Writer& w, const SpanBatch& b) {
  w.beginObject();
  w.field("s", static_cast<unsigned long long>(b.Count));
  w.field("d", static_cast<unsigned long long>(b.Duration));
  w.endObject();
}

void writeJson(json::Writer& w, const Stack& s) {
  w.beginObject();
  w.field("function", s.Function);
  w.field("class", s.Class);
  if (!s.File.empty()) w.field("file", s.File);
  if (s.Line != 0) w.field("line", static_cast<long long>(s.Line));
  if (!s.Type.empty()) w.field("type", s.Type);
  if (s.PreviousException) {
    w.key("previousException");
    writeJson(w, *s.PreviousException);
  }
  w.endObject();
}

void writeJson(json::Writer& w, const CallgraphEntry& c) {
  w.beginObject();
  w.field("ct", static_cast<long long>(c.Ct));
  w.field("wt", static_cast<long long>(c.Wt));
  if (c.Mem != 0) w.field("pmu", static_cast<long long>(c.Mem));
  w.endObject();
}

}  // namespace gl
