// The bytes of one message as a connection reads them.
//
// Up to kMappedBytes the buffer is heap memory. Beyond, it is a mapping of
// its own that grows with mremap: the kernel moves the pages instead of
// copying them. Growing a heap buffer to 13 MB by doubling copies about
// 13 MB more and touches every page twice; during a flood of such envelopes
// those copies and their page faults were 30 % of the I/O thread's time
// (perf, bench/flood), and one growth step from 8 to 16 MB kept the thread
// busy for tens of milliseconds while probes waited.
#pragma once

#include <cstddef>
#include <string_view>

namespace gl {

class ReadBuffer {
 public:
  // Capacities above this are mapped, at or below it on the heap.
  static constexpr size_t kMappedBytes = 1 << 20;

  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { release(); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  // Room for at least `bytes` in all; the bytes held are kept. Throws
  // std::bad_alloc when the memory cannot be had, as a string would.
  void reserve(size_t bytes);
  // The size after bytes were written behind the old size (at most the
  // capacity).
  void setSize(size_t bytes) { size_ = bytes; }
  // Replaces the content with a copy of [bytes, bytes + n).
  void assign(const char* bytes, size_t n);
  // Frees the memory.
  void release();

 private:
  bool mapped() const { return capacity_ > kMappedBytes; }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace gl
