// Small text helpers used across the daemon.
#pragma once

#include <cstddef>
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

// How much of an outside value (from the socket or the backend) a log line
// shows. A client can send a 16 MiB name; the log must not grow by it.
inline constexpr size_t kLogNameLimit = 256;       // types, names, keys, ids, versions
inline constexpr size_t kLogTextLimit = 4096;      // messages, SQL, URLs, error texts, bodies
inline constexpr size_t kLogPayloadLimit = 65536;  // payload excerpts of development logging

// `value` as a log line shows it: whole when it has at most `limit` bytes;
// else its first `limit` bytes or fewer (never splitting a UTF-8 sequence)
// followed by the mark "...[N more bytes]". The cut is made only when the
// line is written (a log argument costs nothing at a lower verbosity), so
// the value must outlive the call that logs it:
//
//   logMsg(3, "Unknown type '%s'", text::cutForLog(type));
struct LogCut {
  std::string_view Value;
  size_t Limit;
  std::string str() const;
};
inline LogCut cutForLog(std::string_view value, size_t limit = kLogNameLimit) { return {value, limit}; }
// The printf-style hook: %s, %q and %v write the cut value.
void formatValue(std::string& out, const LogCut& cut, bool withNames);

}  // namespace gl::text
