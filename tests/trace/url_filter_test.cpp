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

}  // namespace
}  // namespace gl
