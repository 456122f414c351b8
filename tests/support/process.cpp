// The platform-neutral part of the test processes; process_posix.cpp and process_win32.cpp start,
// read, signal and reap them.
#include "support/process.h"

#include <algorithm>

#include "platform/text.h"
#include "support/console_capture.h"

namespace testsupport {

std::string sanitizer_report(const std::string& text) {
  static constexpr const char* MARKERS[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                            "runtime error:", "WARNING: ThreadSanitizer",
                                            "FATAL: ThreadSanitizer"};
  std::size_t first = std::string::npos;
  // npos is the largest size_t, so a missing marker never wins the minimum and the earliest match
  // remains.
  for (const char* m : MARKERS) first = std::min(first, text.find(m));
  if (first == std::string::npos) return "";
  // Widens the match to its whole line: in "x\n==7==ERROR: AddressSanitizer" the marker is at 7,
  // the line break at 1, so the line starts at 2.
  const std::size_t bol = text.rfind('\n', first);
  const std::size_t start = bol == std::string::npos ? 0 : bol + 1;
  return text.substr(start, text.find('\n', first) - start);
}

bool Process::wait_for(const Stream& s, const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mtx_);
  // The end of the stream also ends the wait, so the text is searched once more to tell a match
  // from a close. The search covers all output so far: a needle printed before the call matches at
  // once.
  return cv_.wait_for(lock, timeout, [&] { return s.text.find(needle) != std::string::npos || s.closed; }) &&
         s.text.find(needle) != std::string::npos;
}

bool Process::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for(out_, needle, timeout);
}

bool Process::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for(err_, needle, timeout);
}

std::string Process::stdout_text() const {
  // The reader thread may be appending, so the copy is made under the lock.
  std::lock_guard<std::mutex> lock(mtx_);
  return out_.text;
}

std::string Process::stderr_text() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return err_.text;
}

RunResult run_process(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(options);
  RunResult r;
  r.exit_code = p.wait_exit(timeout);
  if (!r.exit_code) {
    p.send_signal(SIGKILL);
    // This result is dropped, so exit_code stays empty as the sign of a timeout; the wait still
    // lets the remaining output arrive.
    p.wait_exit(std::chrono::seconds(5));
  }
  r.out = p.stdout_text();
  r.err = p.stderr_text();
  return r;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a line break still counts, while a final break adds no empty line:
    // "a\n\nb\n" gives "a", "", "b".
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string console_utf8(const std::string& bytes) {
#if defined(_WIN32)
  std::string text;
  // Bytes that cannot be decoded are kept as they are.
  if (!platform::to_utf8(bytes, platform::narrow_encoding(), text, true)) text = bytes;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
#else
  return bytes;
#endif
}

}  // namespace testsupport
