// Records of environment insight that travel with the service aggregates:
// PHP process groups (one per SAPI, PHP version and FPM pool) with their
// request counts and latest runtime description, and observation circuits
// with the changes they report. The monitor loop owns the live records; the
// payload builder writes copies of them to the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "env/phpinfo.h"
#include "util/json_writer.h"

namespace gl {

// -1 nothing recorded yet (a new circuit only), 0 the condition is absent,
// 1 present, 2 present and counted as an error observation.
using ObservationState = int32_t;

// 1 "fpm-fcgi", 2 "cli", 3 "apache", 0 any other SAPI.
using PhpProcessGroupType = int64_t;

struct PhpProcessGroup {
  std::string Identifier;        // "identifier": SAPI_version_pool
  std::string PhpVersion;        // "php_version"
  std::string Name;              // "name": FPM pool name, empty for other SAPIs
  PhpProcessGroupType Type = 0;  // "type"

  bool operator==(const PhpProcessGroup&) const = default;
};

// One process group of one service.
struct PhpProcessGroupInfo {
  std::shared_ptr<PhpProcessGroup> ProcessGroup;  // "process_group"; null written as null
  PhpinfoPayload PhpInfo;                         // "phpinfo": latest description, ApiKey emptied
  uint32_t Requests = 0;                          // "requests": traced requests since start
  // Not written: when the last traced request was recorded; unset until then.
  std::optional<std::chrono::system_clock::time_point> LastRequestRecordedAt;
};

// The state holder of one observation type of one service.
struct ObservationCircuit {
  std::string Key;
  std::string Type;
  ObservationState CurrentState = -1;
  int64_t Expiry = 0;  // Unix seconds until which an unchanged state is not recorded again
};

// One reported observation change, listed under the service's
// "observations".
struct ObservationChange {
  ObservationState State = 0;  // "state"
  std::string ServerName;      // "origin"
  std::string Type;            // "type"
  std::string Value;           // "value", left out when empty

  bool operator==(const ObservationChange&) const = default;
};

void writeJson(json::Writer& w, const PhpProcessGroup& g);
void writeJson(json::Writer& w, const PhpProcessGroupInfo& info);
void writeJson(json::Writer& w, const ObservationChange& c);

}  // namespace gl
