#include "platform/fs.h"

#include <windows.h>

#include "wide.h"

namespace platform {
namespace {

using win32::from_wide;
using win32::wide_path;

bool is_dot(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == L'\0') || (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

// Links of every kind (symbolic links, junctions, mount points) are reparse points: they are
// removed as entries, never entered.
bool is_reparse(DWORD attrs) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void make_writable(const std::wstring& path, DWORD attrs) {
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
}

void remove_contents(const std::wstring& dir) {
  WIN32_FIND_DATAW found{};
  const HANDLE h =
      FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (is_dot(found.cFileName)) continue;
    const std::wstring full = dir + L"\\" + found.cFileName;
    const DWORD attrs = found.dwFileAttributes;
    make_writable(full, attrs);
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (!is_reparse(attrs)) remove_contents(full);
      RemoveDirectoryW(full.c_str());
    } else {
      DeleteFileW(full.c_str());
    }
  } while (FindNextFileW(h, &found));
  FindClose(h);
}

}  // namespace

bool list_dir(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  WIN32_FIND_DATAW found{};
  const HANDLE h = FindFirstFileExW((wide_path(path) + L"\\*").c_str(), FindExInfoBasic, &found,
                                    FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    if (is_dot(found.cFileName)) continue;
    DirEntry entry;
    entry.name = from_wide(found.cFileName, CP_UTF8);
    entry.is_symlink = is_reparse(found.dwFileAttributes);
    entry.is_dir = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !entry.is_symlink;
    out.push_back(std::move(entry));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return true;
}

MkdirResult make_dir(const std::string& path) {
  if (CreateDirectoryW(wide_path(path).c_str(), nullptr)) return MkdirResult::Created;
  return GetLastError() == ERROR_ALREADY_EXISTS ? MkdirResult::Exists : MkdirResult::Failed;
}

bool clear_readonly(const std::string& path) {
  const std::wstring w = wide_path(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || is_reparse(attrs)) return false;
  if ((attrs & FILE_ATTRIBUTE_READONLY) == 0) return true;
  return SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY) != 0;
}

bool remove_tree(const std::string& path) {
  const std::wstring w = wide_path(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || is_reparse(attrs)) {
    return false;
  }
  make_writable(w, attrs);
  remove_contents(w);
  return RemoveDirectoryW(w.c_str()) != 0;
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return _wfopen(wide_path(path).c_str(), win32::to_wide(mode, CP_UTF8, false).c_str());
}

bool remove_file(const std::string& path) {
  return DeleteFileW(wide_path(path).c_str()) != 0;
}

bool replace_file(const std::string& from, const std::string& to) {
  return MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace platform
