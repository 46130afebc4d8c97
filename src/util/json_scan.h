// Finds where the first JSON value of a byte stream ends, whatever the read
// splits are. It tracks string and escape state and nesting depth only; the
// value is parsed properly once it is complete. A top-level scalar ends at
// the first byte that cannot continue it (or at end of input).
//
// Inside a container it classifies 64 bytes at a time (quotes, backslashes,
// brackets as bit masks, strings by prefix XOR) where the processor has
// SSE2, and falls back to one byte at a time for the rest of a chunk and
// for blocks it cannot classify alone; both ways give the same result for
// any input (the fuzz target compares them).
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
  // its end is seen; kIncomplete while it is incomplete. After a result other than
  // kIncomplete, further calls return the same result.
  size_t feed(std::string_view chunk);

  // The same scan one byte at a time (the reference for the block scan).
  size_t feedBytewise(std::string_view chunk);

  // At end of input: the length of a complete top-level scalar, else kIncomplete.
  size_t finish();

  // True once the stream cannot hold a JSON value (a bad first byte, or a
  // closing bracket that closes nothing).
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State : uint8_t { kLeading, kContainer, kString, kScalar, kDone, kFailed };
  size_t scan(std::string_view chunk, bool blocks);
  // Consumes whole 64-byte blocks of a container from `i`; returns the new
  // position, or sets the end when the value closes inside a block.
  size_t scanBlocks(const char* data, size_t i, size_t n);
  State state_ = State::kLeading;
  bool inString_ = false;
  bool escape_ = false;
  uint32_t depth_ = 0;
  size_t offset_ = 0;  // bytes consumed before the current chunk
  size_t end_ = kIncomplete;
};

}  // namespace gl::json
