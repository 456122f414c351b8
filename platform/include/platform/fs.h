#pragma once
// Folders and files as the task folders, the result writers and the log retention need them. Paths
// are UTF-8 text on every platform ("/" works as separator everywhere); on Windows they reach the
// wide-character calls, so any name a task id gives is stored by its characters. Reasons are the
// system's own text for the error (for example "No space left on device").

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct DirEntry {
  std::string name;
  bool is_dir = false;      // a real directory, never a link to one
  bool is_symlink = false;  // a symbolic link, whatever it points to
};

// The entries of `path` except "." and "..", in no particular order. False when the folder cannot be
// enumerated (for example, it does not exist).
bool list_dir(const std::string& path, std::vector<DirEntry>& out);

enum class MkdirResult { Created, Exists, Failed };
// Creates the single folder `path` (its parent must exist). Exists only when a folder (not a file)
// of that name is there already. On Failed, `reason` (when given) receives the system's reason.
MkdirResult make_dir(const std::string& path, std::string* reason = nullptr);

// A file being written: an open handle of the platform (a descriptor here), -1 when none.
struct OutFile {
  long long handle = -1;
};
// Creates `path` for writing; fails when a file of that name exists already, so a name picked for a
// temporary never lands on somebody else's file. On failure `reason` is the system's reason.
bool create_new_file(const std::string& path, OutFile& out, std::string& reason);
// Writes all `size` bytes (retrying short writes); false with the reason on the first error.
bool write_all(OutFile& file, const void* data, std::size_t size, std::string& reason);
// Flushes the file's data to the storage device and closes it; false with the reason when either
// step fails (the data may then be incomplete). The handle is closed in every case.
bool sync_and_close(OutFile& file, std::string& reason);
// Closes without flushing (a write already failed); nothing is reported.
void close_file(OutFile& file);
// Renames `from` onto `to` in one step: a reader sees either the old `to` or the complete new one,
// never a mixture. Both lie in the same folder. False with the reason on failure.
bool replace_file(const std::string& from, const std::string& to, std::string& reason);
enum class ShareResult { Shared, Exists, Failed };
// Gives the new name `to` the content of the whole file `from` (a closed file the caller no longer
// changes) without copying its bytes: a copy that shares the blocks of `from` where the file system
// makes one (a reflink), else a second name of the same file (a hard link); either is an ordinary file
// to every reader. Both lie in the same folder. Exists when `to` is there already; Failed, with the
// reason, where the file system has neither (then nothing is left at `to`).
ShareResult share_file(const std::string& from, const std::string& to, std::string& reason);
// Removes a file; true when it is gone afterwards.
bool remove_file(const std::string& path);

enum class FileKind { Missing, Regular, Directory, Other };
// What `path` names (links followed) and, for a regular file, its size in bytes.
FileKind file_kind(const std::string& path, unsigned long long* size = nullptr);

// Makes a file or folder writable for its owner again (the read-only bit of other systems).
bool clear_readonly(const std::string& path);

// Removes the folder `path` with everything inside it. Symbolic links inside are removed as links:
// nothing outside the tree is touched, even if the tree changes while it is being removed. Read-only
// entries are made writable first. True when `path` itself is gone.
bool remove_tree(const std::string& path);

// The id of this process: it names the process's temporary files, so no other process's leftovers
// can collide with them.
unsigned long process_id();

// The bytes an unprivileged writer may still put on the file system that holds `path`; false when
// the system does not say.
bool free_bytes(const std::string& path, unsigned long long& out);

// `name` (one UTF-8 path component, no separators) as a name the Windows file system stores as it is
// and gives back: each of <>:"|?*, "/", "\" and the control characters (below 0x20) becomes "_";
// trailing dots and spaces, which Windows would silently drop, are dropped here (a name left empty
// becomes "_"); a reserved device name (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, in any case, also
// before an extension or trailing spaces) gets "_" after its stem, so "nul.txt" becomes "nul_.txt".
// Every other byte stays, UTF-8 characters included. The same on every platform, so either build can
// say which name the other gives.
std::string windows_file_name(std::string_view name);
// The name one path component (a task folder's name) gets on this system: windows_file_name on
// Windows, `name` unchanged elsewhere, where every byte but "/" and NUL is allowed.
std::string host_file_name(std::string_view name);

// fopen of a UTF-8 path (`mode` as for fopen); nullptr when the file cannot be opened.
std::FILE* open_file(const std::string& path, const char* mode);

}  // namespace platform
