#include "platform/memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>  // defines __GLIBC__ on the GNU C library
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
  // A fixed threshold also ends glibc's adjustment of it (and of the heap trim threshold) to the
  // largest block freed so far.
  constexpr int LARGE_BLOCK_BYTES = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
#endif
}

bool process_figures(ProcessFigures& out) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  bool rss = false;
  bool threads = false;
  unsigned long long v = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1) {
      out.resident_bytes = v * 1024;
      rss = true;
    } else if (std::sscanf(line, "Threads: %llu", &v) == 1) {
      out.threads = v;
      threads = true;
    }
  }
  std::fclose(f);
  return rss && threads;
}

}  // namespace platform
