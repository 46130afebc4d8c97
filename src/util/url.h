// A lenient URL reader for texts that come from traces: outgoing call
// addresses, request URLs and titles. It splits a text into its parts
// without decoding them:
//
//   scheme://user:password@host:port/path?query#fragment
//
// Relative references parse too ("/cart?x=1": no scheme, no host), and so
// does an opaque form ("mailto:a@b"). A text fails only for a control byte
// (below 0x20, or 0x7F), a malformed percent escape outside the query, a
// scheme that is empty ("://x"), a first path segment with a colon in a
// reference without scheme ("a:b/c"), a bracketed host without its "]", or
// a port that is not digits. Everything else is accepted as it stands:
// blanks, non-ASCII bytes and characters that a strict reader would reject.
// Parts keep the input's bytes; only the scheme is lower-cased. The query
// is kept raw and unchecked: its own reader decides about it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace gl {

struct Url {
  std::string Scheme;    // without ":"; empty for a relative reference
  std::string Opaque;    // what follows "scheme:" when no "/" does
  std::string UserInfo;  // raw, without "@"; see HasUserInfo
  bool HasUserInfo = false;
  std::string Host;      // as written: "[::1]:8080", "example.com:81"
  std::string Path;      // raw (percent escapes as written)
  std::string RawQuery;  // without "?"
  std::string Fragment;  // raw, without "#"

  // The host without port and without the brackets of an IPv6 literal.
  std::string_view hostname() const;
  // The port's digits, or empty when the host names none.
  std::string_view port() const;
};

// Splits `text` into its parts; an error for the texts listed above.
Result<Url> parseUrl(std::string_view text);

// `text` with its percent escapes decoded, and "+" read as a blank when
// `plusAsBlank`; an error for a "%" not followed by two hexadecimal digits.
Result<std::string> percentDecode(std::string_view text, bool plusAsBlank = false);

// The parameters of a query string in the order given: pieces between "&"
// (empty ones skipped), each a name and a value split at the first "=" (no
// "=": an empty value), both percent-decoded with "+" read as a blank. An
// error for a piece with ";" or a malformed escape.
using QueryParameters = std::vector<std::pair<std::string, std::string>>;
Result<QueryParameters> parseQuery(std::string_view query);

}  // namespace gl
