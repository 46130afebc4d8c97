// How an error is recorded: the application's settings decide whether it is
// kept, its annotations are filtered, then it is processed, fingerprinted
// and counted under its fingerprint in the open interval.
#include "app/error_recording.h"

#include <algorithm>
#include <iterator>

#include "aggregate/aggregated.h"
#include "app/application.h"
#include "app/recording.h"
#include "base/log.h"
#include "errors/process.h"
#include "trace/url_filter.h"
#include "util/decimal.h"
#include "util/text.h"

namespace gl {

namespace {

constexpr std::string_view kLockdownMessage = "[Filtered out due to Privacy Lockdown]";

// The annotations an error keeps under lockdown.
constexpr std::string_view kLockdownAnnotations[] = {"http.url",    "http.host",   "php.script",
                                                     "http.method", "http.status", "php.exit_status"};

// Annotations that name a person or their device.
constexpr std::string_view kPersonalAnnotations[] = {"email",       "ip",         "ipv4",     "ipv6",
                                                     "cookie",      "remote_addr", "user_agent", "username"};

// The reason a configuration gives for dropping an error of this level, or
// null when it wants the error.
const char* discardReason(const ApplicationConfig& c, std::string_view level) {
  if (level == "error" && !c.ErrorsEnabled) return "Discarding error as errors are disabled.";
  if (level == "slowsql" && c.NoSpanSqlHttp) return "Discard slowsql when SQL Details are not activated.";
  if (level == "deprecated" && !c.DeprecationTracking) {
    return "Discarding deprecation as deprecation tracking is disabled.";
  }
  if (!c.RealtimeEnabled) return "Discard error collection when realtime is disabled.";
  return nullptr;
}

// A slow query faster than the threshold. A missing or unreadable duration
// lets the query pass.
bool belowSlowQueryThreshold(const ApplicationConfig& c, const errors::AnnotationMap& annotations) {
  auto it = annotations.find("duration");
  if (it == annotations.end()) return false;
  auto micros = parseDecimal(it->second);
  if (!micros) return false;
  int64_t threshold;
  if (__builtin_mul_overflow(c.MinSqlLongQueryTimeMs, int64_t{1000}, &threshold)) {
    threshold = c.MinSqlLongQueryTimeMs < 0 ? INT64_MIN : INT64_MAX;
  }
  return *micros < threshold;
}

void filterAnnotations(const ApplicationConfig& c, errors::ErrorData& d) {
  auto& a = d.Annotations;
  if (c.Lockdown) {
    d.Message = kLockdownMessage;
    a.eraseIf([](const auto& entry) {
      return std::find(std::begin(kLockdownAnnotations), std::end(kLockdownAnnotations), entry.first) ==
             std::end(kLockdownAnnotations);
    });
  }
  if (c.FilteredVariables) {
    for (const auto& [name, mode] : *c.FilteredVariables) {
      if (mode == 1) a.erase(name);
    }
  }
  if (auto url = a.find("http.url"); url != a.end()) url->second = filteredPath(url->second);
  for (std::string_view name : kPersonalAnnotations) {
    if (auto it = a.find(name); it != a.end()) a.erase(it);
  }
}

}  // namespace

errors::AggregatedError& getAggregatedError(Application& app, std::string_view fingerprint, std::string_view level) {
  if (!app.Current) app.Current = std::make_unique<AggregatedMeasurements>(AggregatedMeasurements::create());
  auto& aggregates = level == "deprecated" ? app.Current->Deprecations : app.Current->Errors;
  auto it = aggregates.find(fingerprint);
  if (it == aggregates.end()) it = aggregates.emplace(std::string(fingerprint), errors::AggregatedError::create()).first;
  return it->second;
}

bool recordError(errors::Error& e, ApplicationMap& apps, int64_t now) {
  Application& app = getApplication(e.ApiKey, apps);
  const ApplicationConfig& c = app.Config;
  errors::ErrorData& d = e.Error;
  if (!c.IsFetched) {
    logMsg(3, "Discarding error as no configuration is available.");
    return false;
  }
  if (const char* reason = discardReason(c, d.Level)) {
    logMsg(3, "%s", reason);
    return false;
  }
  if (d.Level == "slowsql" && belowSlowQueryThreshold(c, d.Annotations)) {
    logMsg(3, "Discarding slow SQL query with duration below %d ms", c.MinSqlLongQueryTimeMs);
    return false;
  }

  filterAnnotations(c, d);
  errors::process(e, c.ErrorsCodeEnabled);

  if (e.Service.empty() || e.Service == "all") e.Service = kDefaultService;
  auto service = getAggregatedService(app, e.Service);
  if (!service) return false;  // an illegal name: dropped without a line
  getAggregatedOperation(app, **service, e.Operation);

  const std::string& key = d.Fingerprint.empty() ? d.Source : d.Fingerprint;
  errors::AggregatedError& aggregate = getAggregatedError(app, key, d.Level);
  errors::record(aggregate, std::move(e), now);
  logMsg(3, "error detected %s and fingerprinted %s and level %s", text::cutForLog(e.Type),
         aggregate.Error.Fingerprint, text::cutForLog(d.Level));
  return true;
}

}  // namespace gl
