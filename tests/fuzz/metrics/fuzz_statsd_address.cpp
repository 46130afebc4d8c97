// The StatsD address (a command-line value) and the container id reader
// (the text of /proc/self/cgroup) on arbitrary bytes: no crash, and what
// they accept keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "metrics/statsd_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto a = gl::parseStatsdAddress(input)) {
    if (a->UnixSocket ? a->Path.empty() : (a->Host.empty() || a->Port == 0)) std::abort();
  }
  std::string id = gl::containerIdFromCgroup(input);
  if (!id.empty() && (id.size() != 64 || input.find(id) == std::string_view::npos)) std::abort();
  return 0;
}
