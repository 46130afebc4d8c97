// The monitor's handling of full traces, as under bench/loadtest's
// "full" load: the messages of loadgen's corpus (varied services,
// transactions, SQL and URLs; about one span in 25 a PHP error) are
// decoded and parsed as a worker does (not timed), then the monitor takes
// the profile, its errors and its outgoing-call measurements (timed): the
// profile offered to sampling or uploaded, the errors recorded, the
// measurements recorded, everything destroyed.
//
//   MonitorFullTrace/0  the application configured as loadtest's backend
//                       answers (traces sampled by the default strategy)
//   MonitorFullTrace/1  no configuration fetched yet (every trace uploaded)
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/submission.h"
#include "appconfig/config_decode.h"
#include "daemon/monitor.h"
#include "trace/trace_request.h"
#include "tracegen.h"

namespace gl {
namespace {

// What loadtest's backend answers for the corpus's application.
constexpr std::string_view kConfigAnswer =
    R"({"ok":true,"rev":1,"config":{"glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d":{"realtime":true,"tx_details":true,"err":true}}})";

// Distinct messages of the corpus, taken in turn.
constexpr uint32_t kMessages = 64;

class FixedClock final : public TimeSource {
 public:
  std::chrono::system_clock::time_point now() const override { return wall_; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono_; }
  int64_t randomSeconds(int64_t lo, int64_t) override { return lo; }

 private:
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  std::chrono::steady_clock::time_point mono_{};
};

// Keeps what a worker would push into the inbox.
struct Collected final : TraceSink {
  void pushProfile(std::unique_ptr<Profile> p) override { Trace = std::move(p); }
  void pushError(std::unique_ptr<errors::Error> e) override { Errors.push_back(std::move(e)); }
  void pushMeasurement(std::unique_ptr<Measurement> m) override { Measurements.push_back(std::move(m)); }
  void payloadDecodeFailed(std::string_view, const Error&) override {}

  std::unique_ptr<Profile> Trace;
  std::vector<std::unique_ptr<errors::Error>> Errors;
  std::vector<std::unique_ptr<Measurement>> Measurements;
};

void BM_MonitorFullTrace(benchmark::State& state) {
  const bool configured = state.range(0) == 0;
  std::vector<std::string> payloads;
  for (uint32_t n = 0; n < kMessages; ++n) payloads.push_back(tracegen::realisticTrace(tracegen::variedOptions(n)));

  talkedHomeYet = 1;  // no immediate first submission
  MonitorInbox inbox;
  ApplicationMap apps;
  KeyLists keys;
  PhpinfoMap phpinfo;
  FixedClock clock;
  std::shared_ptr<const ApplicationSmallMap> snapshot = std::make_shared<ApplicationSmallMap>();
  size_t uploads = 0;
  MonitorHooks hooks;
  hooks.Submit = [](std::unique_ptr<AggregatedMeasurementsMap>, bool) {};
  hooks.SubmitProfile = [&](std::unique_ptr<Profile>) { ++uploads; };
  hooks.Publish = [&](std::shared_ptr<const ApplicationSmallMap> s) { snapshot = std::move(s); };
  Monitor monitor(inbox, apps, keys, phpinfo, "linux", clock, hooks);
  if (configured) {
    auto decoded = decodeConfigResponse(std::string(kConfigAnswer));
    if (!decoded || !*decoded) {
      state.SkipWithError("configuration answer not decoded");
      return;
    }
    monitor.handleConfig(std::make_shared<const ConfigResponse>(**decoded));
  }

  uint32_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Collected c;
    handleTraceV2Request(payloads[n++ % kMessages], c, snapshot.get());
    if (!c.Trace) state.SkipWithError("no profile");
    state.ResumeTiming();
    monitor.handleProfile(std::move(c.Trace));
    for (auto& e : c.Errors) monitor.handleError(std::move(e));
    for (auto& m : c.Measurements) monitor.handleMeasurement(std::move(m));
  }
  state.counters["uploads"] = static_cast<double>(uploads);
}

// A fixed number of rounds over the corpus (each message 50 times), so that
// instruction counts of two builds compare the same messages.
BENCHMARK(BM_MonitorFullTrace)->Arg(0)->Arg(1)->Iterations(kMessages * 50);

}  // namespace
}  // namespace gl
