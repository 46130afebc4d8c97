#include "util/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace gl {
namespace {

TEST(ParseUrl, SplitsEveryPart) {
  struct Case {
    std::string_view text;
    std::string scheme, userInfo, host, hostname, port, path, query, fragment, opaque;
  };
  const Case cases[] = {
      {"https://u:p@example.com:8443/a/b?x=1&y=2#top", "https", "u:p", "example.com:8443", "example.com", "8443",
       "/a/b", "x=1&y=2", "top", ""},
      {"http://10.0.0.5:81/stock/check", "http", "", "10.0.0.5:81", "10.0.0.5", "81", "/stock/check", "", "", ""},
      {"HTTP://Example.COM", "http", "", "Example.COM", "Example.COM", "", "", "", "", ""},
      {"http://[::1]:8080/x", "http", "", "[::1]:8080", "::1", "8080", "/x", "", "", ""},
      {"http://[fe80::1]/", "http", "", "[fe80::1]", "fe80::1", "", "/", "", "", ""},
      {"http://host:/x", "http", "", "host:", "host", "", "/x", "", "", ""},
      // The user information runs to the last "@" of the authority.
      {"http://user:p@ss@host/", "http", "user:p@ss", "host", "host", "", "/", "", "", ""},
      {"redis://:pw@cache:6379", "redis", ":pw", "cache:6379", "cache", "6379", "", "", "", ""},
      // Relative references: no scheme, no host.
      {"/cart?id=1", "", "", "", "", "", "/cart", "id=1", "", ""},
      {"/a?b?c", "", "", "", "", "", "/a", "b?c", "", ""},
      {"cart", "", "", "", "", "", "cart", "", "", ""},
      {"//cdn.example.com/x.js", "", "", "cdn.example.com", "cdn.example.com", "", "/x.js", "", "", ""},
      {"///triple", "", "", "", "", "", "///triple", "", "", ""},
      {"http:///only-path", "http", "", "", "", "", "/only-path", "", "", ""},
      {"", "", "", "", "", "", "", "", "", ""},
      // Lenient: blanks, non-ASCII bytes, odd characters; the query unchecked.
      {"http://h/a b/\xC3\xA4?q=%zz", "http", "", "h", "h", "", "/a b/\xC3\xA4", "q=%zz", "", ""},
      {"http://ex ample.com/", "http", "", "ex ample.com", "ex ample.com", "", "/", "", "", ""},
      {"/users/a%40b/edit", "", "", "", "", "", "/users/a%40b/edit", "", "", ""},
      // Opaque forms.
      {"mailto:a@b.c", "mailto", "", "", "", "", "", "", "", "a@b.c"},
      {"localhost:8080/x", "localhost", "", "", "", "", "", "", "", "8080/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_TRUE(u) << u.error().Message;
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->UserInfo, c.userInfo);
    EXPECT_EQ(u->HasUserInfo, !c.userInfo.empty());
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->Fragment, c.fragment);
    EXPECT_EQ(u->Opaque, c.opaque);
  }
}

TEST(ParseUrl, Failures) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  const Case cases[] = {
      {"/%zz", "invalid URL escape \"%zz\""},
      {"http://h/a%2", "invalid URL escape \"%2\""},
      {"http://h/a%", "invalid URL escape \"%\""},
      {"http://u%zz@h/", "invalid URL escape \"%zz\""},
      {"http://h%g1/", "invalid URL escape \"%g1\""},
      {"/x#%zz", "invalid URL escape \"%zz\""},
      {"http://h/\n", "invalid control character in URL"},
      {std::string_view("/a\0b", 4), "invalid control character in URL"},
      {"/a\x7F", "invalid control character in URL"},
      {"://x", "missing protocol scheme"},
      {"10.0.0.5:81/x", "first path segment in URL cannot contain colon"},
      {"http://[::1/x", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://h:8a/", "invalid port \":8a\" after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message, c.error);
  }
}

TEST(PercentDecode, EscapesAndPlus) {
  EXPECT_EQ(percentDecode("a%40b%2Bc+d").value(), "a@b+c+d");
  EXPECT_EQ(percentDecode("a%40b%2bc+d", true).value(), "a@b+c d");
  EXPECT_EQ(percentDecode("%6Aane").value(), "jane");
  EXPECT_FALSE(percentDecode("%4"));
  EXPECT_FALSE(percentDecode("%x1"));
}

}  // namespace
}  // namespace gl
