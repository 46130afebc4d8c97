// Snapshot building: one entry per registered application, sharing the
// applied configuration's immutable maps.
#include "appconfig/small_map.h"


namespace gl {
namespace {

template <class M>
SharedMap<M> sharedEmpty() {
  // One instance per map type, created on first use and shared by every caller; sharing works
  // because the map is const.
  static const SharedMap<M> empty = std::make_shared<const M>();
  return empty;
}

template <class M>
SharedMap<M> presentOrEmpty(const SharedMap<M>& m) {
  // Copies the pointer, not the entries; only a null pointer is replaced.
  return m ? m : sharedEmpty<M>();
}

}  // namespace

ApplicationConfigSmall ApplicationConfigSmall::empty() {
  return {sharedEmpty<TracepointConfigMap>(), sharedEmpty<CallbackMap>(), sharedEmpty<FlagMap>(), 0};
}

const ApplicationConfigSmall& ApplicationSmallMap::getApplicationConfigSmall(std::string_view apiKey) const {
  // Static because the function returns a reference, which a local entry would leave dangling. An
  // unknown key is not inserted into Configs.
  static const ApplicationConfigSmall unknown = ApplicationConfigSmall::empty();
  auto it = Configs.find(apiKey);
  return it == Configs.end() ? unknown : it->second;
}

ApplicationConfigSmall ApplicationConfigSmall::create(const ApplicationConfig& c) {
  return {presentOrEmpty(c.TracepointsForExtension), presentOrEmpty(c.Callbacks), presentOrEmpty(c.Features),
          c.TransactionTagsSupport};
}

}  // namespace gl
