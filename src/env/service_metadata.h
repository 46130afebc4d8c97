// ServiceMetadata: what the daemon remembers about one service of one
// application for the life of the process (kept in Application::SeenServices):
// its PHP process groups and its observation circuits. Copies of a record
// share the group and circuit entries (they are held by pointer), so the
// payload builder and the monitor loop see the same entries.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "env/env_records.h"

namespace gl {

// Picks a service's primary process group among the given ones.
class ProcessGroupRankingStrategy {
 public:
  virtual ~ProcessGroupRankingStrategy() = default;
  virtual std::shared_ptr<PhpProcessGroup> getPrimaryProcessGroup(
      const std::map<std::string, std::shared_ptr<PhpProcessGroupInfo>, std::less<>>& groups) const = 0;
};

struct ServiceMetadata {
  std::string Name;
  // One circuit per observation type.
  std::map<std::string, std::shared_ptr<ObservationCircuit>, std::less<>> ObservationCircuits;
  // Every group seen for this service, by identifier; never removed.
  std::map<std::string, std::shared_ptr<PhpProcessGroupInfo>, std::less<>> PhpProcessGroups;
  // The rule that picks the primary group.
  std::shared_ptr<const ProcessGroupRankingStrategy> ProcessGroupRanking;
};

}  // namespace gl
