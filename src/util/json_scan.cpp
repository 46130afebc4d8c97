// The value-end scanner: a byte-at-a-time state machine for scalars, the
// edges of containers and the rest of a chunk, and a 64-byte block path
// (SSE2 masks of quotes, backslashes and brackets) for the inside of
// containers. The block path only skips what it can classify alone and
// leaves the rest to the byte path, so both give the same end.

#include "util/json_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gl::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool continuesScalar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '-' || c == '+' || c == '.';
}

}  // namespace

size_t ValueEndScanner::feed(std::string_view chunk) { return scan(chunk, true); }

size_t ValueEndScanner::feedBytewise(std::string_view chunk) { return scan(chunk, false); }

#if defined(__SSE2__)
namespace {

// The bits of the 64 bytes at p that equal c (after or-ing `fold` into each
// byte, which folds '[' onto '{' and ']' onto '}').
inline uint64_t equalMask(const char* p, char c, char fold) {
  const __m128i want = _mm_set1_epi8(c), f = _mm_set1_epi8(fold);
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), f);
    m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)))) << (16 * k);
  }
  return m;
}

// Set bits; without -mpopcnt __builtin_popcountll is a library call, which
// showed in profiles of the I/O thread.
inline uint32_t bitCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

// Bit i set when an odd number of bits at or below i are set.
inline uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace

// Per block: escaped bytes from the runs of backslashes (odd runs escape the
// next byte, carried across blocks), unescaped quotes, the bytes inside
// strings by prefix XOR, then the brackets outside strings. Depth changes by
// counting unless the block has as many closing brackets as the depth, when
// the brackets are walked in order to find where it reaches zero. A
// backslash outside a string (invalid JSON, which the byte scan ignores)
// sends the block to the byte scan, as the masks assumed it escapes.
// Gain: a 35 KB trace envelope scans in 9.0 us instead of 35.5 us, a 1 KB
// one in 0.25 us instead of 0.63 us (bench/intake, BM_ValueEnd_*).
size_t ValueEndScanner::scanBlocks(const char* data, size_t i, size_t n) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  while (i + 64 <= n) {
    const char* p = data + i;
    uint64_t backslash = equalMask(p, '\\', 0);
    uint64_t quote = equalMask(p, '"', 0);
    uint64_t open = equalMask(p, '{', 0x20);
    uint64_t close = equalMask(p, '}', 0x20);

    uint64_t carried = escape_ ? 1 : 0;
    backslash &= ~carried;
    uint64_t followsEscape = (backslash << 1) | carried;
    uint64_t oddStarts = backslash & ~kEven & ~followsEscape;
    uint64_t evenStarted;
    bool carryOut = __builtin_add_overflow(oddStarts, backslash, &evenStarted);
    uint64_t escaped = (kEven ^ (evenStarted << 1)) & followsEscape;

    uint64_t inString = prefixXor(quote & ~escaped) ^ (inString_ ? ~0ULL : 0);
    if (backslash & ~inString) return i;  // a backslash outside a string: byte scan
    open &= ~inString;
    close &= ~inString;
    uint32_t closes = bitCount(close);
    if (closes < depth_) {
      depth_ += bitCount(open) - closes;
    } else {
      for (uint64_t s = open | close; s; s &= s - 1) {
        int bit = __builtin_ctzll(s);
        if (open >> bit & 1) {
          ++depth_;
        } else if (--depth_ == 0) {
          state_ = State::kDone;
          end_ = offset_ + i + static_cast<size_t>(bit) + 1;
          return n;
        }
      }
    }
    inString_ = inString >> 63;
    escape_ = carryOut;
    i += 64;
  }
  return i;
}
#else
size_t ValueEndScanner::scanBlocks(const char*, size_t i, size_t) { return i; }
#endif

size_t ValueEndScanner::scan(std::string_view chunk, bool blocks) {
  if (state_ == State::kDone) return end_;
  if (state_ == State::kFailed) return kIncomplete;
  const size_t n = chunk.size();
  size_t i = 0;
  size_t bytewiseUntil = 0;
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
          end_ = offset_ + i + 1;
          return end_;
        }
        ++i;
        break;
      case State::kScalar:
        if (!continuesScalar(c)) {
          state_ = State::kDone;
          end_ = offset_ + i;
          return end_;
        }
        ++i;
        break;
      case State::kContainer:
        if (blocks && i >= bytewiseUntil && i + 64 <= n) {
          size_t next = scanBlocks(chunk.data(), i, n);
          if (state_ == State::kDone) return end_;
          if (next != i) {
            i = next;
            break;
          }
          // This block needs the byte scan; blocks again after it.
          bytewiseUntil = i + 64;
        }
        if (inString_) {
          // Skip quickly to the next quote or backslash.
          if (escape_) {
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
  offset_ += n;
  return kIncomplete;
}

size_t ValueEndScanner::finish() {
  if (state_ == State::kScalar) {
    state_ = State::kDone;
    end_ = offset_;
  }
  return state_ == State::kDone ? end_ : kIncomplete;
}

}  // namespace gl::json
