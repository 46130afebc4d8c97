// The configuration snapshot of the socket workers. After every applied
// configuration answer the monitor loop builds one ApplicationSmallMap from
// the whole registry and publishes it as std::shared_ptr<const
// ApplicationSmallMap>; the workers look up one entry per trace or
// tracepoint query. A snapshot and the maps in it are never changed after
// publication (the maps are shared with the applied configuration records),
// so readers need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "appconfig/app_config.h"
#include "util/text_map.h"

namespace gl {

// What a socket worker needs of one application. The maps of entries made
// here (snapshots, empty()) are never null.
struct ApplicationConfigSmall {
  SharedMap<TracepointConfigMap> Tracepoints;  // the configuration's TracepointsForExtension
  SharedMap<CallbackMap> Callbacks;
  SharedMap<FlagMap> Features;
  int64_t TransactionTagsSupport = 0;

  // The snapshot of one configuration record; absent maps become empty ones.
  static ApplicationConfigSmall create(const ApplicationConfig& c);
  // An entry with three empty maps and support level 0.
  static ApplicationConfigSmall empty();

  bool feature(std::string_view name) const {
    if (!Features) return false;
    auto it = Features->find(name);
    return it != Features->end() && it->second;
  }
};

struct ApplicationSmallMap {
  TextHashMap<ApplicationConfigSmall> Configs;  // API key -> snapshot entry

  // The entry of the key, or a shared entry with empty maps and 0 for an
  // unknown key. The reference lives as long as this map.
  const ApplicationConfigSmall& getApplicationConfigSmall(std::string_view apiKey) const;
};


}  // namespace gl
