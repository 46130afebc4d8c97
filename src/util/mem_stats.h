// The allocator's view of the process heap, for the payload's debug
// section: bytes in use and bytes taken from the system.
#pragma once

#include <cstdint>

namespace gl {

struct MemStats {
  uint64_t AllocatedBytes = 0;  // in use by the program
  uint64_t MappedBytes = 0;     // obtained from the system for the heap
};

MemStats readMemStats();

}  // namespace gl
