// Both parsers use libcurl's URL API, so what is accepted here is exactly
// what the transport will later be able to connect to.
#include "transport/url_parts.h"

#include <curl/curl.h>

#include <memory>

#include "base/vendor.h"
#include "transport/http_sender.h"

namespace gl {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL, or empty when it is absent.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

bool hasPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  CURLUcode rc = curl_url_get(u, part, &text, 0);
  if (text) curl_free(text);
  return rc == CURLUE_OK;
}

}  // namespace

Result<ProxySettings> parseProxy(std::string_view proxy) {
  UrlHandle u(curl_url());
  // A proxy named without a scheme is an HTTP proxy, as libcurl takes it.
  std::string text = proxy.find("://") == std::string_view::npos ? "http://" + std::string(proxy) : std::string(proxy);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail("unparseable proxy address");
  }
  std::string scheme = urlPart(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" &&
      scheme != "socks5h") {
    return fail("unsupported proxy scheme");
  }
  if (urlPart(u.get(), CURLUPART_HOST).empty()) return fail("proxy address without host");

  ProxySettings out;
  out.hasUser = hasPart(u.get(), CURLUPART_USER) || hasPart(u.get(), CURLUPART_PASSWORD);
  out.user = urlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  out.password = urlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PATH, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  out.url = urlPart(u.get(), CURLUPART_URL);
  // The path left behind is "/"; the proxy address needs none.
  if (!out.url.empty() && out.url.back() == '/') out.url.pop_back();
  return out;
}

Result<HostPort> parseBackendHost(std::string_view baseAddr) {
  UrlHandle u(curl_url());
  std::string text(baseAddr);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail("unparseable address");
  }
  HostPort out;
  out.hostWithPort = urlPart(u.get(), CURLUPART_HOST);
  out.port = urlPart(u.get(), CURLUPART_PORT);
  if (!out.port.empty()) out.hostWithPort += ":" + out.port;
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
  constexpr std::string_view prefix = vendor::kIngestHostPrefix;
  static_assert(prefix.size() == 16);
  if (hostWithPort.size() < prefix.size() || !hostWithPort.starts_with(prefix)) return true;
  return port == "8137";
}

}  // namespace gl
