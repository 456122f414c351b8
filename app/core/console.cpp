/*
 * Routes console text to a sink if one is set, otherwise to a standard stream in the console's
 * encoding. The public write calls all go through write_locked, which checks the sink under
 * g_console_mtx, converts the text unlocked, then locks again to write. The remaining functions
 * turn text, switches and numbers into printable strings.
 */
#include "console.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/text.h"

namespace {

std::mutex g_console_mtx;
std::atomic<bool> g_progress_to_stderr{false};
std::atomic<bool> g_journal_out{false};
std::atomic<bool> g_journal_err{false};
ConsoleSink g_sink;  // guarded by g_console_mtx

std::FILE* progress_stream() {
  return g_progress_to_stderr.load() ? stderr : stdout;
}

// The text is UTF-8; the console gets it in its own encoding.
void write_locked(std::FILE* stream, std::string_view text, bool newline) {
  {
    std::lock_guard<std::mutex> lock(g_console_mtx);
    if (g_sink) {
      // Runs with the mutex held, and that mutex is not recursive, so a sink must not call back
      // into these console functions.
      g_sink(text, stream == stderr, newline);
      return;
    }
  }
  const bool error_stream = stream == stderr;
  const bool journal = (error_stream ? g_journal_err : g_journal_out).load();
  const std::string bytes =
      journal ? platform::console_bytes(with_journal_priorities(text, error_stream), error_stream)
              : platform::console_bytes(text, error_stream);
  std::lock_guard<std::mutex> lock(g_console_mtx);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  if (newline) std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void console_use_journal_priorities(bool out, bool err) {
  g_journal_out.store(out);
  g_journal_err.store(err);
}

const char* journal_priority(std::string_view line, bool error_stream) {
  // Tested before the stream, so a tagged error keeps "<3>" on standard error too. Tags count only
  // at the very start of the line.
  if (line.starts_with("[错误]")) return "<3>";
  if (line.starts_with("[WARN]") || error_stream) return "<4>";
  return "<6>";
}

std::string with_journal_priorities(std::string_view text, bool error_stream) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t from = 0;
  // The body runs once even for empty text, giving a bare prefix. A final line break ends the loop
  // without another prefix: "a\nb\n" on standard output becomes "<6>a\n<6>b\n".
  do {
    const std::size_t eol = text.find('\n', from);
    const std::string_view line = text.substr(from, eol == std::string_view::npos ? eol : eol - from);
    out += journal_priority(line, error_stream);
    out += line;
    if (eol == std::string_view::npos) break;
    out += '\n';
    from = eol + 1;
  } while (from < text.size());
  return out;
}

void console_set_sink(ConsoleSink sink) {
  std::lock_guard<std::mutex> lock(g_console_mtx);
  g_sink = std::move(sink);
}

void console_progress_to_stderr(bool on) {
  g_progress_to_stderr.store(on);
}

void console_line(std::string_view line) {
  write_locked(progress_stream(), line, true);
}
void console_error(std::string_view line) {
  write_locked(stderr, line, true);
}
void console_text(std::string_view text) {
  write_locked(progress_stream(), text, false);
}

bool is_control_char(char ch) {
  // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the below-0x20
  // test; the cast keeps them as text.
  const auto b = static_cast<unsigned char>(ch);
  return b < 0x20 || b == 0x7F;
}

std::string printable(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (!is_control_char(ch)) {
      out += ch;
      continue;
    }
    const auto b = static_cast<unsigned char>(ch);
    out += "\\x";
    // High half first, then low: 0x1B is written as \x1b.
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
  }
  return out;
}

std::string on_off(bool on) {
  return on ? "开" : "关";
}

std::string fmt_g(double v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

std::string fmt_fixed(double v, int decimals) {
  // A new stream per call keeps the fixed flag and precision from affecting other output.
  std::ostringstream os;
  os.setf(std::ios::fixed, std::ios::floatfield);
  os.precision(decimals);
  os << v;
  return os.str();
}
