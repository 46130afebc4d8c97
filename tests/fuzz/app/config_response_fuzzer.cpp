// Fuzzes the configuration answer: decoding, then applying a decoded answer
// to a fresh registry and building the socket workers' snapshot from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/application.h"
#include "app/config_update.h"
#include "appconfig/config_decode.h"
#include "appconfig/small_map.h"
#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    gl::daemonLog().setTap([](std::string_view) {});
    return true;
  }();
  (void)quiet;

  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = gl::decodeConfigResponse(body);
  if (!decoded || !decoded->has_value()) return 0;

  gl::ApplicationMap apps;
  gl::KeyLists keys;
  gl::updateConfig(**decoded, apps, keys);
  auto snapshot = gl::buildApplicationSmallMap(apps);
  for (const auto& [key, entry] : snapshot->Configs) {
    if (entry.Tracepoints == nullptr || entry.Callbacks == nullptr || entry.Features == nullptr) __builtin_trap();
  }
  return 0;
}
