// How a service's metadata follows its runtime descriptions and keeps one
// observation circuit per observation type.
#include "env/service_metadata.h"

namespace gl {

// Takes the name by value and moves it in. The shared ranking is set up on the first call and kept
// alive by every record that points to it.
ServiceMetadata ServiceMetadata::create(std::string name) {
  // The ranking has no state: one instance serves every service.
  static const auto kRanking = std::make_shared<const RequestCountProcessGroupRanking>();
  ServiceMetadata meta;
  meta.Name = std::move(name);
  meta.ProcessGroupRanking = kRanking;
  return meta;
}

// Counts one traced request for the group and makes it active from now on. A null group, as
// PhpProcessGroup::create returns without a version, is ignored.
void ServiceMetadata::recordPhpProcessGroupUsage(const std::shared_ptr<const PhpProcessGroup>& group,
                                                 std::chrono::system_clock::time_point now) {
  if (!group) return;
  // operator[] inserts a null pointer for an unknown identifier, which marks the entry as new.
  auto& info = PhpProcessGroups[group->Identifier];
  if (!info) {
    info = std::make_shared<PhpProcessGroupInfo>();
    info->ProcessGroup = group;
  }
  ++info->Requests;  // wraps around after 2^32 - 1
  info->LastRequestRecordedAt = now;
}

// Returns true if the description brought a new group. It changes neither the request count nor
// the request time, so it cannot make a group active.
bool ServiceMetadata::updatePhpInfo(const PhpinfoPayload& p) {
  auto& info = PhpProcessGroups[processGroupIdentifier(p)];
  bool added = !info;
  if (added) {
    info = std::make_shared<PhpProcessGroupInfo>();
    // Built from the same SAPI, version and pool name as the map key, so Identifier and key agree.
    info->ProcessGroup = PhpProcessGroup::create(p);
  }
  info->PhpInfo = p;
  // Clears the stored copy only; the caller's p keeps its key.
  info->PhpInfo.ApiKey.clear();
  return added;
}

// Returns null if no group had a traced request within the last hour.
std::shared_ptr<const PhpProcessGroup> ServiceMetadata::getPrimaryProcessGroup(
    std::chrono::system_clock::time_point now) const {
  static const RequestCountProcessGroupRanking kDefault;
  // Falls back to ranking by request count when no strategy is set.
  const ProcessGroupRankingStrategy& ranking = ProcessGroupRanking ? *ProcessGroupRanking : kDefault;
  return ranking.getPrimaryProcessGroup(getActiveProcessGroups(PhpProcessGroups, now));
}

// Finds or creates the circuit for a type. The expiry is fixed at creation: later calls neither
// extend nor check it, and now is then unused.
ObservationCircuit& ServiceMetadata::getObservationCircuit(std::string_view type, int64_t now) {
  auto it = ObservationCircuits.find(type);
  if (it == ObservationCircuits.end()) {
    auto circuit = std::make_shared<ObservationCircuit>();
    circuit->Key = std::string(type);
    circuit->Type = std::string(type);
    circuit->Expiry = now + ObservationCircuit::kExpirySeconds;
    it = ObservationCircuits.emplace(std::string(type), std::move(circuit)).first;
  }
  // Refers to the shared object, not the map slot, so later insertions leave the reference valid.
  return *it->second;
}

}  // namespace gl
