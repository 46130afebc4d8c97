// A glob matcher in which only "*" is special: it stands for any run of
// characters, the empty run included; every other byte stands for itself.
// Tracepoint rules match annotation values with it.
//
//   globMatch("*/checkout/*", "/shop/checkout/step1")  -> true
//   globMatch("*", "")                                  -> true
//   globMatch("", "x")                                  -> false
#pragma once

#include <string_view>

namespace gl {

// True when `value` matches `pattern` as a whole. Runs in
// O(|pattern| * |value|) at worst, whatever the pattern: a run of "*" never
// makes it backtrack exponentially.
bool globMatch(std::string_view pattern, std::string_view value);

}  // namespace gl
