/*
 * Scans /proc/<pid>/status for memory and thread figures, counts the entries of the fd folder, and
 * restarts the resident peak through clear_refs.
 */
#include "support/proc_status.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

std::optional<ProcStatus> proc_status(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/status");
  if (!in) return std::nullopt;
  ProcStatus s;
  bool rss = false;
  bool threads = false;
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the leading blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.rfind("VmRSS:", 0) == 0) rss = (s.rss_kb = std::stol(line.substr(6))) >= 0;
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) threads = (s.threads = std::stoi(line.substr(8))) > 0;
  }
  if (!rss || !threads) return std::nullopt;  // a zombie has no memory left to report
  std::error_code ec;
  // With the error_code, a folder that vanishes during the count ends the loop and voids the
  // result instead of throwing.
  for (std::filesystem::directory_iterator it(dir + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++s.fds;
  if (ec) return std::nullopt;
  return s;
}

bool reset_resident_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5\n";  // 5: reset the peak resident set size
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace testsupport
