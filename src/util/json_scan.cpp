// How the end of the first JSON value is found across read chunks: a
// small state machine over strings, escapes and nesting depth.
#include "util/json_scan.h"

namespace gl::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Deliberately loose: it covers the bytes of numbers and of true, false and null but checks no
// grammar, so "1x-" passes as one scalar.
bool continuesScalar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '-' || c == '+' || c == '.';
}

}  // namespace

// State, depth and flags live in members, so a chunk may end anywhere, even between a backslash
// and the byte it escapes.
size_t ValueEndScanner::feed(std::string_view chunk) {
  if (state_ == State::kDone) return end_;
  if (state_ == State::kFailed) return kIncomplete;
  const size_t n = chunk.size();
  size_t i = 0;
  while (i < n) {
    char c = chunk[i];
    switch (state_) {
      case State::kLeading:
        if (isSpace(c)) {
          ++i;
        } else if (c == '{' || c == '[') {
          state_ = State::kContainer;
          depth_ = 1;
          ++i;
        } else if (c == '"') {
          state_ = State::kString;
          ++i;
        } else if (continuesScalar(c)) {
          state_ = State::kScalar;
          ++i;
        } else {
          state_ = State::kFailed;
          return kIncomplete;
        }
        break;
      case State::kString:
        // A top-level string: ends at its closing quote.
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          state_ = State::kDone;
          // `offset_` makes the end count from the stream's start, leading blanks included: ` "a"`
          // gives 4.
          end_ = offset_ + i + 1;
          return end_;
        }
        ++i;
        break;
      case State::kScalar:
        if (!continuesScalar(c)) {
          state_ = State::kDone;
          // The byte at `i` is not part of the scalar, hence no + 1: for `12,` the end is 2.
          end_ = offset_ + i;
          return end_;
        }
        ++i;
        break;
      case State::kContainer:
        if (inString_) {
          // Skip quickly to the next quote or backslash.
          if (escape_) {
            // The escaped byte is skipped unseen, so `\"` does not close the string.
            escape_ = false;
            ++i;
            break;
          }
          while (i < n && chunk[i] != '"' && chunk[i] != '\\') ++i;
          if (i >= n) break;
          if (chunk[i] == '\\') escape_ = true;
          else inString_ = false;
          ++i;
          break;
        }
        if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          // Both bracket kinds share one depth, so `[}` also ends here; brackets in strings never
          // reach this point.
          if (--depth_ == 0) {
            state_ = State::kDone;
            end_ = offset_ + i + 1;
            return end_;
          }
        }
        ++i;
        break;
      case State::kDone:
      case State::kFailed:
        return end_;
    }
  }
  // Reached only when the value is still open. With `{"a"` then `:1}`, the second chunk starts at
  // offset 4 and the end is 4 + 2 + 1 = 7.
  offset_ += n;
  return kIncomplete;
}

// Only a scalar can be ended by the end of input; an open string or container, or blank input,
// stays kIncomplete.
size_t ValueEndScanner::finish() {
  if (state_ == State::kScalar) {
    state_ = State::kDone;
    end_ = offset_;
  }
  return state_ == State::kDone ? end_ : kIncomplete;
}

}  // namespace gl::json
