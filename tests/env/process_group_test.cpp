// Process groups from both sources (runtime descriptions, root spans) with
// their different version rules, the primary group of a service within the
// one-hour window, and the records as the backend receives them.
#include "env/process_group.h"

#include <gtest/gtest.h>

#include "env/service_metadata.h"

namespace gl {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kNow = TimePoint(std::chrono::seconds(1800000000));

PhpinfoPayload description(std::string sapi, std::string fpmArgs, std::optional<std::string> php) {
  PhpinfoPayload p;
  p.Sapi = std::move(sapi);
  p.FpmArgs = std::move(fpmArgs);
  if (php) p.Extensions.emplace()["php"] = *php;
  return p;
}

std::string json(const PhpProcessGroupInfo& info) {
  std::string out;
  json::Writer w(out);
  writeJson(w, info);
  return out;
}

TEST(PhpProcessGroup, FromRuntimeDescriptions) {
  struct Case {
    const char* sapi;
    const char* fpmArgs;
    std::optional<std::string> php;
    const char* identifier;
    const char* name;
    PhpProcessGroupType type;
  };
  const Case cases[] = {
      {"fpm-fcgi", "php-fpm: pool www", "8.2.12", "fpm-fcgi_8.2.12_www", "www", 1},  // version unchanged
      {"fpm-fcgi", "php-fpm: pool ", "8.2", "fpm-fcgi_8.2_", "", 1},                 // exactly 14 characters
      {"fpm-fcgi", "php-fpm", "8.2", "fpm-fcgi_8.2_", "", 1},
      {"cli", "php-fpm: pool www", "8.2", "cli_8.2_", "", 2},  // only FPM workers have pools
      {"apache", "", "7.4", "apache_7.4_", "", 3},
      {"apache2handler", "", "7.4", "apache2handler_7.4_", "", 0},
      {"cli", "", std::nullopt, "cli__", "", 2},
  };
  for (const auto& c : cases) {
    PhpinfoPayload p = description(c.sapi, c.fpmArgs, c.php);
    EXPECT_EQ(processGroupIdentifier(p), c.identifier);
    auto g = PhpProcessGroup::create(p);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, (PhpProcessGroup{c.identifier, c.php.value_or(""), c.name, c.type})) << c.identifier;
  }
}

