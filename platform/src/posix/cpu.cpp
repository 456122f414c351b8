/*
 * Counts the cores this process may run on: on Linux from its affinity mask, otherwise the cores
 * online, and at least 1.
 */
#include "platform/cpu.h"

#include <sched.h>
#include <unistd.h>

namespace platform {

unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace platform
