// Trace preparation on traces of any shape: a span list that parses into a
// profile is prepared under one of several configurations (picked by the
// first byte) without faults; the result is marked, within the span limit,
// carries no raw outgoing URL, keeps only the lockdown set on the request
// span in lockdown, and can be written as JSON.
#include <string_view>

#include "sampling/prepare_trace.h"
#include "trace/span_codec.h"
#include "trace/span_parser.h"
#include "util/saturating.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

gl::ApplicationConfig configFor(uint8_t bits) {
  gl::ApplicationConfig c = gl::ApplicationConfig::defaults();
  c.Lockdown = bits & 1;
  c.NoSpanSqlHttp = bits & 2;
  c.ShellDetails = bits & 4;
  c.MemoryProfilerEnabled = bits & 8;
  c.NumMaxSpans = (bits & 16) ? 3 : 1510;
  c.MaxNumStacktraces = (bits & 32) ? 0 : 5;
  c.FilteredVariables = std::make_shared<const gl::IntMap>(gl::IntMap{{"session", 1}});
  c.FilteredShellCommands = std::make_shared<const gl::IntMap>(gl::IntMap{{"mysql", 1}});
  return c;
}

bool lockdownKey(std::string_view k) {
  for (std::string_view keep : {"mem", "php", "sapi", "xhpv", "gl.ref", "gl.uid", "xdebug", "framework", "title"}) {
    if (k == keep) return true;
  }
  return k.starts_with("m.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const gl::ApplicationConfig config = configFor(data[0]);
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto spans = gl::decodeSpanList(input);
  if (!spans) return 0;
  static const gl::ApplicationSmallMap snapshot;
  gl::ParsedTrace parsed = gl::parseTraceV2(std::move(*spans), snapshot);
  if (!parsed.Trace) return 0;
  gl::Profile& p = *parsed.Trace;
  // As the monitor loop hands it on: wall time in milliseconds.
  p.WallTime = p.Spans.empty() || p.Spans[0].Stops.empty() ? 0 : gl::microsToMillis(p.Spans[0].Stops[0]);

  gl::prepareTrace(p, config);
  check(p.ParsedCanary);
  check(p.Spans.size() <= static_cast<size_t>(config.NumMaxSpans));
  for (const gl::Span& s : p.Spans) {
    check(s.Starts.size() == 1 && s.Stops.size() == 1);
    if (s.Name == "http" && s.Annotations) check(!s.Annotations->contains("url"));
    if (s.Name == "app" && config.Lockdown && s.Annotations) {
      for (const auto& [k, v] : *s.Annotations) check(lockdownKey(k) || k == "trunc_spans");
    }
    if (s.Name == "app" && s.Annotations) check(!s.Annotations->contains("cookie") && !s.Annotations->contains("session"));
  }
  std::string json = gl::toJson(p);
  (void)json;
  return 0;
}
