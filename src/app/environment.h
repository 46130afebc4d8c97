// Environment insight in the registry: the monitor loop hands every traced
// request and every runtime description of a service here, and the
// service's metadata (process groups, observation circuits) follows them.
//
//   profile      -> request counted for its process group; with the
//                   service's primary group, its span observations recorded
//   description  -> stored with its group (a new group makes the next
//                   payload carry the process groups); for the primary
//                   group, its observations recorded
//   observation  -> circuit; an admitted one becomes an ObservationChange
//                   in the service aggregate of the open interval
//
// Runs on the monitor loop only.
#pragma once

#include <string_view>

#include "app/application.h"
#include "env/observations.h"
#include "env/phpinfo.h"
#include "env/service_metadata.h"
#include "trace/profile.h"

namespace gl {

// The circuit step for one result of the service `meta` (of `app`): an
// admitted result raises debugInfo.ObservationChanges, moves the circuit
// on and is appended to the service aggregate of the open interval, with
// the two level-3 lines ("changes to %d" only for a circuit that had a
// state before).
void recordObservationCircuit(Application& app, std::string_view apiKey, const ObservationResult& result,
                              ServiceMetadata& meta, Clock::time_point now);

// Records every observation of the description, in order.
void generateObservationsFromPhpinfoPayloadForService(Application& app, ServiceMetadata& meta,
                                                      const PhpinfoPayload& p, Clock::time_point now);

// A profile with spans of a service with metadata: counts the request for
// its process group, and records the profile's observations when that
// group is the service's primary one.
void recordProfileEnvironment(Application& app, const Profile& p, Clock::time_point now);

// A runtime description of `service` (which has its aggregate already):
// stored with its group, and its observations recorded when the group is
// the service's primary one. Nothing for a service without metadata.
void recordPhpinfo(Application& app, std::string_view service, const PhpinfoPayload& p, Clock::time_point now);

}  // namespace gl
