// The environment checks of a runtime description, case by case from one
// description that raises nothing, and the circuit that debounces them.
#include "env/observations.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/log.h"

namespace gl {
namespace {

// A description that raises nothing: a maintained PHP, no Xdebug, opcache
// with room to spare, short timeouts, a realpath cache with room.
PhpinfoPayload healthy() {
  PhpinfoPayload p;
  // Extensions is an optional map, so it has to be created before an entry can be set. It gets no
  // xdebug entry, which counts as not active.
  p.Extensions.emplace();
  (*p.Extensions)["php"] = "8.2";
  p.GloameryInfo.CollectMode = "basic";
  p.GloameryInfo.MonitorMode = "basic";
  p.IniInfo.OpcacheEnabled = 1;
  p.IniInfo.MaxExecutionTime = 0;
  p.IniInfo.DefaultSocketTimeout = 30;
  p.IniInfo.RealpathCacheSize = "4096K";
  // 1024 bytes of 4096K (4194304 bytes) leave the cache almost empty. The 95% row below uses
  // 4194304 * 95 / 100 + 1 = 3984589; the + 1 makes up for the integer division rounding down, so
  // the free share is just under 5% and prints as 5.00.
  p.RuntimeInfo.RealpathCacheSize = 1024;
  // Used and free memory add up to 100, and the key maximum and the interned buffer are 100 too,
  // so a number changed by a test case reads as a percentage.
  p.RuntimeInfo.OpcacheUsedMemory = 50;
  p.RuntimeInfo.OpcacheFreeMemory = 50;
  p.RuntimeInfo.OpcacheNumCachedKeys = 10;
  p.RuntimeInfo.OpcacheMaxCachedKeys = 100;
  p.RuntimeInfo.OpcacheInternedFreeMemory = 50;
  p.RuntimeInfo.OpcacheInternedBufferSize = 100;
  return p;
}

// "type=state" or "type=state:value" for every result, in order.
std::vector<std::string> describe(const std::vector<ObservationResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results)
    out.push_back(r.Type + "=" + std::to_string(r.State) + (r.Value.empty() ? "" : ":" + r.Value));
  return out;
}

// The description of the one type, or "" when it has no result.
std::string of(const std::vector<ObservationResult>& results, std::string_view type) {
  // The "=" is part of the prefix, so a type that merely begins with the wanted name does not
  // match. An existing result shows at least its state, so "" can only mean that there is none.
  for (const auto& line : describe(results))
    if (line.starts_with(std::string(type) + "=")) return line.substr(type.size() + 1);
  return "";
}

TEST(Observations, HealthyDescriptionGivesEveryCheckInOrder) {
  // These 13 results are the base for the counts in the opcache test: 10 without the three
  // opcache_low checks, 12 without php_current.
  auto results = generateObservationsFromPhpinfoPayload(healthy(), "8.0.0");
  EXPECT_EQ(describe(results),
            (std::vector<std::string>{"php_current=0", "xdebug_active=0", "opcache_disabled=0",
                                      "opcache_low_cache_keys=0", "opcache_low_interned_strings=0",
                                      "opcache_low_memory=0", "errors_displayed=0", "default_socket_timeout=0",
                                      "default_max_execution=0", "open_basedir=0", "gloamery_collect_full=0",
                                      "gloamery_monitor_change=0", "realpath_cache_low=0"}));
}

TEST(Observations, EachCheck) {
  struct Case {
    const char* name;
    std::function<void(PhpinfoPayload&)> change;
    const char* type;
    const char* want;  // "state" or "state:value"; "" for no result
    std::string lowest = "8.0.0";
  };
  // Versions are completed before they are reported: 7.4 becomes 7.4.0, and 8.3.0RC1 becomes
  // 8.3.0-RC1, which ranks below 8.3.0. Shortages show the free share: 95 of 100 keys leave 5.00
  // and raise state 1, 90 leave 10 and do not. Zero used and zero free memory raise nothing, while
  // a realpath size of 0 gives -Inf. A size that cannot be read, such as 4096k or 40K96K, gives no
  // result rather than state 0.
  const Case cases[] = {
      {"same version", [](auto& p) { (*p.Extensions)["php"] = "8.0.0"; }, "php_current", "0"},
      {"old version", [](auto& p) { (*p.Extensions)["php"] = "7.4"; }, "php_current", "2:7.4.0"},
      {"release candidate", [](auto& p) { (*p.Extensions)["php"] = "8.3.0RC1"; }, "php_current", "2:8.3.0-RC1",
       "8.3.0"},
      {"no php entry", [](auto& p) { p.Extensions->erase("php"); }, "php_current", ""},
      {"unreadable version", [](auto& p) { (*p.Extensions)["php"] = "eight"; }, "php_current", ""},
      {"unreadable lowest", [](auto&) {}, "php_current", "", "latest"},
      {"xdebug 2", [](auto& p) { (*p.Extensions)["xdebug"] = "2.9.8"; }, "xdebug_active", "2"},
      {"xdebug 3", [](auto& p) { (*p.Extensions)["xdebug"] = "3.3.1"; }, "xdebug_active", "0"},
      {"xdebug garbage", [](auto& p) { (*p.Extensions)["xdebug"] = "garbage"; }, "xdebug_active", "2"},
      {"95 of 100 keys", [](auto& p) { p.RuntimeInfo.OpcacheNumCachedKeys = 95; }, "opcache_low_cache_keys",
       "1:5.00"},
      {"90 of 100 keys", [](auto& p) { p.RuntimeInfo.OpcacheNumCachedKeys = 90; }, "opcache_low_cache_keys", "0"},
      {"unknown key count", [](auto& p) { p.RuntimeInfo.OpcacheNumCachedKeys = -1; }, "opcache_low_cache_keys",
       "0"},
      {"interned strings short",
       [](auto& p) { p.RuntimeInfo.OpcacheInternedFreeMemory = 7.5; }, "opcache_low_interned_strings", "1:7.50"},
      {"memory short", [](auto& p) { p.RuntimeInfo.OpcacheFreeMemory = 5, p.RuntimeInfo.OpcacheUsedMemory = 95; },
       "opcache_low_memory", "1:5.00"},
      {"no memory used", [](auto& p) { p.RuntimeInfo.OpcacheFreeMemory = 0, p.RuntimeInfo.OpcacheUsedMemory = 0; },
       "opcache_low_memory", "0"},
      {"errors displayed", [](auto& p) { p.IniInfo.DisplayErrors = 1; }, "errors_displayed", "2"},
      {"socket timeout 60", [](auto& p) { p.IniInfo.DefaultSocketTimeout = 60; }, "default_socket_timeout",
       "1:60"},
      {"execution time 30", [](auto& p) { p.IniInfo.MaxExecutionTime = 30; }, "default_max_execution", "1:30"},
      {"execution time 29", [](auto& p) { p.IniInfo.MaxExecutionTime = 29; }, "default_max_execution", "0"},
      {"open_basedir", [](auto& p) { p.IniInfo.OpenBasedirEnabled = 1; }, "open_basedir", "1"},
      {"collect full", [](auto& p) { p.GloameryInfo.CollectMode = "full"; }, "gloamery_collect_full", "1"},
      {"monitor unset", [](auto& p) { p.GloameryInfo.MonitorMode = ""; }, "gloamery_monitor_change", "1"},
      {"realpath 95% used", [](auto& p) { p.RuntimeInfo.RealpathCacheSize = 4096 * 1024 * 95 / 100 + 1; },
       "realpath_cache_low", "1:5.00"},
      {"realpath lower-case suffix", [](auto& p) { p.IniInfo.RealpathCacheSize = "4096k"; }, "realpath_cache_low",
       ""},
      {"realpath in bytes", [](auto& p) { p.IniInfo.RealpathCacheSize = "2048"; }, "realpath_cache_low", "0"},
      {"realpath in M", [](auto& p) { p.IniInfo.RealpathCacheSize = "1M", p.RuntimeInfo.RealpathCacheSize = 1048576; },
       "realpath_cache_low", "1:0.00"},
      {"realpath two suffixes", [](auto& p) { p.IniInfo.RealpathCacheSize = "40K96K"; }, "realpath_cache_low", ""},
      {"realpath over 32 bits", [](auto& p) { p.IniInfo.RealpathCacheSize = "4294967296"; }, "realpath_cache_low",
       ""},
      {"realpath 0", [](auto& p) { p.IniInfo.RealpathCacheSize = "0"; }, "realpath_cache_low", "1:-Inf"},
      {"realpath unset", [](auto& p) { p.IniInfo.RealpathCacheSize = ""; }, "realpath_cache_low", ""},
  };
  // Each row starts from a fresh healthy() and compares the named type only; what the change does
  // to other checks does not show here.
  for (const auto& c : cases) {
    PhpinfoPayload p = healthy();
    c.change(p);
    EXPECT_EQ(of(generateObservationsFromPhpinfoPayload(p, c.lowest), c.type), c.want) << c.name;
  }
}

TEST(Observations, OpcacheOffGivesOneResultAndUnreadableVersionsAreLogged) {
  PhpinfoPayload off = healthy();
  // Either flag alone is enough: here the runtime reports opcache off while the ini value is still
  // 1, further down it is the reverse. The 99 of 100 keys would raise opcache_low_cache_keys if
  // that check still gave a result.
  off.RuntimeInfo.OpcacheDisabled = 1;
  off.RuntimeInfo.OpcacheNumCachedKeys = 99;
  auto results = generateObservationsFromPhpinfoPayload(off, "8.0.0");
  EXPECT_EQ(results.size(), 10u);
  EXPECT_EQ(of(results, "opcache_disabled"), "2");
  EXPECT_EQ(of(results, "opcache_low_cache_keys"), "");
  off.IniInfo.OpcacheEnabled = 0;
  off.RuntimeInfo.OpcacheDisabled = 0;
  EXPECT_EQ(of(generateObservationsFromPhpinfoPayload(off, "8.0.0"), "opcache_disabled"), "2");

  std::vector<std::string> lines;
  // The configuration is shared by the whole process, so the level is put back once the two calls
  // are done.
  int64_t saved = conf.VerbosityLevel;
  conf.VerbosityLevel = 3;
  daemonLog().setTap([&](std::string_view l) { lines.emplace_back(l); });
  PhpinfoPayload odd = healthy();
  (*odd.Extensions)["php"] = "eight";
  EXPECT_EQ(generateObservationsFromPhpinfoPayload(odd, "8.0.0").size(), 12u);
  generateObservationsFromPhpinfoPayload(healthy(), "latest");
  // The tap holds a reference to the local `lines`, so it must be gone before the test ends.
  daemonLog().setTap(nullptr);
  conf.VerbosityLevel = saved;
  // One line for each bad version and nothing else: the first from the odd description, the second
  // from the bad lowest version, whose results are not looked at.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Cannot parse installed php version: eight"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Cannot parse lowest maintainable version: latest"), std::string::npos) << lines[1];
}

TEST(ObservationCircuit, RepeatsAnUnchangedStateOnlyAfterItsExpiry) {
  // The circuit starts with state -1 and an expiry of 4600. The first result is admitted at 1000
  // all the same, since 0 differs from -1: a change of state does not wait for the expiry. A
  // repeat is refused at 4599 and admitted at 4600, the expiry itself.
  ObservationCircuit c{"x", "x", -1, 1000 + 3600};
  EXPECT_TRUE(c.admits(0, 1000)) << "the first result of a type";
  c.record(0, 1000, false);
  EXPECT_FALSE(c.admits(0, 1000 + 3599));
  EXPECT_TRUE(c.admits(1, 1001)) << "a change at once";
  EXPECT_TRUE(c.admits(0, 1000 + 3600));
  // With true as the last argument the next repeat is due after 50 instead of 3600: 5000 + 50 =
  // 5050.
  c.record(0, 5000, true);
  EXPECT_EQ(c.Expiry, 5050);
  EXPECT_FALSE(c.admits(0, 5049));
  EXPECT_TRUE(c.admits(0, 5050));
}

}  // namespace
}  // namespace gl
