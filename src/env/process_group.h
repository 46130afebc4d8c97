// PHP process groups: the command-line interpreter, an Apache module or one
// PHP-FPM pool, each under one PHP version. A group is known from a runtime
// description ("php" message) or from the root span of a trace; each
// service keeps one PhpProcessGroupInfo per group it has seen (request
// count, time of the last traced request, latest description), and its
// primary group is the active group that served the most traced requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "env/phpinfo.h"
#include "util/json_writer.h"

namespace gl {

// 1 "fpm-fcgi", 2 "cli", 3 "apache", 0 any other SAPI.
using PhpProcessGroupType = int64_t;

// Made once by one of its factories and never changed afterwards, so the
// live records and the payload's copies share it.
struct PhpProcessGroup {
  std::string Identifier;        // "identifier": SAPI_version_pool
  std::string PhpVersion;        // "php_version"
  std::string Name;              // "name": FPM pool name, empty for other SAPIs
  PhpProcessGroupType Type = 0;  // "type"

  bool operator==(const PhpProcessGroup&) const = default;

  // The group of a runtime description; its version is the description's
  // "php" extension entry, unchanged.
  static std::shared_ptr<const PhpProcessGroup> create(const PhpinfoPayload& p);
  // The group named by a root span's "php.sapi", "php.version" and
  // "fpm.args"; its version is cut to two parts (8.2.12 -> 8.2). None
  // without a version.
  static std::shared_ptr<const PhpProcessGroup> create(std::string_view sapi, std::string_view version,
                                                        std::string_view fpmArgs);
};

// The description's group identifier: SAPI, "php" extension entry and pool
// name joined by "_" ("fpm-fcgi_8.2_www", "cli_8.2_").
std::string processGroupIdentifier(const PhpinfoPayload& p);

// One process group of one service.
struct PhpProcessGroupInfo {
  std::shared_ptr<const PhpProcessGroup> ProcessGroup;  // "process_group"; null written as null
  PhpinfoPayload PhpInfo;  // "phpinfo": latest description, ApiKey emptied; empty until one arrives
  uint32_t Requests = 0;   // "requests": traced requests since start (wraps around)
  // Not written: when the last traced request was recorded; unset until then.
  std::optional<std::chrono::system_clock::time_point> LastRequestRecordedAt;
};

// A service's groups by identifier, each entry shared with whoever holds
// the service's metadata.
using ProcessGroupMap = std::map<std::string, std::shared_ptr<PhpProcessGroupInfo>, std::less<>>;

// The groups whose last traced request is less than an hour before `now`;
// a group known only from descriptions is never active.
ProcessGroupMap getActiveProcessGroups(const ProcessGroupMap& groups, std::chrono::system_clock::time_point now);

// Picks a service's primary group among the given ones.
class ProcessGroupRankingStrategy {
 public:
  virtual ~ProcessGroupRankingStrategy() = default;
  virtual std::shared_ptr<const PhpProcessGroup> getPrimaryProcessGroup(const ProcessGroupMap& groups) const = 0;
};

// The group with the most traced requests; of equal counts the first in
// identifier order. None for no groups.
class RequestCountProcessGroupRanking final : public ProcessGroupRankingStrategy {
 public:
  std::shared_ptr<const PhpProcessGroup> getPrimaryProcessGroup(const ProcessGroupMap& groups) const override;
};

void writeJson(json::Writer& w, const PhpProcessGroup& g);
void writeJson(json::Writer& w, const PhpProcessGroupInfo& info);

}  // namespace gl
