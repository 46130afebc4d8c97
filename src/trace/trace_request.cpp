// One "t2" message from raw payload to the monitor's queues, with one log
// line per result. A parse error is logged and whatever came with it is
// still queued.
#include "trace/trace_request.h"

#include "base/api_key.h"
#include "base/log.h"
#include "trace/span_codec.h"
#include "trace/span_parser.h"
#include "util/text.h"

namespace gl {

namespace {

// Received results are logged at verbosity 2, slow ones already at 1.
constexpr int64_t kSlowProfileMicros = 2000000;
constexpr int64_t kSlowMeasurementMillis = 2000;

const ApplicationSmallMap& emptySmallMap() {
  static const ApplicationSmallMap empty;
  return empty;
}

// Logs and pushes what a payload gave.
void deliver(ParsedTrace& parsed, TraceSink& sink) {
  if (parsed.Failure) logMsg(3, "Error parsing trace: %s", text::cutForLog(parsed.Failure->text(), text::kLogTextLimit));

  if (parsed.Trace) {
    const Profile& p = *parsed.Trace;
    int64_t level = p.WallTime > kSlowProfileMicros ? 1 : 2;
    if (conf.VerbosityLevel >= level) {
      logMsg(level, "trace-received app=%s service=%s transaction=%s response=%d mem=%d error=%t traceid=%s",
             anonymizeApiKey(p.ApiKey), text::cutForLog(p.Service), text::cutForLog(p.Operation), p.WallTime, p.Memory,
             p.Error, text::cutForLog(p.TraceId));
    }
    debugLogProfile("received", p);
    sink.pushProfile(std::move(parsed.Trace));
  }

  for (auto& e : parsed.Errors) {
    if (conf.VerbosityLevel >= 2) {
      // An error without a type (a slow query that did not parse) prints "<nil>".
      logMsg(2, "error-received app=%s service=%s transaction=%s level=%s type=%s", anonymizeApiKey(e->ApiKey),
             text::cutForLog(e->Service), text::cutForLog(e->Operation), text::cutForLog(e->Error.Level),
             text::cutForLog(e->Error.Type ? std::string_view(*e->Error.Type) : "<nil>"));
    }
    e->Error.Annotations.insert_or_assign("server.host", conf.Hostname);
    sink.pushError(std::move(e));
  }

  for (auto& m : parsed.Measurements) {
    int64_t level = m->WallTime > kSlowMeasurementMillis ? 1 : 2;
    if (conf.VerbosityLevel >= level) {
      logMsg(level, "measurement-received app=%s service=%s transaction=%s response=%d mem=%d error=%t",
             anonymizeApiKey(m->ApiKey), text::cutForLog(m->Service), text::cutForLog(m->Operation), m->WallTime,
             m->Memory, m->Error);
    }
    sink.pushMeasurement(std::move(m));
  }
}

}  // namespace

void handleTraceV2Request(std::string_view payload, TraceSink& sink, const ApplicationSmallMap* appSmallMap) {
  auto decoded = decodeAndParseTraceV2(payload, appSmallMap ? *appSmallMap : emptySmallMap());
  if (!decoded) {
    sink.payloadDecodeFailed(payload, decoded.error());
    return;
  }
  deliver(*decoded, sink);
}

bool handleTraceV2InEnvelope(std::span<char> room, size_t size, TraceSink& sink,
                             const ApplicationSmallMap* appSmallMap) {
  auto decoded = decodeAndParseTraceV2InPlace(room, size, appSmallMap ? *appSmallMap : emptySmallMap(),
                                              PayloadEnd::kEnvelope);
  if (!decoded) return false;
  deliver(*decoded, sink);
  return true;
}

}  // namespace gl
