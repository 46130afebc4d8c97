// Trace decoding speed against a raw simdjson parse of the same bytes.
//
//   Raw/Dom       simdjson DOM parse (the whole document onto the tape)
//   Raw/OnDemand  simdjson on-demand walk that touches every value
//   Decode        decodeSpanList: payload -> TraceSpanList
//   DecodeParse   decodeAndParseTraceV2 (the daemon's path): payload -> Profile/Measurement
//   MeasurementFromAnnotations  that path's measurement step alone
//   DecodeParseCorpus  DecodeParse over 64 messages of loadgen's "full"
//                 corpus (varied names, SQL and URLs, PHP error spans); /0
//                 the payload alone, /1 as it stands in its envelope
//                 (followed by the envelope's closing brace), /2 the same read
//                 in place in its buffer (the daemon's way for traces)
//
// each for a realistic full trace (~100 spans) and a measurement-only
// message. Bytes per second are those of the payload.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "appconfig/small_map.h"
#include "trace/request_measurement.h"
#include "trace/span_codec.h"
#include "trace/span_parser.h"
#include "tracegen.h"

namespace {

using namespace gl;

const std::string& payload(int64_t kind) {
  static const std::string full = tracegen::realisticTrace();
  static const std::string measurement = tracegen::measurementOnlyTrace();
  return kind == 0 ? full : measurement;
}

void label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "full trace" : "measurement only");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload(state.range(0)).size()));
}

void BM_Raw_Dom(benchmark::State& state) {
  const std::string& p = payload(state.range(0));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto err = parser.parse(p).get(doc);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(doc);
  }
  label(state);
}

// Touches every value: strings are unescaped, numbers parsed.
uint64_t walk(simdjson::ondemand::value v) {
  using T = simdjson::ondemand::json_type;
  uint64_t sum = 0;
  switch (v.type().value_unsafe()) {
    case T::object:
      for (auto field : v.get_object().value_unsafe()) {
        sum += field.unescaped_key().value_unsafe().size();
        sum += walk(field.value().value_unsafe());
      }
      break;
    case T::array:
      for (auto elem : v.get_array().value_unsafe()) sum += walk(elem.value_unsafe());
      break;
    case T::string:
      sum += v.get_string().value_unsafe().size();
      break;
    case T::number:
      sum += static_cast<uint64_t>(v.get_double().value_unsafe());
      break;
    case T::boolean:
      sum += v.get_bool().value_unsafe();
      break;
    case T::null:
      sum += v.is_null().value_unsafe();
      break;
  }
  return sum;
}

void BM_Raw_OnDemand(benchmark::State& state) {
  const std::string& p = payload(state.range(0));
  simdjson::padded_string padded(p);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    auto doc = parser.iterate(padded).value_unsafe();
    uint64_t sum = 0;
    for (auto span : doc.get_array().value_unsafe()) sum += walk(span.value_unsafe());
    benchmark::DoNotOptimize(sum);
  }
  label(state);
}

void BM_Decode(benchmark::State& state) {
  const std::string& p = payload(state.range(0));
  for (auto _ : state) {
    auto spans = decodeSpanList(p);
    if (!spans) state.SkipWithError(spans.error().Message.c_str());
    benchmark::DoNotOptimize(spans);
  }
  label(state);
}

void BM_DecodeParse(benchmark::State& state) {
  const std::string& p = payload(state.range(0));
  // The application asks for transaction tags, so the crawler check runs.
  ApplicationSmallMap snapshot;
  ApplicationConfigSmall config = ApplicationConfigSmall::empty();
  config.TransactionTagsSupport = 1;
  snapshot.Configs.emplace(tracegen::Options().ApiKey, config);
  for (auto _ : state) {
    auto parsed = decodeAndParseTraceV2(p, snapshot);
    if (!parsed) state.SkipWithError(parsed.error().Message.c_str());
    benchmark::DoNotOptimize(parsed);
  }
  label(state);
}

// The measurement of a lone root span alone, from its annotations as the
// reader leaves them (views of the payload, decoded once).
void BM_MeasurementFromAnnotations(benchmark::State& state) {
  const std::string& p = payload(1);
  ApplicationSmallMap snapshot;
  ApplicationConfigSmall config = ApplicationConfigSmall::empty();
  config.TransactionTagsSupport = 1;
  snapshot.Configs.emplace(tracegen::Options().ApiKey, config);
  // Keeps copies of the span and of the views; the views stay valid while
  // this thread decodes nothing else.
  struct Keep final : LoneSpanVisitor {
    bool take(const TraceSpan& s, std::span<const AnnotationView> a) override {
      span = s;
      annotations.assign(a.begin(), a.end());
      return true;
    }
    TraceSpan span;
    std::vector<AnnotationView> annotations;
  } keep;
  auto decoded = decodeSpanList(p, keep);
  if (!decoded || keep.annotations.empty()) state.SkipWithError("not a lone root span");
  for (auto _ : state) {
    auto m = measurementFromAnnotations(snapshot, keep.span, keep.annotations);
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel("measurement only");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

void BM_DecodeParseCorpus(benchmark::State& state) {
  std::vector<std::string> payloads;
  const bool inEnvelope = state.range(0) >= 1, inPlace = state.range(0) == 2;
  for (uint32_t n = 0; n < 64; ++n)
    payloads.push_back(tracegen::realisticTrace(tracegen::variedOptions(n)) + (inEnvelope ? "}" : ""));
  const PayloadEnd end = inEnvelope ? PayloadEnd::kEnvelope : PayloadEnd::kText;
  ApplicationSmallMap snapshot;
  snapshot.Configs.emplace(tracegen::Options().ApiKey, ApplicationConfigSmall::empty());
  // The read buffers of the in-place reads: each payload with room behind.
  std::vector<std::string> rooms;
  if (inPlace)
    for (const auto& p : payloads) rooms.push_back(p + std::string(64, ' '));
  size_t n = 0, bytes = 0;
  for (auto _ : state) {
    size_t i = n++ % payloads.size();
    const std::string& p = payloads[i];
    bytes += p.size();
    auto parsed = inPlace ? decodeAndParseTraceV2InPlace(rooms[i], p.size(), snapshot, end)
                          : decodeAndParseTraceV2(p, snapshot, end);
    if (!parsed) state.SkipWithError(parsed.error().Message.c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetLabel(inPlace ? "loadgen full corpus, in place in the envelope"
                 : inEnvelope ? "loadgen full corpus, in the envelope" : "loadgen full corpus");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Raw_Dom)->Arg(0)->Arg(1);
BENCHMARK(BM_Raw_OnDemand)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeParse)->Arg(0)->Arg(1);
BENCHMARK(BM_MeasurementFromAnnotations);
// A fixed number of rounds over the corpus (each message 20 times), so that
// instruction counts of two builds compare the same messages.
BENCHMARK(BM_DecodeParseCorpus)->Arg(0)->Arg(1)->Arg(2)->Iterations(64 * 20);

}  // namespace
