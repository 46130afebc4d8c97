// The monitor loop: the one thread that owns the application registry and
// everything under it. All intake arrives through its inbox; it takes one
// item at a time, so the registry needs no lock:
//
//   measurement   -> recordMeasurement
//   profile       -> handleIncomingProfile (upload or sampling) + its measurement
//   error         -> error collection
//   runtime info  -> the cli/web slots, process groups, observations
//   config answer -> updateConfig, new snapshot for the socket workers
//   tick          -> heartbeat, payload of the closed interval, submission
//   flush         -> the shutdown payload (no roll-over), submitted here
//
// Everything that talks to the network runs elsewhere (hooks); the loop
// never waits for it, except the final flush at shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "app/key_lists.h"
#include "app/payload.h"
#include "appconfig/app_config.h"
#include "appconfig/small_map.h"
#include "base/clock.h"
#include "base/inbox.h"
#include "env/phpinfo.h"
#include "errors/error.h"
#include "trace/measurement.h"
#include "trace/profile.h"

namespace gl {

class HttpSender;

// Asks the monitor to flush the open interval for shutdown.
struct FlushRequest {
  std::shared_ptr<std::promise<void>> Done;
};

using ConfigAnswer = std::shared_ptr<const ConfigResponse>;

// The monitor's inbox with its capacities: measurements 10000, profiles
// 1000, errors 1000, runtime descriptions 100, configuration answers 10,
// flush requests 1. Configuration answers and flush requests wake the
// monitor at once; the intake's items wait for its next look while it is
// busy.
// Profiles also have a budget of kProfileBudgetBytes by their estimated
// size (profileBytes): 1,000 profiles of 100 spans fit it, a few profiles of
// a 13 MB trace fill it.
class MonitorInbox : public Inbox<std::unique_ptr<Measurement>, std::unique_ptr<Profile>,
                                  std::unique_ptr<errors::Error>, PhpinfoPayload, ConfigAnswer, FlushRequest> {
 public:
  static constexpr size_t kProfileBudgetBytes = 128u << 20;
  MonitorInbox()
      : Inbox({10000, 1000, 1000, 100, 10, 1}, {false, false, false, false, true, true},
              {0, kProfileBudgetBytes, 0, 0, 0, 0}) {}
};

// What a decoded profile holds in memory, roughly: its spans and what
// their maps and texts usually hold.
size_t profileBytes(const Profile& p);

enum MonitorKind : size_t { kMeasurementIn = 0, kProfileIn, kErrorIn, kPhpinfoIn, kConfigIn, kFlushIn };

// What the loop starts outside itself.
struct MonitorHooks {
  // Starts a submission task for a payload; `applyAnswer` false for the
  // shutdown flush, which runs in the calling thread.
  std::function<void(std::unique_ptr<AggregatedMeasurementsMap>, bool applyAnswer)> Submit;
  // Starts an upload task for one accepted profile.
  std::function<void(std::unique_ptr<Profile>)> SubmitProfile;
  // Publishes a configuration snapshot to the socket workers.
  std::function<void(std::shared_ptr<const ApplicationSmallMap>)> Publish;
  // Starts a partner claim task with the current key list.
  std::function<void(std::vector<std::string>)> ClaimPartnerApiKeys;
  // The sender's failure counters (for the debug heartbeat); may be null.
  HttpSender* Sender = nullptr;
};

class Monitor {
 public:
  Monitor(MonitorInbox& inbox, ApplicationMap& apps, KeyLists& keys, PhpinfoMap& phpinfo, std::string platformOs,
          TimeSource& clock, MonitorHooks hooks);

  // Loops until the inbox is closed.
  void run();

  // Handles whatever comes first: the items ready (a batch, one wake-up),
  // or the tick when it is due within `maxWait`. Returns false once the
  // inbox is closed and empty.
  bool step(std::chrono::steady_clock::duration maxWait);

  // The single steps (also for tests).
  void handleMeasurement(std::unique_ptr<Measurement> m);
  void handleProfile(std::unique_ptr<Profile> p);
  void handleError(std::unique_ptr<errors::Error> e);
  void handlePhpinfo(PhpinfoPayload p);
  void handleConfig(const ConfigAnswer& c);
  // Handles every item still in the inbox first (with drainInbox), so that
  // the flush carries all that was received. Nothing is submitted when
  // nothing arrived since the last payload was built and no deprecations
  // wait: the request is answered at once.
  void handleFlush(FlushRequest f, bool drainInbox = true);
  void handleTick();

  std::chrono::steady_clock::time_point nextTick() const { return nextTick_; }
  int64_t seconds() const { return seconds_; }
  int64_t timerSteps() const { return timerSteps_; }

 private:
  void handleIncomingProfile(std::unique_ptr<Profile> p);
  // The application of the key (getApplication), remembering the last one.
  Application& applicationOf(std::string_view apiKey);
  void handle(MonitorInbox::Item&& item);
  void submitNowIfFirst();
  void logActiveKeys();
  PayloadContext payloadContext() const;
  // Whether the shutdown flush has anything to carry (see handleFlush).
  bool flushHoldsData() const;

  MonitorInbox& inbox_;
  std::vector<MonitorInbox::Item> batch_;
  ApplicationMap& apps_;
  KeyLists& keys_;
  PhpinfoMap& phpinfo_;
  std::string platformOs_;
  TimeSource& clock_;
  MonitorHooks hooks_;
  std::string server_;
  // The application of the last measurement: a host mostly serves one
  // application (or a few, in runs), and comparing the key costs less than
  // hashing it for the registry. Applications are never removed, so the pointer stays
  // valid. Gain: 153 -> 61 instructions per measurement (callgrind,
  // monitor_bench).
  Application* lastApplication_ = nullptr;

  std::chrono::steady_clock::time_point nextTick_;
  int64_t seconds_ = 60;
  bool updateTimer_ = true;
  int64_t timerSteps_ = 0;
  // An immediate submission was handed on before the first submission
  // task started (see submitNowIfFirst).
  bool firstSubmissionPosted_ = false;
  // A measurement, profile, error or runtime description arrived since the
  // last payload was built.
  bool receivedSincePayload_ = false;
};

}  // namespace gl
