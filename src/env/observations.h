// Environment observations: checks of a PHP runtime description (is the
// PHP version maintained, is an old Xdebug loaded, is opcache off or short
// of memory, keys or interned-string space, are errors displayed, are
// timeouts long, is open_basedir in use, the extension's collection and
// monitoring modes, is the realpath cache nearly full), and the per-service
// circuits that turn their results into reported changes.
//
//   description --generateObservationsFromPhpinfoPayload--> results
//   result --circuit admits it?--> ObservationChange in the service aggregate
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "env/phpinfo.h"
#include "util/json_writer.h"

namespace gl {

// -1 nothing recorded yet (a new circuit only), 0 the condition is absent,
// 1 present, 2 present and counted as an error observation.
using ObservationState = int32_t;

// The outcome of one check: of a runtime description, or of a span
// (Shopware spans).
struct ObservationResult {
  std::string Type;  // the observation type
  ObservationState State = 0;
  std::string Value;  // may be empty

  bool operator==(const ObservationResult&) const = default;
};

// The state holder of one observation type of one service: a change of
// state is reported at once, an unchanged state again only once its expiry
// has passed.
struct ObservationCircuit {
  static constexpr int64_t kExpirySeconds = 3600;
  static constexpr int64_t kDebugExpirySeconds = 50;

  std::string Key;  // the map key, equal to Type
  std::string Type;
  ObservationState CurrentState = -1;
  int64_t Expiry = 0;  // Unix seconds until which an unchanged state is not recorded again

  // Whether a result of `state` at `now` (Unix seconds) is to be recorded.
  bool admits(ObservationState state, int64_t now) const { return state != CurrentState || now >= Expiry; }
  // Takes the state and holds it for an hour (50 seconds in debug mode).
  void record(ObservationState state, int64_t now, bool debug) {
    CurrentState = state;
    Expiry = now + (debug ? kDebugExpirySeconds : kExpirySeconds);
  }
};

// One reported change, listed under the service's "observations".
struct ObservationChange {
  ObservationState State = 0;  // "state"
  std::string ServerName;      // "origin"
  std::string Type;            // "type"
  std::string Value;           // "value", left out when empty

  bool operator==(const ObservationChange&) const = default;
};

void writeJson(json::Writer& w, const ObservationChange& c);

// The ten checks of a description, in their order: "php_current" (only with
// a "php" extension entry and both versions readable), "xdebug_active",
// opcache ("opcache_disabled" alone, or it and "opcache_low_cache_keys",
// "opcache_low_interned_strings", "opcache_low_memory"), "errors_displayed",
// "default_socket_timeout", "default_max_execution", "open_basedir",
// "gloamery_collect_full", "gloamery_monitor_change" and
// "realpath_cache_low" (only with a readable realpath setting).
// `lowestMaintained` is the oldest PHP version still maintained; versions
// that cannot be read are logged at level 3.
std::vector<ObservationResult> generateObservationsFromPhpinfoPayload(const PhpinfoPayload& p,
                                                                      std::string_view lowestMaintained);

}  // namespace gl
