// The container files of the host (/proc/1/mountinfo, /proc/1/cpuset) from
// arbitrary bytes: a container id found is always 12 characters of the
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "env/host_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  if (auto id = gl::containerIdFromMountInfo(in)) {
    if (id->size() != 12 || text.find(*id) == std::string::npos) std::abort();
    for (char c : *id)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
  }
  if (auto id = gl::containerIdFromCpuSet(text)) {
    if (id->size() != 12 || text.compare(8, 12, *id) != 0) std::abort();
  }
  return 0;
}
