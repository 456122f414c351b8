#include "platform/text.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdlib>

#include "wide.h"

namespace platform {
namespace {

constexpr UINT GBK_CP = 936;

std::string upper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// The code page of an encoding name, 0 when it is not known.
UINT code_page_of(const std::string& name) {
  const std::string n = upper(name);
  if (n == "UTF-8" || n == "UTF8") return CP_UTF8;
  if (n == "GBK" || n == "CP936" || n == "GB2312") return GBK_CP;
  // "cp1252" gives 1252; a bare "CP", trailing characters as in "CP1252x", or a page Windows lacks
  // gives 0.
  if (n.size() > 2 && n.compare(0, 2, "CP") == 0) {
    char* end = nullptr;
    const unsigned long cp = std::strtoul(n.c_str() + 2, &end, 10);
    if (end && *end == '\0' && cp > 0 && cp < 65536 && IsValidCodePage(static_cast<UINT>(cp))) {
      return static_cast<UINT>(cp);
    }
  }
  return 0;
}

}  // namespace

std::string narrow_encoding() {
  const UINT acp = GetACP();
  if (acp == CP_UTF8) return "UTF-8";
  if (acp == GBK_CP) return "GBK";
  return "CP" + std::to_string(acp);
}

// Both failures return before `out` is written, so the caller's string keeps its old content. An
// unknown encoding fails even for empty input.
bool to_utf8(const std::string& in, const std::string& from_encoding, std::string& out,
             bool replace_invalid) {
  const UINT cp = code_page_of(from_encoding);
  if (cp == 0) return false;
  if (in.empty()) {
    out.clear();
    return true;
  }
  bool ok = true;
  std::wstring wide = win32::to_wide(in, cp, true, &ok);
  if (!ok && !replace_invalid) return false;
  if (!ok && cp == CP_UTF8) {
    wide = win32::to_wide(in, cp, false);  // U+FFFD for every invalid sequence
  } else if (!ok) {
    // Character by character, so that each byte that does not decode becomes one U+FFFD, as the
    // POSIX converter gives it (Windows would put the code page's "?" in some places).
    wide.clear();
    for (std::size_t i = 0; i < in.size();) {
      const auto b = static_cast<unsigned char>(in[i]);
      // A lead byte at the very end has no partner, so it is tried alone.
      const std::size_t len = cp != CP_UTF8 && IsDBCSLeadByteEx(cp, b) && i + 1 < in.size() ? 2 : 1;
      bool one_ok = true;
      const std::wstring piece = win32::to_wide(std::string_view(in).substr(i, len), cp, true, &one_ok);
      if (one_ok) {
        wide += piece;
        i += len;
      } else {
        wide += L'\xFFFD';
        // Skips one byte even after a failed pair, so the second byte gets its own try and a valid
        // ASCII character there survives.
        i += 1;
      }
    }
  }
  out = win32::from_wide(wide, CP_UTF8);
  return true;
}

std::string console_bytes(std::string_view text, bool error_stream) {
  const HANDLE h = GetStdHandle(error_stream ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  const bool is_console = h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
  // A redirected stream has no console code page, so it gets the ANSI one.
  const UINT cp = is_console ? GetConsoleOutputCP() : GetACP();
  if (cp == CP_UTF8 || text.empty()) return std::string(text);
  return win32::from_wide(win32::to_wide(text, CP_UTF8, false), cp);
}

std::string default_client_encoding() {
  const UINT acp = GetACP();
  if (acp == GBK_CP) return "gbk";
  if (acp == CP_UTF8) return "utf-8";
  return "ansi";
}

std::vector<std::string> utf8_arguments(int argc, const char* const* argv) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide && n == argc) {
    for (int i = 0; i < n; ++i) out.push_back(win32::from_wide(wide[i], CP_UTF8));
  } else {
    // The runtime split the line differently: its narrow arguments, decoded from the ANSI code page.
    for (int i = 0; i < argc; ++i)
      out.push_back(win32::from_wide(win32::to_wide(argv[i], CP_ACP, false), CP_UTF8));
  }
  if (wide) LocalFree(wide);
  return out;
}

}  // namespace platform
