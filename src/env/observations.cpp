// How a runtime description is checked: each check reads the description's
// extensions, settings and runtime figures and gives one result (or none
// when the figures are missing); unreadable versions are logged.
#include "env/observations.h"

#include <charconv>
#include <optional>

#include "base/log.h"
#include "util/printf.h"
#include "util/semver.h"
#include "util/text.h"

namespace gl {
namespace {

// Below a tenth free, a cache counts as short.
constexpr double kLowShare = 0.1;

std::string percent(double share) { return sprintf("%.2f", share * 100); }

const std::string* extension(const PhpinfoPayload& p, std::string_view name) {
  if (!p.Extensions) return nullptr;
  auto it = p.Extensions->find(name);
  return it == p.Extensions->end() ? nullptr : &it->second;
}

// "php_current": state 2 with the installed version when it is older than
// the oldest maintained one.
std::optional<ObservationResult> phpCurrent(const PhpinfoPayload& p, std::string_view lowestMaintained) {
  const std::string* installed = extension(p, "php");
  if (!installed) return std::nullopt;
  auto lowest = SemVersion::parse(lowestMaintained);
  if (!lowest) {
    logMsg(3, "Cannot parse lowest maintainable version: %s", lowestMaintained);
    return std::nullopt;
  }
  auto version = SemVersion::parse(*installed);
  if (!version) {
    logMsg(3, "Cannot parse installed php version: %s", text::cutForLog(*installed));
    return std::nullopt;
  }
  if (!(*lowest > *version)) return ObservationResult{"php_current", 0, ""};
  return ObservationResult{"php_current", 2, version->str()};
}

// Xdebug before 3 (or of an unreadable version) slows every request down.
ObservationResult xdebugActive(const PhpinfoPayload& p) {
  const std::string* xdebug = extension(p, "xdebug");
  if (!xdebug) return {"xdebug_active", 0, ""};
  static const SemVersion kFirstFast = *SemVersion::parse("3.0.0");
  auto version = SemVersion::parse(*xdebug);
  return {"xdebug_active", !version || *version < kFirstFast ? 2 : 0, ""};
}

// State 1 with the free share as a percentage when the share is `known`
// and below a tenth.
ObservationResult lowShare(std::string type, bool known, double share) {
  if (known && share < kLowShare) return {std::move(type), 1, percent(share)};
  return {std::move(type), 0, ""};
}

void opcache(const PhpinfoPayload& p, std::vector<ObservationResult>& out) {
  const auto& r = p.RuntimeInfo;
  if (p.IniInfo.OpcacheEnabled == 0 || r.OpcacheDisabled == 1) {
    out.push_back({"opcache_disabled", 2, ""});
    return;
  }
  out.push_back({"opcache_disabled", 0, ""});
  double maxKeys = r.OpcacheMaxCachedKeys, keys = r.OpcacheNumCachedKeys;
  out.push_back(lowShare("opcache_low_cache_keys", keys >= 0 && maxKeys > 0, (maxKeys - keys) / maxKeys));
  double internedFree = r.OpcacheInternedFreeMemory, interned = r.OpcacheInternedBufferSize;
  out.push_back(lowShare("opcache_low_interned_strings", internedFree >= 0 && interned > 0, internedFree / interned));
  double free = r.OpcacheFreeMemory, used = r.OpcacheUsedMemory;
  out.push_back(lowShare("opcache_low_memory", free >= 0 && used > 0, free / (used + free)));
}

// Whole number of a 32-bit signed decimal text (sign allowed), else none.
std::optional<int64_t> int32Decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The realpath cache setting as written in the PHP configuration: a number
// with an optional upper-case "K" or "M" at the end.
std::optional<int64_t> realpathCacheBytes(std::string setting) {
  int64_t unit = 1;
  if (setting.ends_with('K') || setting.ends_with('M')) {
    char suffix = setting.back();
    unit = suffix == 'K' ? 1024 : 1048576;
    setting.erase(setting.find(suffix), 1);  // the first one, as the setting's reader does
  }
  auto n = int32Decimal(setting);
  if (!n) return std::nullopt;
  return *n * unit;
}

std::optional<ObservationResult> realpathCacheLow(const PhpinfoPayload& p) {
  if (p.IniInfo.RealpathCacheSize.empty()) return std::nullopt;
  auto configured = realpathCacheBytes(p.IniInfo.RealpathCacheSize);
  if (!configured) return std::nullopt;
  double size = static_cast<double>(*configured);
  // A configured size of 0 gives -Inf (or NaN with nothing in use, which
  // is not low).
  double free = (size - static_cast<double>(p.RuntimeInfo.RealpathCacheSize)) / size;
  if (free < kLowShare) return ObservationResult{"realpath_cache_low", 1, percent(free)};
  return ObservationResult{"realpath_cache_low", 0, ""};
}

}  // namespace

std::vector<ObservationResult> generateObservationsFromPhpinfoPayload(const PhpinfoPayload& p,
                                                                      std::string_view lowestMaintained) {
  std::vector<ObservationResult> out;
  out.reserve(14);
  if (auto r = phpCurrent(p, lowestMaintained)) out.push_back(std::move(*r));
  out.push_back(xdebugActive(p));
  opcache(p, out);
  const auto& ini = p.IniInfo;
  out.push_back({"errors_displayed", ini.DisplayErrors == 1 ? 2 : 0, ""});
  if (ini.DefaultSocketTimeout < 60) {
    out.push_back({"default_socket_timeout", 0, ""});
  } else {
    out.push_back({"default_socket_timeout", 1, sprintf("%d", ini.DefaultSocketTimeout)});
  }
  if (ini.MaxExecutionTime < 30) {
    out.push_back({"default_max_execution", 0, ""});  // 0 (no limit) included
  } else {
    out.push_back({"default_max_execution", 1, sprintf("%d", ini.MaxExecutionTime)});
  }
  out.push_back({"open_basedir", ini.OpenBasedirEnabled == 1 ? 1 : 0, ""});
  out.push_back({"gloamery_collect_full", p.GloameryInfo.CollectMode == "full" ? 1 : 0, ""});
  out.push_back({"gloamery_monitor_change", p.GloameryInfo.MonitorMode == "basic" ? 0 : 1, ""});
  if (auto r = realpathCacheLow(p)) out.push_back(std::move(*r));
  return out;
}

void writeJson(json::Writer& w, const ObservationChange& c) {
  w.beginObject();
  w.field("state", static_cast<int>(c.State));
  w.field("origin", c.ServerName);
  w.field("type", c.Type);
  if (!c.Value.empty()) w.field("value", c.Value);
  w.endObject();
}

}  // namespace gl
