// Error intake on the monitor loop: recordError decides whether the error's
// application wants it, strips what could carry personal data, processes
// and fingerprints it (errors/process.h) and counts it in the open
// interval, deprecations apart from the rest:
//
//   no configuration yet, a switched-off kind, realtime off  -> dropped
//   slow query below the application's threshold             -> dropped
//   lockdown: message replaced, annotations cut to six
//   filtered variables, personal annotations removed, "http.url" filtered
//   process, then the service and transaction of the interval
//   the aggregate of its fingerprint (or source): Errors or Deprecations
//
// Every drop writes one line at verbosity 3. Runs on the monitor loop only.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/aggregated_error.h"
#include "errors/error.h"

namespace gl {

struct Application;
struct ApplicationMap;

// True when the error was recorded; its data then moved into the
// aggregate, but for its Level. `now` is Unix seconds.
bool recordError(errors::Error& e, ApplicationMap& apps, int64_t now);

// The aggregate of the key in the open interval, created when missing: in
// Deprecations for the level "deprecated", else in Errors.
errors::AggregatedError& getAggregatedError(Application& app, std::string_view fingerprint, std::string_view level);

}  // namespace gl
