// Request header framing: canonical names, the checks that keep a caller's
// header from splitting the request, and the fixed order in which the
// sender writes them ("User-Agent", the caller's, "Gloamery-Request-Delay").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "transport/http_sender.h"
#include "util/error.h"

namespace gl {

// One header as it goes on the wire, in canonical form.
struct HeaderField {
  std::string Name;
  std::string Value;
};

// The headers of one attempt, in sending order; a later value under the
// same name replaces the earlier one. A caller's "User-Agent" replaces the
// default; a caller's "Gloamery-Request-Delay" is replaced by `delaySeconds`.
// Fails (the request cannot be built) when a name is not an HTTP token or a
// value holds a line break or another control character.
Result<std::vector<HeaderField>> frameHeaders(std::string_view userAgent, const HttpHeaders& caller,
                                              double delaySeconds);

}  // namespace gl
