// How the memory report is put together: the allocator's statistics, then
// the resident set size from /proc/self/status.
#include "profiling/heap_report.h"

#include <fstream>

#include "util/printf.h"

#if defined(GL_WITH_JEMALLOC)
#include <jemalloc/jemalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace gl::profiling {
namespace {

// Builds the allocator half of the report, with the source of the figures chosen at compile time:
// jemalloc wins over glibc, and a glibc older than 2.33 gets only the one-line answer.
// heapReport() then adds what residentSize() reads from the kernel.
std::string allocatorReport() {
#if defined(GL_WITH_JEMALLOC)
  std::string out = "allocator: jemalloc\n";
  // jemalloc hands over its report in pieces, so the callback appends each one to the string
  // passed as its opaque pointer.
  malloc_stats_print(
      [](void* sink, const char* text) { static_cast<std::string*>(sink)->append(text); }, &out, nullptr);
  return out;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // The fields are size_t; those of the older mallinfo() are int and wrap on large heaps.
  const struct mallinfo2 mi = mallinfo2();
  std::string out = "allocator: glibc malloc (mallinfo2)\n";
  const struct {
    const char* Name;
    size_t Value;
    const char* Meaning;
  } figures[] = {
      {"arena", mi.arena, "bytes obtained with sbrk"},
      {"ordblks", mi.ordblks, "free chunks"},
      {"smblks", mi.smblks, "free fastbin chunks"},
      {"hblks", mi.hblks, "mmapped regions"},
      {"hblkhd", mi.hblkhd, "bytes in mmapped regions"},
      {"fsmblks", mi.fsmblks, "bytes in free fastbin chunks"},
      {"uordblks", mi.uordblks, "bytes in use"},
      {"fordblks", mi.fordblks, "bytes in free chunks"},
      {"keepcost", mi.keepcost, "releasable bytes at the top of the heap"},
  };
  for (const auto& f : figures) out += sprintf("%-9s %14d  %s\n", f.Name, static_cast<uint64_t>(f.Value), f.Meaning);
  return out;
#else
  return "allocator: no statistics on this platform\n";
#endif
}

std::string residentSize() {
  std::string out;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // getline() strips the newline, so it is put back. Without a readable /proc file the loop
    // never runs and the result is empty.
    if (line.starts_with("VmRSS:") || line.starts_with("VmHWM:")) out += line + "\n";
  }
  return out;
}

}  // namespace

std::string heapReport() {
  std::string out = allocatorReport();
  // An empty result drops the "process:" heading too.
  if (std::string rss = residentSize(); !rss.empty()) out += "\nprocess:\n" + rss;
  return out;
}

}  // namespace gl::profiling
