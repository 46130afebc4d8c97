// The allocator's view of the process heap, for the payload's debug
// section: bytes in use and bytes taken from the system.
#pragma once

#include <cstdint>

namespace gl {

struct MemStats {
  uint64_t allocatedBytes = 0;  // in use by the program
  uint64_t mappedBytes = 0;     // obtained from the system for the heap
};

MemStats readMemStats();

}  // namespace gl
