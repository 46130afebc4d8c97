// Operation (transaction) names from a transaction name or script path.
#pragma once

#include <string>
#include <string_view>

namespace gl {

// Cuts the text at its first "?" unless that is the very first character,
// then removes NUL characters from both ends. Nothing else is trimmed.
std::string cleanOperationName(std::string_view operation);

}  // namespace gl