TEST(PhpProcessGroup, FromRootSpanAnnotations) {
  struct Case {
    const char* sapi;
    const char* version;
    const char* fpmArgs;
    const char* identifier;  // nullptr: no group
    const char* phpVersion;
  };
  const Case cases[] = {
      {"fpm-fcgi", "8.2.12", "php-fpm: pool www", "fpm-fcgi_8.2_www", "8.2"},
      {"fpm-fcgi", "8.3.0RC1", "php-fpm: pool shop", "fpm-fcgi_8.3_shop", "8.3"},
      {"cli", "8", "php-fpm: pool www", "cli_8_", "8"},
      {"cli", "8.2", "", "cli_8.2_", "8.2"},
      {"fpm-fcgi", "", "php-fpm: pool www", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto g = PhpProcessGroup::create(c.sapi, c.version, c.fpmArgs);
    if (!c.identifier) {
      EXPECT_FALSE(g) << c.version;
      continue;
    }
    ASSERT_TRUE(g) << c.identifier;
    EXPECT_EQ(g->Identifier, c.identifier);
    EXPECT_EQ(g->PhpVersion, c.phpVersion);
  }
}

TEST(ServiceMetadata, PrimaryGroupIsTheBusiestActiveOne) {
  auto fpm = PhpProcessGroup::create("fpm-fcgi", "8.2.1", "php-fpm: pool www");
  auto cli = PhpProcessGroup::create("cli", "8.2.1", "");
  auto old = PhpProcessGroup::create("fpm-fcgi", "7.4.3", "php-fpm: pool www");
  ServiceMetadata meta = ServiceMetadata::create("shop");
  EXPECT_FALSE(meta.getPrimaryProcessGroup(kNow)) << "no groups";
  meta.recordPhpProcessGroupUsage(nullptr, kNow);
  EXPECT_TRUE(meta.PhpProcessGroups.empty()) << "a request without group counts for none";

  for (int i = 0; i < 6; ++i) meta.recordPhpProcessGroupUsage(old, kNow - 2h);
  EXPECT_FALSE(meta.getPrimaryProcessGroup(kNow)) << "no traced request within the hour";
  for (int i = 0; i < 5; ++i) {
    meta.recordPhpProcessGroupUsage(fpm, kNow - 10min);
    meta.recordPhpProcessGroupUsage(cli, kNow - 10min);
  }
  auto primary = meta.getPrimaryProcessGroup(kNow);
  ASSERT_TRUE(primary);
  EXPECT_TRUE(primary == fpm || primary == cli) << "equal counts: either one";
  meta.recordPhpProcessGroupUsage(cli, kNow);
  EXPECT_EQ(meta.getPrimaryProcessGroup(kNow), cli);
  EXPECT_EQ(meta.PhpProcessGroups.at("cli_8.2_")->Requests, 6u);

  // Active means recorded later than an hour ago.
  EXPECT_EQ(meta.getPrimaryProcessGroup(kNow + 50min), cli);
  EXPECT_EQ(meta.getPrimaryProcessGroup(kNow - 10min + 1h), cli) << "cli's last request is newer";
  EXPECT_FALSE(meta.getPrimaryProcessGroup(kNow + 1h));
  EXPECT_EQ(getActiveProcessGroups(meta.PhpProcessGroups, kNow + 1h - 1s).size(), 1u);
}

TEST(ServiceMetadata, RuntimeDescriptionsJoinTheirGroups) {
  ServiceMetadata meta = ServiceMetadata::create("shop");
  auto traced = PhpProcessGroup::create("fpm-fcgi", "8.2.12", "php-fpm: pool www");
  for (int i = 0; i < 3; ++i) meta.recordPhpProcessGroupUsage(traced, kNow);

  // The extension's "php" entry with one dot names the traced group: the
  // description is stored with it and the count stays.
  PhpinfoPayload p = description("fpm-fcgi", "php-fpm: pool www", "8.2");
  p.ApiKey = "secret-key";
  p.Service = "shop";
  EXPECT_FALSE(meta.updatePhpInfo(p)) << "a known group";
  const auto& info = *meta.PhpProcessGroups.at("fpm-fcgi_8.2_www");
  EXPECT_EQ(info.Requests, 3u);
  EXPECT_EQ(info.ProcessGroup, traced) << "the group record made from the trace stays";
  EXPECT_EQ(info.PhpInfo.Service, "shop");
  EXPECT_EQ(info.PhpInfo.ApiKey, "") << "the stored copy has no API key";
  EXPECT_EQ(p.ApiKey, "secret-key");
  EXPECT_NE(json(info).find(R"("api_key":"")"), std::string::npos);

  // With the full version the description names a group of its own, which
  // has no traced request and so is never primary.
  EXPECT_TRUE(meta.updatePhpInfo(description("fpm-fcgi", "php-fpm: pool www", "8.2.12")));
  const auto& added = *meta.PhpProcessGroups.at("fpm-fcgi_8.2.12_www");
  EXPECT_EQ(added.Requests, 0u);
  EXPECT_FALSE(added.LastRequestRecordedAt);
  EXPECT_EQ(meta.getPrimaryProcessGroup(kNow), traced);
  EXPECT_FALSE(meta.updatePhpInfo(description("fpm-fcgi", "php-fpm: pool www", "8.2.12"))) << "known now";
}

TEST(ServiceMetadata, GroupJsonWithoutDescription) {
  PhpProcessGroupInfo info;
  info.ProcessGroup = PhpProcessGroup::create("cli", "8.1.2", "");
  info.Requests = 4294967295u;
  std::string out = json(info);
  EXPECT_TRUE(out.starts_with(
      R"({"process_group":{"identifier":"cli_8.1_","php_version":"8.1","name":"","type":2},"phpinfo":{"service":"","api_key":"")"))
      << out;
  EXPECT_NE(out.find(R"("extensions":null,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("sample_rate":0})"), std::string::npos) << "an empty description: " << out;
  EXPECT_TRUE(out.ends_with(R"("is_web_request":false,"request_type":""},"requests":4294967295})")) << out;
}

}  // namespace
}  // namespace gl
