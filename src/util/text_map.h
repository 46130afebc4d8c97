// Maps keyed by text that are looked up with a std::string_view, so a
// lookup never builds a temporary std::string: TextMap (ordered, for records
// written as JSON with sorted keys) and TextHashMap (hashed, for lookups on
// the hot path).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gl {

template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

// Hash for lookups by std::string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextHashMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace gl
