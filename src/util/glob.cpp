// The glob matcher's one function: a greedy match that backtracks only to
// the last "*".
#include "util/glob.h"

namespace gl {

// The classic greedy matcher: on a mismatch, the last "*" seen takes one
// more byte of the value and matching resumes right after it. Only the last
// star needs remembering, because a later star can take over any split an
// earlier one would have tried.
bool globMatch(std::string_view pattern, std::string_view value) {
  size_t p = 0, v = 0;
  size_t star = std::string_view::npos;  // position of the last "*" in pattern
  size_t resume = 0;                     // where in value that star's run ends
  while (v < value.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = v;
    } else if (p < pattern.size() && pattern[p] == value[v]) {
      ++p;
      ++v;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      v = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace gl
