#pragma once
// What the kernel reports about a running process (Linux /proc/<pid>): resident memory, threads and
// open file descriptors, for tests that check a service returns to its resting level after a load.

#include <sys/types.h>

#include <optional>

namespace testsupport {

struct ProcStatus {
  long rss_kb = 0;  // VmRSS
  long hwm_kb = 0;  // VmHWM: the resident peak since the start or the last reset_resident_peak
  int threads = 0;  // Threads
  int fds = 0;      // entries of /proc/<pid>/fd
};

// The figures of `pid` now; empty when the process is gone.
std::optional<ProcStatus> proc_status(pid_t pid);

// Starts a new resident peak (VmHWM) of `pid` from its resident size now; false when the kernel
// refuses it.
bool reset_resident_peak(pid_t pid);

}  // namespace testsupport
