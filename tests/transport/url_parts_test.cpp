#include "transport/url_parts.h"

#include <gtest/gtest.h>

#include "transport/http_sender.h"

namespace gl {
namespace {

TEST(MaskProxyPassword, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
      {"http://user:se@cr/et@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://:secret@proxy", "http://:xxxxx@proxy"},
      {"http://us%20er:p%40ss@proxy", "http://us%20er:xxxxx@proxy"},
      {"not a url:secret@", "not a url:xxxxx@"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(maskProxyPassword(in), want) << in;
}

TEST(ParseProxy, SplitsCredentialsFromTheAddress) {
  struct Case {
    const char* in;
    bool ok;
    const char* url;
    bool hasUser;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://proxy.local:3128", true, "http://proxy.local:3128", false, "", ""},
      {"http://alice:s%3Ac%40ret@proxy.local:3128/", true, "http://proxy.local:3128", true, "alice", "s:c@ret"},
      {"http://alice@proxy.local:3128", true, "http://proxy.local:3128", true, "alice", ""},
      {"proxy.local:3128", true, "http://proxy.local:3128", false, "", ""},
      {"socks5://10.0.0.1:1080", true, "socks5://10.0.0.1:1080", false, "", ""},
      {"ftp://proxy.local", false, "", false, "", ""},
      {"http://", false, "", false, "", ""},
      {"http://bad host:1", false, "", false, "", ""},
      {"http://[::1]:3128", true, "http://[::1]:3128", false, "", ""},
      {"HTTP://Proxy.local:", true, "http://Proxy.local", false, "", ""},
      {"http://u:p%zz@proxy", false, "", false, "", ""},
      {"http://proxy:x1", false, "", false, "", ""},
      {"http://pro%41xy", false, "", false, "", ""},
      {"http://[v6]:1", false, "", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = parseProxy(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(got->Url, c.url) << c.in;
    EXPECT_EQ(got->HasUser, c.hasUser) << c.in;
    EXPECT_EQ(got->User, c.user) << c.in;
    EXPECT_EQ(got->Password, c.password) << c.in;
  }
}

TEST(IsGloameryProxySetup, Table) {
  struct Case {
    const char* addr;
    bool proxyMode;
  };
  const Case cases[] = {
      {"https://ingest.gloamery.io", false},
      {"https://ingest.gloamery.io:443", false},
      {"https://ingest.gloamery.io:8137", true},
      {"https://ingest.gloamery.eu", false},
      {"https://proxy.local", true},           // shorter than 16
      {"https://127.0.0.1:8137", true},
      {"https://collector.example.com", true},  // long enough, other host family
      {"https://ingest.gloamer:1234", true},    // 16 with the port, no prefix
      {"https://[::1]:8137/", true},
  };
  for (const auto& c : cases) {
    auto hp = parseBackendHost(c.addr);
    ASSERT_TRUE(hp) << c.addr;
    EXPECT_EQ(isGloameryProxySetup(hp->HostWithPort, hp->Port), c.proxyMode) << c.addr;
  }
}

TEST(ParseBackendHost, HostAndPortAsWritten) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://ingest.gloamery.io", "ingest.gloamery.io", ""},
      {"https://ingest.gloamery.io:443/x?y", "ingest.gloamery.io:443", "443"},
      {"https://user:pw@[::1]:8137/", "[::1]:8137", "8137"},
      {"http://h:/", "h", ""},
  };
  for (auto [in, host, port] : cases) {
    auto hp = parseBackendHost(in);
    ASSERT_TRUE(hp) << in;
    EXPECT_EQ(hp->HostWithPort, host) << in;
    EXPECT_EQ(hp->Port, port) << in;
  }
  for (const char* bad : {"https://", "/path/only", "https://bad host/", "https://h:8a/"}) {
    EXPECT_FALSE(parseBackendHost(bad)) << bad;
  }
}

}  // namespace
}  // namespace gl
