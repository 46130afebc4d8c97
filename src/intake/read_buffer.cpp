/*
 * Grows, refills and frees one block whose capacity alone tells whether realloc or mmap supplied
 * it. Growth updates pointer and capacity only after the allocation succeeded, so a throw leaves
 * the old block owned and intact. Capacity shrinks only through a release or a move.
 */
#include "intake/read_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace gl {

namespace {

// With 4096-byte pages, 1048577 becomes 1052672.
size_t pageRounded(size_t bytes) {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void ReadBuffer::reserve(size_t bytes) {
  if (bytes <= capacity_) return;
  if (bytes <= kMappedBytes) {
    void* p = std::realloc(data_, bytes);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = bytes;
    return;
  }
  size_t want = pageRounded(bytes);
  void* p = nullptr;
  // Asks about the old block, so capacity_ must still hold its old value here.
  if (mapped()) {
    p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
  } else {
    p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Bytes written behind size_ but not yet announced by setSize are lost in this move.
    if (size_ > 0) std::memcpy(p, data_, size_);
    std::free(data_);
  }
  data_ = static_cast<char*>(p);
  capacity_ = want;
}

void ReadBuffer::assign(const char* bytes, size_t n) {
  // Emptied first so that a switch to a mapping copies no stale bytes.
  size_ = 0;
  reserve(n);
  if (n > 0) std::memcpy(data_, bytes, n);
  size_ = n;
}

void ReadBuffer::release() {
  if (mapped()) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace gl
