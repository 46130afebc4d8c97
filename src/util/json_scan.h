// Finds where the first JSON value of a byte stream ends, whatever the read
// splits are. It tracks string and escape state and nesting depth only; the
// value is parsed properly once it is complete. A top-level scalar ends at
// the first byte that cannot continue it (or at end of input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gl::json {

class ValueEndScanner {
 public:
  static constexpr size_t kIncomplete = static_cast<size_t>(-1);

  // Scans the next chunk of the stream. Returns the total number of bytes,
  // counted from the start of the stream, that make up the first value once
  // its end is seen; npos while it is incomplete. After a result other than
  // npos, further calls return the same result.
  size_t feed(std::string_view chunk);

  // At end of input: the length of a complete top-level scalar, else npos.
  size_t finish();

  // True once the stream cannot hold a JSON value (a bad first byte, or a
  // closing bracket that closes nothing).
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State : uint8_t { kLeading, kContainer, kString, kScalar, kDone, kFailed };
  State state_ = State::kLeading;
  bool inString_ = false;
  bool escape_ = false;
  uint32_t depth_ = 0;
  size_t offset_ = 0;  // bytes consumed before the current chunk
  size_t end_ = kIncomplete;
};

}  // namespace gl::json
