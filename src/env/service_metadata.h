// ServiceMetadata: what the daemon remembers about one service of one
// application for the life of the process (kept in Application::SeenServices):
// its PHP process groups and its observation circuits. The entries are held
// by pointer, so copies of a record share them; the payload builder copies
// the group entries themselves before they leave the monitor loop.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "env/observations.h"
#include "env/process_group.h"
#include "env/phpinfo.h"

namespace gl {

struct ServiceMetadata {
  std::string Name;
  // One circuit per observation type.
  std::map<std::string, std::shared_ptr<ObservationCircuit>, std::less<>> ObservationCircuits;
  // Every group seen for this service, by identifier; never removed.
  ProcessGroupMap PhpProcessGroups;
  // The rule that picks the primary group (the request-count ranking).
  std::shared_ptr<const ProcessGroupRankingStrategy> ProcessGroupRanking;

  // The metadata of a newly seen service, ranked by request count.
  static ServiceMetadata create(std::string name);

  // Counts one traced request of `group` at `now`, adding the group when it
  // is new; nothing without a group.
  void recordPhpProcessGroupUsage(const std::shared_ptr<const PhpProcessGroup>& group,
                                  std::chrono::system_clock::time_point now);

  // Stores a copy of the description, API key emptied, with its group (a
  // group already known keeps its record, even one made from a trace).
  // True when the group is new: the next payload is then to carry the
  // process groups.
  bool updatePhpInfo(const PhpinfoPayload& p);

  // The ranking's choice among the groups active at `now`, or none.
  std::shared_ptr<const PhpProcessGroup> getPrimaryProcessGroup(std::chrono::system_clock::time_point now) const;

  // The circuit of an observation type, created when missing (state -1,
  // expiry an hour after `now`, Unix seconds).
  ObservationCircuit& getObservationCircuit(std::string_view type, int64_t now);
};

}  // namespace gl
