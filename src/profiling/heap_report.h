// The memory profile: the allocator's own statistics as text. With
// jemalloc, the full report of malloc_stats_print(); with the C library's
// allocator, the mallinfo2() figures. Both followed by the resident set
// size and its peak (VmRSS, VmHWM of /proc/self/status).
#pragma once

#include <string>

namespace gl::profiling {

std::string heapReport();

}  // namespace gl::profiling
