// sqlKeywords: the fixed set of 805 upper-case SQL words. The parser uses it
// to tell keywords from names (which words keep their quotes, which names
// count as columns, which leading words describe a statement of unknown
// kind). Membership is exact and case-sensitive: "select" is not in it.
// The set is laid out at compile time and only read, so any thread may use it.
#pragma once

#include <span>
#include <string_view>

namespace gl::sql {

// True when `word` is one of the 805 words, compared byte for byte.
bool isSqlKeyword(std::string_view word);

// The words, in the order of their definition (for tests and tools).
std::span<const std::string_view> sqlKeywords();

}  // namespace gl::sql
