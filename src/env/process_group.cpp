// How process groups are named and made: the SAPI, the PHP version and the
// FPM pool name from a runtime description or a root span, joined into the
// group's identifier; and which groups count as active.
#include "env/process_group.h"

namespace gl {
namespace {

// A PHP-FPM worker's process title is "php-fpm: pool " and the pool's name;
// other SAPIs have no pool.
constexpr size_t kFpmTitlePrefix = 14;

std::string_view poolName(std::string_view sapi, std::string_view fpmArgs) {
  if (sapi != "fpm-fcgi" || fpmArgs.size() < kFpmTitlePrefix) return {};
  return fpmArgs.substr(kFpmTitlePrefix);
}

PhpProcessGroupType typeOf(std::string_view sapi) {
  if (sapi == "fpm-fcgi") return 1;
  if (sapi == "cli") return 2;
  if (sapi == "apache") return 3;
  return 0;
}

std::string_view extension(const PhpinfoPayload& p, std::string_view name) {
  if (!p.Extensions) return {};
  auto it = p.Extensions->find(name);
  return it == p.Extensions->end() ? std::string_view() : std::string_view(it->second);
}

// The first two "."-separated parts of a version with more than one ".".
std::string_view majorMinor(std::string_view version) {
  size_t first = version.find('.');
  if (first == std::string_view::npos) return version;
  size_t second = version.find('.', first + 1);
  return second == std::string_view::npos ? version : version.substr(0, second);
}

// SAPI, version and pool name joined by "_".
std::string identifier(std::string_view sapi, std::string_view version, std::string_view pool) {
  std::string id;
  id.reserve(sapi.size() + version.size() + pool.size() + 2);
  id.append(sapi).append(1, '_').append(version).append(1, '_').append(pool);
  return id;
}

std::shared_ptr<const PhpProcessGroup> makeGroup(std::string_view sapi, std::string_view version,
                                                 std::string_view fpmArgs) {
  auto g = std::make_shared<PhpProcessGroup>();
  g->Name = std::string(poolName(sapi, fpmArgs));
  g->Identifier = identifier(sapi, version, g->Name);
  g->PhpVersion = std::string(version);
  g->Type = typeOf(sapi);
  return g;
}

}  // namespace

std::string processGroupIdentifier(const PhpinfoPayload& p) {
  return identifier(p.Sapi, extension(p, "php"), poolName(p.Sapi, p.FpmArgs));
}

std::shared_ptr<const PhpProcessGroup> PhpProcessGroup::create(const PhpinfoPayload& p) {
  return makeGroup(p.Sapi, extension(p, "php"), p.FpmArgs);
}

std::shared_ptr<const PhpProcessGroup> PhpProcessGroup::create(std::string_view sapi,
                                                                                     std::string_view version,
                                                                                     std::string_view fpmArgs) {
  if (version.empty()) return nullptr;
  return makeGroup(sapi, majorMinor(version), fpmArgs);
}

ProcessGroupMap getActiveProcessGroups(const ProcessGroupMap& groups, std::chrono::system_clock::time_point now) {
  ProcessGroupMap active;
  for (const auto& [id, info] : groups) {
    if (info && info->LastRequestRecordedAt && *info->LastRequestRecordedAt > now - std::chrono::hours(1))
      active.emplace(id, info);
  }
  return active;
}

std::shared_ptr<const PhpProcessGroup> RequestCountProcessGroupRanking::getPrimaryProcessGroup(
    const ProcessGroupMap& groups) const {
  const PhpProcessGroupInfo* best = nullptr;
  for (const auto& [id, info] : groups) {
    if (info && (!best || info->Requests > best->Requests)) best = info.get();
  }
  return best ? best->ProcessGroup : nullptr;
}

void writeJson(json::Writer& w, const PhpProcessGroup& g) {
  w.beginObject();
  w.field("identifier", g.Identifier);
  w.field("php_version", g.PhpVersion);
  w.field("name", g.Name);
  w.field("type", static_cast<long long>(g.Type));
  w.endObject();
}

void writeJson(json::Writer& w, const PhpProcessGroupInfo& info) {
  w.beginObject();
  w.key("process_group");
  if (info.ProcessGroup) {
    writeJson(w, *info.ProcessGroup);
  } else {
    w.null();
  }
  w.key("phpinfo");
  writeJson(w, info.PhpInfo);
  w.field("requests", static_cast<unsigned>(info.Requests));
  w.endObject();
}

}  // namespace gl
