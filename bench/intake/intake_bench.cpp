// The stages of the intake on the I/O thread, per message:
//
//   ValueEnd/Bytes   the value-end scan one byte at a time
//   ValueEnd/Blocks  the same scan 64 bytes at a time (the daemon's)
//   Envelope         decodeSocketMessage: the envelope's type and raw payload
//   Envelope/InPlace the same, parsed in place in a read buffer with padding
//                    (the listener's way for envelopes of other kinds)
//   EnvelopeHead     traceEnvelopeHead: where a trace envelope's payload
//                    starts (the listener's way for traces, which a worker
//                    then reads in place)
//
// each for a full trace envelope (~30 KB, ~100 spans) and a measurement-only
// envelope (~1 KB). Bytes per second are those of the envelope.
#include <benchmark/benchmark.h>

#include "intake/envelope.h"
#include "tracegen.h"
#include "util/json_scan.h"

namespace {

using namespace gl;

const std::string& message(int64_t kind) {
  static const std::string full = tracegen::envelope(tracegen::realisticTrace(tracegen::variedOptions(1)));
  static const std::string measurement = tracegen::envelope(tracegen::measurementOnlyTrace(tracegen::variedOptions(1)));
  return kind == 0 ? full : measurement;
}

void label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "full trace" : "measurement only");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message(state.range(0)).size()));
}

void BM_ValueEnd_Bytes(benchmark::State& state) {
  const std::string& m = message(state.range(0));
  for (auto _ : state) {
    json::ValueEndScanner s;
    benchmark::DoNotOptimize(s.feedBytewise(m));
  }
  label(state);
}

void BM_ValueEnd_Blocks(benchmark::State& state) {
  const std::string& m = message(state.range(0));
  for (auto _ : state) {
    json::ValueEndScanner s;
    benchmark::DoNotOptimize(s.feed(m));
  }
  label(state);
}

void BM_Envelope(benchmark::State& state) {
  const std::string& m = message(state.range(0));
  for (auto _ : state) {
    auto msg = decodeSocketMessage(m);
    benchmark::DoNotOptimize(msg);
  }
  label(state);
}

void BM_Envelope_InPlace(benchmark::State& state) {
  std::string buffer = message(state.range(0));
  buffer.reserve(buffer.size() + 64);
  for (auto _ : state) {
    auto msg = decodeSocketMessage(buffer, buffer.capacity());
    benchmark::DoNotOptimize(msg);
  }
  label(state);
}

void BM_EnvelopeHead(benchmark::State& state) {
  const std::string& m = message(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(traceEnvelopeHead(m));
  label(state);
}

}  // namespace

BENCHMARK(BM_ValueEnd_Bytes)->Arg(0)->Arg(1);
BENCHMARK(BM_ValueEnd_Blocks)->Arg(0)->Arg(1);
BENCHMARK(BM_Envelope)->Arg(0)->Arg(1);
BENCHMARK(BM_Envelope_InPlace)->Arg(0)->Arg(1);
BENCHMARK(BM_EnvelopeHead)->Arg(0)->Arg(1);
