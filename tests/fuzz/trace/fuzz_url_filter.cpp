// The URL filters on texts of any shape: no fault; a filtered path has no
// query and no segment left that holds an e-mail address; a filtered query
// carries no masked value, is empty or well formed, and filtering it again
// changes nothing.
#include <re2/re2.h>

#include <string>
#include <string_view>

#include "trace/url_filter.h"
#include "util/text.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const gl::ApplicationConfig& config() {
  static const gl::ApplicationConfig c = [] {
    gl::ApplicationConfig c = gl::ApplicationConfig::defaults();
    c.FilteredVariables = std::make_shared<const gl::IntMap>(gl::IntMap{{"session", 1}, {"shown", 2}});
    return c;
  }();
  return c;
}

bool isMasked(std::string_view name) {
  for (std::string_view m : {"code", "hash", "email", "apikey", "passwd", "secret", "api_key", "password", "client_id",
                             "api_secret", "auth_token", "credentials", "stripetoken", "access_token",
                             "client_secret", "key", "sig", "pwd", "pass"}) {
    if (gl::text::equalFold(name, m)) return true;
  }
  const std::string lower = gl::text::toLower(name);
  for (std::string_view part : {"token", "secret", "passw", "auth", "session", "signature"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string path = gl::filteredPath(input);
  check(path.find('?') == std::string::npos);
  static const RE2 email("/[^/]+(%40|@)");
  check(!RE2::PartialMatch(path, email));

  std::string query = gl::filteredQuery(input, config());
  check(gl::filteredQuery(query, config()) == query);
  auto params = gl::parseQuery(query);
  check(params.has_value());
  for (const auto& [name, value] : *params) {
    check(name != "session" && name != "_gloamery_ref" && name != "_gloamery[hash]" && name != "_gloamery[time]" &&
          name != "_gloamery[user]" && name != "_gloamery[method]");
    if (isMasked(name)) check(value == "...");
  }
  return 0;
}
