#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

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

}  // namespace platform
