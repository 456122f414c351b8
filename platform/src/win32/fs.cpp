/*
 * Does the file and folder work through the wide-character Windows calls, with paths converted by
 * wide_path. An OutFile carries its HANDLE as an integer from create_new_file through write_all to
 * sync_and_close or close_file, which both leave -1 behind so that the handle is not closed twice.
 * Functions with a `reason` fill it from the system's error code, while the others just return
 * their result. remove_tree checks the top folder and leaves the recursion to remove_contents.
 */
#include "platform/fs.h"

#include <windows.h>

#include "wide.h"

namespace platform {
namespace {

using win32::from_wide;
using win32::system_reason;
using win32::wide_path;

HANDLE to_handle(const OutFile& file) {
  return reinterpret_cast<HANDLE>(file.handle);
}

bool is_dot(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == L'\0') || (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

// Links of every kind (symbolic links, junctions, mount points) are reparse points: they are
// removed as entries, never entered.
bool is_reparse(DWORD attrs) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Windows refuses to delete a read-only file, so the attribute has to go first.
void make_writable(const std::wstring& path, DWORD attrs) {
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
}

// A failed delete is passed over here; it shows later, because a folder that still holds an entry
// cannot be removed.
void remove_contents(const std::wstring& dir) {
  WIN32_FIND_DATAW found{};
  const HANDLE h =
      FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    // `continue` in a do-while goes to the condition, so FindNextFileW still moves on to the next
    // entry.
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
    // A link to a folder carries the directory attribute too. It is listed as a link only, so a
    // caller that descends by is_dir does not follow it.
    entry.is_dir = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !entry.is_symlink;
    out.push_back(std::move(entry));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return true;
}

MkdirResult make_dir(const std::string& path, std::string* reason) {
  const std::wstring w = wide_path(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return MkdirResult::Created;
  // Read at once, since the attribute query below can replace the thread's last error.
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return MkdirResult::Exists;
    err = ERROR_DIRECTORY;  // a file holds the name
  }
  if (reason) *reason = system_reason(err);
  return MkdirResult::Failed;
}

bool create_new_file(const std::string& path, OutFile& out, std::string& reason) {
  // CREATE_NEW fails when the name is taken, so an existing file is never overwritten. Share mode
  // 0 keeps others from opening the file until this handle is closed.
  const HANDLE h = CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason = system_reason(GetLastError());
    return false;
  }
  out.handle = reinterpret_cast<long long>(h);
  return true;
}

bool write_all(OutFile& file, const void* data, std::size_t size, std::string& reason) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile counts in a 32-bit DWORD, so large data goes out in pieces of at most 1 GiB: 2.5
    // GiB takes pieces of 1, 1 and 0.5 when each is written whole.
    const DWORD piece = size < (std::size_t{1} << 30) ? static_cast<DWORD>(size) : (DWORD{1} << 30);
    DWORD written = 0;
    if (!WriteFile(to_handle(file), p, piece, &written, nullptr)) {
      reason = system_reason(GetLastError());
      return false;
    }
    // Success with nothing written would keep the loop running without progress, so it counts as a
    // write fault.
    if (written == 0) {
      reason = system_reason(ERROR_WRITE_FAULT);
      return false;
    }
    p += written;
    size -= written;
  }
  return true;
}

bool sync_and_close(OutFile& file, std::string& reason) {
  if (file.handle < 0) {
    reason = system_reason(ERROR_INVALID_HANDLE);
    return false;
  }
  const HANDLE h = to_handle(file);
  // Given up before the flush, so the caller's handle is gone whether or not the steps below
  // succeed.
  file.handle = -1;
  bool ok = true;
  if (!FlushFileBuffers(h)) {
    reason = system_reason(GetLastError());
    ok = false;
  }
  // CloseHandle runs even after a failed flush; testing `ok` second keeps the flush's reason from
  // being overwritten.
  if (!CloseHandle(h) && ok) {
    reason = system_reason(GetLastError());
    ok = false;
  }
  return ok;
}

void close_file(OutFile& file) {
  if (file.handle >= 0) CloseHandle(to_handle(file));
  file.handle = -1;
}

bool replace_file(const std::string& from, const std::string& to, std::string& reason) {
  // Write-through makes the call return only once the move is on the disk. Copying is not allowed
  // by these flags, so a move to another volume fails.
  if (MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  reason = system_reason(GetLastError());
  return false;
}

// After success both names lead to one file, so a change made through either shows in both.
// CreateHardLinkW takes the new name first.
ShareResult share_file(const std::string& from, const std::string& to, std::string& reason) {
  // NTFS has hard links; block cloning is left to ReFS volumes, which a measuring PC does not use.
  if (CreateHardLinkW(wide_path(to).c_str(), wide_path(from).c_str(), nullptr)) return ShareResult::Shared;
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return ShareResult::Exists;
  reason = system_reason(err);
  return ShareResult::Failed;
}

bool free_bytes(const std::string& path, unsigned long long& out) {
  ULARGE_INTEGER avail{};
  // This figure is what the calling user may still use, so a disk quota can make it smaller than
  // the volume's free space.
  if (!GetDiskFreeSpaceExW(wide_path(path).c_str(), &avail, nullptr, nullptr)) return false;
  out = avail.QuadPart;
  return true;
}

bool remove_file(const std::string& path) {
  if (DeleteFileW(wide_path(path).c_str())) return true;
  // A file or folder path that does not exist counts as success, because nothing is left to
  // remove.
  const DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

FileKind file_kind(const std::string& path, unsigned long long* size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide_path(path).c_str(), GetFileExInfoStandard, &data)) return FileKind::Missing;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::Directory;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::Other;
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes. `size` is written
  // for regular files alone.
  if (size) *size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return FileKind::Regular;
}

bool clear_readonly(const std::string& path) {
  const std::wstring w = wide_path(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || is_reparse(attrs)) return false;
  if ((attrs & FILE_ATTRIBUTE_READONLY) == 0) return true;
  return SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY) != 0;
}

bool remove_tree(const std::string& path) {
  // The entries inside may lie deeper than MAX_PATH even when `path` itself is short.
  const std::wstring w = win32::extended_path(wide_path(path));
  const DWORD attrs = GetFileAttributesW(w.c_str());
  // `path` must itself be a real folder; through a link the removal would empty the link's target.
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || is_reparse(attrs)) {
    return false;
  }
  make_writable(w, attrs);
  remove_contents(w);
  // RemoveDirectoryW works on an empty folder only, so its result also tells whether everything
  // inside was removed.
  return RemoveDirectoryW(w.c_str()) != 0;
}

std::string host_file_name(std::string_view name) {
  return windows_file_name(name);
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return _wfopen(wide_path(path).c_str(), win32::to_wide(mode, CP_UTF8, false).c_str());
}

unsigned long process_id() {
  return GetCurrentProcessId();
}

}  // namespace platform
