// The one-line summary of a profile for debugging, written only in debug
// mode (whatever the verbosity). Words in use: "received", "accepted",
// "summarize", "discarded".
#pragma once

#include <string_view>

namespace gl {

struct Profile;

void debugLogProfile(std::string_view word, const Profile& profile);

}  // namespace gl
