#pragma once
// What the end-to-end tests allow for builds that run the service and the emulator several times
// slower on a shared machine: the sanitizer builds, and the Windows build under wine.

#include <string>

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
inline constexpr bool SLOW_BUILD = true;
#else
inline constexpr bool SLOW_BUILD = false;
#endif

// The stream-gap bound of a service under test, as members of its "scan" configuration group: none
// (the shipped 200 ms) in a plain build; 2 s in a slow build, where the service's and the emulator's
// own pauses (a loaded scheduler, a sanitizer's stop of the world) would read as gaps in the stream.
// Tests of the bound itself set it in their configuration.
inline std::string scan_gap_members() {
  return SLOW_BUILD ? "\"max_line_gap_ms\": 2000" : "";
}

// `members` with scan_gap_members() joined in front (for a "scan": {...} group of a test's
// configuration), unless they set the bound themselves.
inline std::string with_scan_gap(const std::string& members) {
  const std::string gap = scan_gap_members();
  if (gap.empty() || members.find("max_line_gap_ms") != std::string::npos) return members;
  return members.empty() ? gap : gap + ", " + members;
}

}  // namespace testsupport
