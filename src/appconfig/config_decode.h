// Decoding of the backend's configuration answer (the body of the reply to a
// measurements submission) into a ConfigResponse.
//
// Keys are matched exactly first, else without regard to ASCII case; unknown
// keys are ignored; null leaves a field at zero (a map: absent); a value of
// the wrong kind, a non-integer number for an integer, an integer map key
// that is not a number, a time that is not RFC 3339 text, or anything after
// the answer makes the whole answer invalid. A record decoded here starts
// from all-zero values, not from the built-in defaults.
#pragma once

#include <optional>
#include <string_view>

#include "appconfig/app_config.h"
#include "util/error.h"

namespace gl {

// The decoded answer; nullopt when the answer is the JSON literal null.
Result<std::optional<ConfigResponse>> decodeConfigResponse(std::string_view body);

}  // namespace gl
