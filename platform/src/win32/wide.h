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

// `path` in the extended form ("\\?\C:\..." or "\\?\UNC\server\...") that the wide-character
// calls take beyond MAX_PATH (260) characters: made absolute against the working folder, "." and ".."
// resolved, as the calls would do themselves. `path` unchanged when it cannot be resolved.
inline std::wstring extended_path(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD len = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (len == 0 || len >= n) return path;
  full.resize(len);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Full paths up to this length work in every wide-character call without the extended form; a folder
// needs room for an 8.3 name inside it (MAX_PATH - 12).
inline constexpr std::size_t SHORT_PATH_MAX = MAX_PATH - 12;

// A UTF-8 path for the wide-character file calls ("/" becomes "\", which every call accepts). A path
// whose full form is too long for MAX_PATH is given in the extended form, so deep task folders work
// without the system's long-path setting.
inline std::wstring wide_path(const std::string& utf8) {
  std::wstring w = to_wide(utf8, CP_UTF8, false);
  for (wchar_t& ch : w) {
    if (ch == L'/') ch = L'\\';
  }
  if (w.size() < SHORT_PATH_MAX && GetFullPathNameW(w.c_str(), 0, nullptr, nullptr) <= SHORT_PATH_MAX)
    return w;
  return extended_path(w);
}

// The system's text for an error code, in UTF-8, without the trailing line break.
inline std::string system_reason(DWORD err) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = n > 0 && text ? from_wide(std::wstring_view(text, n), CP_UTF8) : std::string();
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "error " + std::to_string(err);
  return reason;
}

}  // namespace platform::win32
