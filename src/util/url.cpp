// parseUrl takes the text apart from the outside in: fragment, scheme,
// query, then authority (user information, host, port) and path. Each part
// stays a copy of the input's bytes; only the scheme is lower-cased.
#include "util/url.h"

namespace gl {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offset of the first "%" without two hexadecimal digits after it, or
// npos.
size_t badEscape(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return i;
  }
  return std::string_view::npos;
}

Status checkEscapes(std::string_view s) {
  size_t at = badEscape(s);
  if (at == std::string_view::npos) return {};
  return fail("invalid URL escape \"" + std::string(s.substr(at, 3)) + "\"");
}

// Empty, or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Status parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) {
      return fail("invalid port \"" + std::string(host.substr(close + 1)) + "\" after host");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return fail("invalid port \"" + std::string(host.substr(colon)) + "\" after host");
    }
  }
  return checkEscapes(host);
}

// "host" and "port" of "host:port" when the text after the last colon is a
// port; brackets around the host removed.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view host) {
  std::string_view port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string_view Url::hostname() const { return splitHostPort(Host).first; }

std::string_view Url::port() const { return splitHostPort(Host).second; }

Result<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("invalid control character in URL");
  }
  Url u;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    u.Fragment = text.substr(hash + 1);
    if (auto ok = checkEscapes(u.Fragment); !ok) return Unexpected<Error>(ok.error());
    text = text.substr(0, hash);
  }

  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.Scheme = text.substr(0, i);
      for (char& s : u.Scheme) s = static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = text.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = rest;
      return u;
    }
    // "a:b/c" would read as scheme "a" elsewhere; as a path it is ambiguous.
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The user information ends at the last "@": a password may hold one.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.UserInfo = authority.substr(0, at);
      u.HasUserInfo = true;
      if (auto ok = checkEscapes(u.UserInfo); !ok) return Unexpected<Error>(ok.error());
      authority = authority.substr(at + 1);
    }
    if (auto ok = parseHost(authority); !ok) return Unexpected<Error>(ok.error());
    u.Host = authority;
  }

  if (auto ok = checkEscapes(rest); !ok) return Unexpected<Error>(ok.error());
  u.Path = rest;
  return u;
}

Result<std::string> percentDecode(std::string_view text, bool plusAsBlank) {
  if (auto ok = checkEscapes(text); !ok) return Unexpected<Error>(ok.error());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusAsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Result<QueryParameters> parseQuery(std::string_view query) {
  QueryParameters out;
  size_t from = 0;
  while (from <= query.size()) {
    size_t amp = query.find('&', from);
    std::string_view piece = query.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
    from = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) return fail("invalid semicolon separator in query");
    size_t eq = piece.find('=');
    auto name = percentDecode(piece.substr(0, eq), true);
    if (!name) return Unexpected<Error>(name.error());
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!value) return Unexpected<Error>(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace gl
