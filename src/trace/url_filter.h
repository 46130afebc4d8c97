// Filters for URL parts before they leave the host.
//
// filteredPath drops the query of a path and replaces every path segment
// that holds an e-mail address ("@" or its escape "%40" after at least one
// character) by "/{email}": "/users/a%40b/edit?x=1" becomes
// "/users/{email}/edit". A segment counts whatever else is escaped in it
// ("/u/john%2Bdoe%40example.com"), so a partly encoded address is found too.
//
// filteredQuery decodes a query string, drops the configured and the
// daemon's own parameters, masks the values of parameters that usually hold
// credentials or personal data, and encodes the rest again in name order:
// "b=2&password=x&a=1" becomes "a=1&b=2&password=...". Masked, in any letter
// case: a fixed list of names ("code", "email", "client_id", ...), the names
// "key", "sig", "pwd" and "pass", and every name that contains "token",
// "secret", "passw", "auth", "session" or "signature". A query that cannot
// be read safely (a ";" or a malformed escape) becomes empty.
//
// isPrivateHost tells whether an outgoing call went to the host itself or a
// private network, where path and query may be kept.
#pragma once

#include <string>
#include <string_view>

#include "appconfig/app_config.h"
#include "util/url.h"

namespace gl {

std::string filteredPath(std::string_view path);

// Uses the configuration's "filtered_variables" (names with mode 1 are
// removed).
std::string filteredQuery(std::string_view query, const ApplicationConfig& config);

// The host as written, port included, begins with "127.", "192.168." or
// "10.", or ends with ".local" or ".consul".
bool isPrivateHost(const Url& url);

}  // namespace gl
