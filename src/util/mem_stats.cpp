// How the heap figures are read: from jemalloc's statistics where the
// daemon uses it, else from glibc's mallinfo2().
#include "util/mem_stats.h"

#if defined(GL_WITH_JEMALLOC)
#include <jemalloc/jemalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace gl {

MemStats readMemStats() {
  MemStats s;
#if defined(GL_WITH_JEMALLOC)
  // jemalloc caches its statistics; advancing the epoch refreshes them.
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  mallctl("epoch", &epoch, &len, &epoch, len);
  size_t allocated = 0, mapped = 0;
  len = sizeof allocated;
  if (mallctl("stats.allocated", &allocated, &len, nullptr, 0) == 0) s.AllocatedBytes = allocated;
  len = sizeof mapped;
  if (mallctl("stats.mapped", &mapped, &len, nullptr, 0) == 0) s.MappedBytes = mapped;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 mi = mallinfo2();
  s.AllocatedBytes = mi.uordblks + mi.hblkhd;
  s.MappedBytes = mi.arena + mi.hblkhd;
#endif
  return s;
}

}  // namespace gl
