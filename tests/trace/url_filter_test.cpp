#include "trace/url_filter.h"

#include <gtest/gtest.h>

#include <string_view>

namespace gl {
namespace {

TEST(FilteredPath, QueryGoesAndAddressSegmentsBecomeAPlaceholder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/users/a%40b/edit?x=1", "/users/{email}/edit"},
      {"/users/jane@example.com", "/users/{email}"},
      {"/a@b/c@d/e", "/{email}/{email}/e"},
      // Partly encoded before the "%40".
      {"/api/users/john%2Bdoe%40example.com", "/api/users/{email}"},
      {"/u/%6Aane%40example.com/orders", "/u/{email}/orders"},
      // Nothing before the "@": no address.
      {"/@handle/posts", "/@handle/posts"},
      {"/cart", "/cart"},
      {"?only=query", ""},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(filteredPath(in), want) << in;
}

TEST(FilteredQuery, DecodesFiltersMasksAndSorts) {
  ApplicationConfig config = ApplicationConfig::defaults();
  config.FilteredVariables = std::make_shared<const IntMap>(IntMap{{"session", 1}, {"shown", 2}});
  const std::pair<std::string, std::string> cases[] = {
      {"b=2&password=hunter2&a=1", "a=1&b=2&password=..."},
      {"_gloamery_ref=abc&page=2", "page=2"},
      {"_gloamery[hash]=1&_gloamery[time]=2&_gloamery[user]=3&_gloamery[method]=4&x=", "x="},
      {"q=%zz", ""},
      {"a=1;b=2", ""},
      {"a=1&b=%4", ""},
      {"", ""},
      {"&&a=1&&", "a=1"},
      {"flag", "flag="},
      {"session=abc&shown=yes", "shown=yes"},
      {"q=hello+world%21&q=%C3%A4", "q=hello+world%21&q=%C3%A4"},
      {"name=a%26b%3Dc", "name=a%26b%3Dc"},
      {"x=-_.~*", "x=-_.~%2A"},
      {"email=a%40b.c&email=d%40e.f", "email=..."},
      {"code=1&hash=2&apikey=3&passwd=4&secret=5&api_key=6&client_id=7&api_secret=8&auth_token=9&credentials=a&"
       "stripeToken=b&access_token=c&client_secret=d&password=e",
       "access_token=...&api_key=...&api_secret=...&apikey=...&auth_token=...&client_id=...&client_secret=...&"
       "code=...&credentials=...&hash=...&passwd=...&password=...&secret=...&stripeToken=..."},
      // The names are masked whatever their letter case.
      {"Password=hunter2&PASSWORD=x&Api_Key=k&STRIPETOKEN=t", "Api_Key=...&PASSWORD=...&Password=...&STRIPETOKEN=..."},
      {"a=%00%FF", "a=%00%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(filteredQuery(in, config), want) << in;
}

// Names that carry credentials under any name: every name that contains
// "token", "secret", "passw", "auth", "session" or "signature", and the
// short names "key", "sig", "pwd" and "pass", in any letter case.
TEST(FilteredQuery, MasksCredentialNamesByTheirParts) {
  ApplicationConfig config = ApplicationConfig::defaults();
  const std::pair<std::string, std::string> cases[] = {
      {"token=abc&page=2", "page=2&token=..."},
      {"reset_token=r&Token=t&X-Amz-Signature=s&SessionId=p&oauth_verifier=o&mySecretValue=m&userPassword=u",
       "SessionId=...&Token=...&X-Amz-Signature=...&mySecretValue=...&oauth_verifier=...&reset_token=...&"
       "userPassword=..."},
      {"key=1&Key=2&sig=3&PWD=4&pass=5", "Key=...&PWD=...&key=...&pass=...&sig=..."},
      // The short names only as a whole name.
      {"monkey=1&design=2&passenger=3&keys=4&pa=5", "design=2&keys=4&monkey=1&pa=5&passenger=3"},
      // "auth" masks "author" too: the safe side.
      {"author=jane&q=x", "author=...&q=x"},
      // Decoded before the names are compared.
      {"access%5Ftoken=a&sess%69on_id=b", "access_token=...&session_id=..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(filteredQuery(in, config), want) << in;
}

TEST(IsPrivateHost, ByTheHostAsWritten) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1/", true},      {"http://192.168.1.2:8080/", true}, {"http://10.0.0.5/", true},
      {"http://svc.local/", true},      {"http://svc.consul/", true},       {"http://svc.local:8080/", false},
      {"http://example.com/", false},   {"http://11.0.0.1/", false},        {"http://172.16.0.1/", false},
      {"http://u@10.0.0.5/", true},     {"/relative", false},
  };
  for (const auto& [in, want] : cases) {
    auto url = parseUrl(in);
    ASSERT_TRUE(url) << in;
    EXPECT_EQ(isPrivateHost(*url), want) << in;
  }
}

}  // namespace
}  // namespace gl
