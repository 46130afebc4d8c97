// The two addresses the sender parses at start: the proxy (split into an
// address without credentials plus user name and password, so the password
// never travels in a text that might be logged) and the backend address
// (host and port for the proxy-mode decision).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace gl {

struct ProxySettings {
  std::string Url;  // scheme://host[:port], no user information
  bool HasUser = false;
  std::string User;      // percent-decoded
  std::string Password;  // percent-decoded; empty when the URL has none
};

// Parses a proxy address; one without a scheme is an HTTP proxy. Fails for
// a text that is no URL, has no host, or names an unsupported scheme.
Result<ProxySettings> parseProxy(std::string_view proxy);

struct HostPort {
  std::string HostWithPort;  // the host as written, with ":port" if given
  std::string Port;          // empty when the address names none
};

Result<HostPort> parseBackendHost(std::string_view baseAddr);

}  // namespace gl
