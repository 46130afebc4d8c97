// Strict UTF-8 helpers: what counts as one valid sequence (no overlong forms,
// no surrogates, nothing above U+10FFFF), decoding, and the repair that turns
// every byte outside a valid sequence into U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gl::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length (1-4) of the valid sequence at the start of s, or 0 when the first
// byte does not start one. s must not be empty.
size_t validSequenceLength(std::string_view s);

// Decodes one valid sequence (as measured by validSequenceLength).
char32_t decode(std::string_view seq);

// Writes the UTF-8 form of a code point at p, which has room for four bytes
// (U+FFFD for surrogates and values above U+10FFFF); returns the end.
char* put(char* p, char32_t cp);

// Appends the UTF-8 form of a code point, as put() writes it.
void append(std::string& out, char32_t cp);

// True when s is entirely valid UTF-8.
bool isValid(std::string_view s);

// s with each byte that is not part of a valid sequence replaced by U+FFFD.
std::string repair(std::string_view s);

// A close approximation of "printable": not a control character, not a
// format or line/paragraph separator, not private use or a noncharacter.
bool isPrintable(char32_t cp);

}  // namespace gl::utf8
