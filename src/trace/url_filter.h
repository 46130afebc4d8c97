// Filters for URL parts before they leave the host.
//
// filteredPath drops the query of a path and replaces every path segment
// that holds an e-mail address ("@" or its escape "%40" after at least one
// character) by "/{email}": "/users/a%40b/edit?x=1" becomes
// "/users/{email}/edit". A segment counts whatever else is escaped in it
// ("/u/john%2Bdoe%40example.com"), so a partly encoded address is found too.
#pragma once

#include <string>
#include <string_view>

namespace gl {

std::string filteredPath(std::string_view path);

}  // namespace gl
