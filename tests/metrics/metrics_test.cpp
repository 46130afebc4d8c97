// The metrics export and its client, against a UDP socket of the test.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "app/application.h"
#include "base/debug_info.h"
#include "trace/measurement.h"
#include "util/text.h"

namespace gl {
namespace {

using namespace std::chrono_literals;

TEST(StatsdAddress, FormsAndErrors) {
  struct Case {
    std::string_view text;
    std::optional<std::string> host;  // nullopt: an error
    uint16_t port = 0;
    std::string path = "";
  };
  const Case cases[] = {
      {"127.0.0.1:8125", "127.0.0.1", 8125},
      {"statsd.local", "statsd.local", 8125},
      {":9125", "127.0.0.1", 9125},
      {"[::1]:9125", "::1", 9125},
      {"[::1]", "::1", 8125},
      {"unix:///var/run/dsd.socket", "", 0, "/var/run/dsd.socket"},
      {"unixgram:///tmp/x", "", 0, "/tmp/x"},
      {"", std::nullopt},
      {"host:", std::nullopt},
      {"host:abc", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99999999999999999999", std::nullopt},
      {"not a valid::addr", std::nullopt},
      {"::1", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"unix://", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseStatsdAddress(c.text);
    ASSERT_EQ(got.has_value(), c.host.has_value()) << c.text;
    if (!got) {
      EXPECT_TRUE(got.error().Message.starts_with("statsd address ")) << got.error().Message;
      continue;
    }
    EXPECT_EQ(got->UnixSocket, !c.path.empty()) << c.text;
    EXPECT_EQ(got->Path, c.path) << c.text;
    if (c.path.empty()) {
      EXPECT_EQ(got->Host, *c.host) << c.text;
      EXPECT_EQ(got->Port, c.port) << c.text;
    }
  }
}

TEST(StatsdAddress, ContainerIdFromCgroup) {
  const std::string id(64, 'a');
  EXPECT_EQ(containerIdFromCgroup("0::/system.slice/docker-" + id + ".scope\n"), id);
  EXPECT_EQ(containerIdFromCgroup("12:memory:/kubepods/besteffort/pod1234/" + id + "\n1:cpu:/\n"), id);
  EXPECT_EQ(containerIdFromCgroup("0::/user.slice/user-1000.slice\n"), "");
  EXPECT_EQ(containerIdFromCgroup("0::/" + id + "b\n"), "") << "65 digits are no id";
  EXPECT_EQ(containerIdFromCgroup(""), "");
}

TEST(ExportedServiceName, OnlyTheFirstColonIsReplaced) {
  EXPECT_EQ(exportedServiceName("a:b:c"), "a_b:c");
  EXPECT_EQ(exportedServiceName("shop:cli"), "shop_cli");
  EXPECT_EQ(exportedServiceName("web"), "web");
}

// A UDP socket on a free loopback port that collects the lines it gets.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Lines received until `done` holds for them or a generous limit passes.
  template <class Done>
  std::vector<std::string> collect(Done done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; !done(lines_) && std::chrono::steady_clock::now() < end;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0)
        for (auto& line : text::split(std::string_view(buf, static_cast<size_t>(n)), "\n")) lines_.push_back(line);
    }
    return lines_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> lines_;
};

// "name:value|type|#tags" summed over lines with the same name, type and tags.
std::map<std::string, int64_t> sums(const std::vector<std::string>& lines) {
  std::map<std::string, int64_t> out;
  for (const auto& line : lines) {
    size_t colon = line.find(':'), bar = line.find('|');
    if (colon == std::string::npos || bar == std::string::npos || bar < colon) {
      out["<malformed> " + line] += 1;
      continue;
    }
    out[line.substr(0, colon) + line.substr(bar)] += std::stoll(line.substr(colon + 1, bar - colon - 1));
  }
  return out;
}

Measurement measurement(std::string service, int64_t wallTime, bool error) {
  Measurement m;
  m.Service = std::move(service);
  m.WallTime = wallTime;
  m.Error = error;
  return m;
}

StatsdClientOptions fastOptions() {
  StatsdClientOptions o;
  o.FlushInterval = 10ms;
  o.AggregationInterval = 50ms;
  o.TelemetryInterval = 100ms;
  return o;
}

// The export does not look at the application.
const Application& noApplication() {
  static const Application app;
  return app;
}

TEST(DogStatsdMetrics, NamesTagsAndTypesOnTheWire) {
  UdpSink sink;
  setenv("DD_ENTITY_ID", "pod-7", 1);
  auto client = StatsdClient::create(sink.address(), fastOptions());
  unsetenv("DD_ENTITY_ID");
  ASSERT_TRUE(client) << client.error().Message;
  DogStatsdMetrics metrics(std::move(*client));
  metrics.record(measurement("web", 15, true), noApplication());
  metrics.record(measurement("web", 20, false), noApplication());
  metrics.record(measurement("a:b:c", 7, false), noApplication());
  metrics.record(measurement("api.example.com [external]", 9, true), noApplication());
  const std::string web = "|#gloamery-service:web,dd.internal.entity_id:pod-7";
  auto lines = sink.collect([&](const std::vector<std::string>& got) {
    auto s = sums(got);
    return s["gloamery.requests|c" + web] == 2 && s.count("gloamery.requests|c|#gloamery-service:a_b:c,dd.internal.entity_id:pod-7") &&
           s.count("gloamery.statsd.client.metrics|c|#client:gloameryd,client_transport:udp,dd.internal.entity_id:pod-7");
  });
  auto s = sums(lines);
  EXPECT_EQ(s["gloamery.response|ms" + web], 35) << "timings are sent one by one";
  EXPECT_EQ(s["gloamery.requests|c" + web], 2);
  EXPECT_EQ(s["gloamery.errors|c" + web], 1);
  EXPECT_EQ(s["gloamery.response|ms|#gloamery-service:a_b:c,dd.internal.entity_id:pod-7"], 7);
  for (const auto& [key, value] : s) {
    EXPECT_EQ(key.find("external"), std::string::npos) << key;
    EXPECT_EQ(key.find("<malformed>"), std::string::npos) << key;
  }
  EXPECT_TRUE(s.count("gloamery.statsd.client.queued|g|#client:gloameryd,client_transport:udp,dd.internal.entity_id:pod-7"));
}

TEST(StatsdMetrics, PlainNamesAndNothingThatCouldAddALine) {
  UdpSink sink;
  StatsdClientOptions options = fastOptions();
  options.Telemetry = false;
  options.OriginDetection = false;
  auto client = StatsdClient::create(sink.address(), options);
  ASSERT_TRUE(client);
  StatsdMetrics metrics(std::move(*client));
  metrics.record(measurement("web", 15, true), noApplication());
  metrics.record(measurement("evil\ngloamery.requests.web:1000|c", 1, false), noApplication());
  auto lines = sink.collect([](const std::vector<std::string>& got) { return got.size() >= 5; });
  std::this_thread::sleep_for(100ms);
  lines = sink.collect([](const std::vector<std::string>&) { return true; });
  auto s = sums(lines);
  EXPECT_EQ(s["gloamery.response.web|ms"], 15);
  EXPECT_EQ(s["gloamery.requests.web|c"], 1) << "the injected line must not count";
  EXPECT_EQ(s["gloamery.errors.web|c"], 1);
  EXPECT_EQ(s["gloamery.requests.evil_gloamery.requests.web_1000_c|c"], 1);
  EXPECT_EQ(lines.size(), 5u);
}

TEST(StatsdClient, AFullQueueDropsAndCountsInsteadOfWaiting) {
  UdpSink sink;
  StatsdClientOptions options;
  options.FlushInterval = 1h;  // the client thread takes nothing until it stops
  options.MaxQueuedValues = 2;
  options.Telemetry = false;
  options.OriginDetection = false;
  const uint32_t before = load(debugInfo.MetricsQueueFull);
  {
    auto client = StatsdClient::create(sink.address(), options);
    ASSERT_TRUE(client);
    for (int i = 0; i < 5; ++i) (*client)->timing("t", "", i);
    EXPECT_EQ(load(debugInfo.MetricsQueueFull), before + 3);
  }  // stopping flushes what was queued
  EXPECT_EQ(sink.collect([](const std::vector<std::string>& got) { return got.size() >= 2; }),
            (std::vector<std::string>{"t:0|ms", "t:1|ms"}));
}

TEST(CreateMetrics, ChoosesByOptionsAndFailsOnABadAddress) {
  UdpSink sink;
  auto none = createMetrics("", "");
  ASSERT_TRUE(none);
  EXPECT_NE(dynamic_cast<NullMetrics*>(none->get()), nullptr);
  auto both = createMetrics(sink.address(), sink.address());
  ASSERT_TRUE(both);
  EXPECT_NE(dynamic_cast<StatsdMetrics*>(both->get()), nullptr) << "statsd wins";
  auto dog = createMetrics("", sink.address());
  ASSERT_TRUE(dog);
  EXPECT_NE(dynamic_cast<DogStatsdMetrics*>(dog->get()), nullptr);
  for (const char* bad : {"not a valid::addr", "no-such-host.invalid:8125"}) {
    auto failed = createMetrics(bad, "");
    ASSERT_FALSE(failed) << bad;
    EXPECT_FALSE(failed.error().Message.empty());
  }
}

}  // namespace
}  // namespace gl
