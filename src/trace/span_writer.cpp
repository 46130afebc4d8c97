// Span-list writer: keys in wire order, empty fields dropped as the wire
// rules say.
#include "trace/span_codec.h"

namespace gl {

// Serialises spans to JSON text held in one string. encodeSpanList owns that string and the writer
// over it, and passes the writer down by reference. Each writeJson overload appends one complete
// object; the TraceSpan one calls the others for its events, batch, stack frames and callgraph
// entries. No overload writes its own key, so the caller must write the key first or have an array
// open.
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
  // Recurses once per chained exception, so call depth and JSON nesting both grow with the chain's
  // length.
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
  // Only a zero pmu is left out; ct and wt are written even when zero.
  if (c.Mem != 0) w.field("pmu", static_cast<long long>(c.Mem));
  w.endObject();
}

void writeJson(json::Writer& w, const TraceSpan& s) {
  w.beginObject();
  w.field("s", s.SpanId);
  w.field("t", s.TraceId);
  if (!s.ParentSpanId.empty()) w.field("p", s.ParentSpanId.view());
  w.field("ts", static_cast<unsigned long long>(s.Timestamp));
  w.field("d", static_cast<unsigned long long>(s.Duration));
  w.field("ms", static_cast<unsigned long long>(s.MemoryStart));
  w.field("mc", static_cast<unsigned long long>(s.MemoryChange));
  w.field("n", s.Name);
  w.field("l", static_cast<unsigned long long>(s.KnowsAboutLayerApi));
  if (!s.Events.empty()) {
    w.key("e");
    w.beginArray();
    for (const auto& e : s.Events) writeJson(w, e);
    w.endArray();
  }
  // Tests presence, not content: a batch whose Count is 0 still gives "b" with "s" 0.
  if (s.Batching) {
    w.key("b");
    writeJson(w, *s.Batching);
  }
  if (!s.Stack.empty()) {
    w.key("stack");
    w.beginArray();
    for (const auto& f : s.Stack) writeJson(w, f);
    w.endArray();
  }
  if (!s.Callgraph.empty()) {
    w.key("data");
    w.beginObject();
    // Entries come out in the container's own iteration order; nothing is sorted here.
    for (const auto& [k, c] : s.Callgraph) {
      w.key(k);
      writeJson(w, c);
    }
    w.endObject();
  }
  if (s.ErrorCount != 0) w.field("ec", static_cast<unsigned long long>(s.ErrorCount));
  if (!s.Annotations.empty()) {
    w.key("a");
    w.beginObject();
    for (const auto& [k, v] : s.Annotations) w.field(k, v);
    w.endObject();
  }
  w.endObject();
}

// An empty list still gives a valid document, the empty array [].
std::string encodeSpanList(const TraceSpanList& spans) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& s : spans) writeJson(w, s);
  w.endArray();
  return out;
}

}  // namespace gl
