// Both addresses are read with the daemon's one URL parser. It is lenient
// (traces carry all kinds of texts), so the host is checked here as well:
// what is accepted must be an address the transport can connect to.
#include "transport/url_parts.h"

#include "base/vendor.h"
#include "transport/http_sender.h"
#include "util/url.h"

namespace gl {
namespace {

// A host name or address as a connection needs it: not empty, no blank,
// no control byte, none of the characters that end an authority.
bool connectableHost(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == '%') return false;
  }
  return true;
}

// "host" or "[v6]" with ":port" when the URL names a port.
std::string hostWithPort(const Url& u) {
  std::string_view name = u.hostname();
  std::string out = name.find(':') != std::string_view::npos ? "[" + std::string(name) + "]" : std::string(name);
  if (!u.port().empty()) out += ":" + std::string(u.port());
  return out;
}

// A URL with a host that is fit to connect to.
Result<Url> parseConnectable(std::string_view text, std::string_view what) {
  auto u = parseUrl(text);
  if (!u) return fail("unparseable " + std::string(what));
  if (u->Host.empty()) return fail(std::string(what) + " without host");
  std::string_view name = u->hostname();
  if (!connectableHost(name) || (u->Host.starts_with('[') && name.find(':') == std::string_view::npos)) {
    return fail("unparseable " + std::string(what));
  }
  return u;
}

}  // namespace

Result<ProxySettings> parseProxy(std::string_view proxy) {
  // A proxy named without a scheme is an HTTP proxy, as libcurl takes it.
  std::string text = proxy.find("://") == std::string_view::npos ? "http://" + std::string(proxy) : std::string(proxy);
  auto u = parseConnectable(text, "proxy address");
  if (!u) return Unexpected<Error>(u.error());
  const std::string& scheme = u->Scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" &&
      scheme != "socks5h") {
    return fail("unsupported proxy scheme");
  }

  ProxySettings out;
  out.HasUser = u->HasUserInfo;
  if (u->HasUserInfo) {
    std::string_view info = u->UserInfo;
    size_t colon = info.find(':');
    auto user = percentDecode(info.substr(0, colon));
    auto password = percentDecode(colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1));
    if (!user || !password) return fail("unparseable proxy address");
    out.User = std::move(*user);
    out.Password = std::move(*password);
  }
  out.Url = scheme + "://" + hostWithPort(*u);
  return out;
}

Result<HostPort> parseBackendHost(std::string_view baseAddr) {
  auto u = parseConnectable(baseAddr, "address");
  if (!u) return Unexpected<Error>(u.error());
  HostPort out;
  out.HostWithPort = hostWithPort(*u);
  out.Port = std::string(u->port());
  return out;
}

std::string maskProxyPassword(std::string_view proxy) {
  // Works on the raw text, so even an address that does not parse keeps its
  // password out of the log: user information ends at the last '@'.
  size_t start = proxy.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(proxy);
  size_t colon = proxy.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(proxy);
  std::string out(proxy.substr(0, colon + 1));
  out += "xxxxx";
  out += proxy.substr(at);
  return out;
}

bool isGloameryProxySetup(std::string_view hostWithPort, std::string_view port) {
  constexpr std::string_view kPrefix = vendor::kIngestHostPrefix;
  static_assert(kPrefix.size() == 16);
  if (hostWithPort.size() < kPrefix.size() || !hostWithPort.starts_with(kPrefix)) return true;
  return port == "8137";
}

}  // namespace gl
