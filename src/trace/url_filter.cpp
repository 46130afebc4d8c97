// How URL paths, query strings and hosts are filtered before they leave
// the host.
#include "trace/url_filter.h"

#include <array>
#include <map>
#include <vector>

#include <re2/re2.h>

#include "util/text.h"

namespace gl {

std::string filteredPath(std::string_view path) {
  // A segment: "/", characters other than "/" (escapes included), "@" or
  // "%40", the rest of the segment.
  static const RE2* replaceEmail = new RE2("(/[^/]+(%40|@)[^/]*)");
  std::string out(path.substr(0, path.find('?')));
  RE2::GlobalReplace(&out, *replaceEmail, "/{email}");
  return out;
}

namespace {

// The daemon's own parameters, added by the extension's tracing links.
constexpr std::array<std::string_view, 5> kOwnParameters = {
    "_gloamery_ref", "_gloamery[hash]", "_gloamery[time]", "_gloamery[user]", "_gloamery[method]",
};

// Parameters whose values are masked. Matched without regard to letter
// case: "Password" or "API_KEY" carry the same secrets as the lower-case
// names.
constexpr std::array<std::string_view, 15> kMaskedParameters = {
    "code",      "hash",        "email",       "apikey",       "passwd",
    "secret",    "api_key",     "password",    "client_id",    "api_secret",
    "auth_token", "credentials", "stripeToken", "access_token", "client_secret",
};

// Any name that contains one of these, in any letter case, is masked too:
// password-reset and sign-in tokens, session ids and request signatures in
// a query are credentials whatever the parameter is called ("reset_token",
// "X-Amz-Signature", "session_id", "oauth_verifier"). "auth" also masks
// names such as "author": a value masked too many is the safe side.
constexpr std::array<std::string_view, 6> kMaskedNameParts = {
    "token", "secret", "passw", "auth", "session", "signature",
};

// Short names masked only as a whole name (as parts they are too common:
// "monkey", "design", "passenger"), in any letter case.
constexpr std::array<std::string_view, 4> kMaskedShortNames = {"key", "sig", "pwd", "pass"};

bool isMasked(std::string_view name) {
  for (std::string_view masked : kMaskedParameters) {
    if (text::equalFold(name, masked)) return true;
  }
  for (std::string_view masked : kMaskedShortNames) {
    if (text::equalFold(name, masked)) return true;
  }
  if (name.size() < 4) return false;
  const std::string lower = text::toLower(name);
  for (std::string_view part : kMaskedNameParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string filteredQuery(std::string_view query, const ApplicationConfig& config) {
  auto parsed = parseQuery(query);
  if (!parsed) return "";
  // Names in byte order, each with its values in the order given.
  std::map<std::string, std::vector<std::string>, std::less<>> params;
  for (auto& [name, value] : *parsed) params[std::move(name)].push_back(std::move(value));

  for (const auto& [name, mode] : orEmpty(config.FilteredVariables)) {
    if (mode == 1) params.erase(name);
  }
  for (std::string_view own : kOwnParameters) {
    if (auto it = params.find(own); it != params.end()) params.erase(it);
  }

  std::string out;
  for (auto& [name, values] : params) {
    if (isMasked(name)) values.assign(1, "...");
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      appendEscaped(out, name);
      out += '=';
      appendEscaped(out, value);
    }
  }
  return out;
}

bool isPrivateHost(const Url& url) {
  std::string_view host = url.Host;
  return host.starts_with("127.") || host.starts_with("192.168.") || host.starts_with("10.") ||
         host.ends_with(".local") || host.ends_with(".consul");
}

}  // namespace gl
