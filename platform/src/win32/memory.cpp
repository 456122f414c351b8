#include "platform/memory.h"

#include <windows.h>
// clang-format off
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

namespace platform {

// The Windows heap already serves blocks this large from separate virtual allocations, which go back
// to the system when they are freed: nothing to set.
void return_large_blocks_when_freed() {}

bool process_figures(ProcessFigures& out) {
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return false;
  out.resident_bytes = pmc.WorkingSetSize;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  std::uint64_t n = 0;
  for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snap);
  out.threads = n;
  return true;
}

}  // namespace platform
