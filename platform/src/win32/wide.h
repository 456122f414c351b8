#pragma once
// UTF-8 <-> UTF-16 for the wide-character Win32 calls: every text inside the program is UTF-8.

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::win32 {

// `text` in code page `cp` as UTF-16; with `strict`, invalid bytes fail (empty result, ok = false).
inline std::wstring to_wide(std::string_view text, UINT cp, bool strict, bool* ok = nullptr) {
  if (ok) *ok = true;
  if (text.empty()) return {};
  const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
  const int len = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(cp, flags, text.data(), len, nullptr, 0);
  if (n <= 0) {
    if (ok) *ok = false;
    return {};
  }
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(cp, flags, text.data(), len, out.data(), n);
  return out;
}

// UTF-16 as code page `cp` (characters it lacks become its default character).
inline std::string from_wide(std::wstring_view text, UINT cp) {
  if (text.empty()) return {};
  const int len = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(cp, 0, text.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(cp, 0, text.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

// A UTF-8 path for the wide-character file calls ("/" becomes "\", which every call accepts).
inline std::wstring wide_path(const std::string& utf8) {
  std::wstring w = to_wide(utf8, CP_UTF8, false);
  for (wchar_t& ch : w) {
    if (ch == L'/') ch = L'\\';
  }
  return w;
}

}  // namespace platform::win32
