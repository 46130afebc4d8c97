// How a table or value computed at compile time rejects bad input: the
// builder calls stopBuild(), which is not constexpr, so a constant
// evaluation that reaches it fails and the compiler's message names the
// call and its reason. Nothing is thrown, and a build that compiles never
// reaches the call.
#pragma once

namespace gl {

// Not constexpr on purpose: reaching it during constant evaluation stops
// the build with `reason` in the compiler's message.
inline void stopBuild(const char* /*reason*/) {}

}  // namespace gl
