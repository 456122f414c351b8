#pragma once
// The process's heap as the system sees it.

#include <cstdint>

namespace platform {

// What the process holds now: its resident memory in bytes and its threads; false when the system
// does not say.
struct ProcessFigures {
  std::uint64_t resident_bytes = 0;
  std::uint64_t threads = 0;
};
bool process_figures(ProcessFigures& out);

// Has the allocator hand every block of 1 MiB or more (clouds, pictures, text buffers) straight back
// to the system when it is freed. Without it the allocator learns from the first freed cloud to keep
// such blocks in its heaps, where they stay resident while the service idles (trimming the heaps
// afterwards does not reach them, and fewer arenas do not help either). Call once at start-up,
// before other threads run.
void return_large_blocks_when_freed();

}  // namespace platform
