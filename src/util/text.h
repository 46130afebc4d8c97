// Small text helpers used across the daemon.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gl::text {

inline bool startsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool endsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }
inline bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

// Leading and trailing ASCII whitespace removed.
std::string_view trimSpace(std::string_view s);
// Leading and trailing characters of `set` removed.
std::string_view trim(std::string_view s, std::string_view set);

std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// s with its first `n` occurrences of `from` replaced (n < 0: all).
std::string replace(std::string_view s, std::string_view from, std::string_view to, int n = -1);

}  // namespace gl::text
