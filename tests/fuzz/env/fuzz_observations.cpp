// A runtime description from arbitrary bytes goes through everything the
// monitor loop does with one: its process group, the service metadata and
// the environment checks. The first line is also read as a version: one
// that reads writes back to an equal one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "env/observations.h"
#include "env/service_metadata.h"
#include "util/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view line = input.substr(0, input.find('\n'));
  if (auto v = gl::SemVersion::parse(line)) {
    auto again = gl::SemVersion::parse(v->str());
    if (!again || *again != *v || (*v <=> *again) != 0) std::abort();
  }

  auto p = gl::decodePhpinfoPayload(input);
  if (!p) return 0;
  auto group = gl::PhpProcessGroup::create(*p);
  if (group->Identifier != gl::processGroupIdentifier(*p)) std::abort();
  gl::ServiceMetadata meta = gl::ServiceMetadata::create("shop");
  meta.updatePhpInfo(*p);
  std::string lowest = p->Service.empty() ? "8.0.0" : p->Service;  // an unreadable one must do no harm either
  auto results = gl::generateObservationsFromPhpinfoPayload(*p, lowest);
  if (results.size() < 8 || results.size() > 13) std::abort();
  for (const auto& r : results) {
    if (r.State < 0 || r.State > 2) std::abort();
    meta.getObservationCircuit(r.Type, 0).record(r.State, 0, false);
  }
  return 0;
}
