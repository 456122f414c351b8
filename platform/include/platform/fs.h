#pragma once
// Files and folders as the task folders, the writers and the log retention need them. Paths are
// UTF-8 text on every platform ("/" works as separator everywhere); on Windows they reach the
// wide-character calls, so any name a task id gives is stored by its characters.

#include <cstdio>
#include <string>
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
// Creates the single folder `path` (its parent must exist).
MkdirResult make_dir(const std::string& path);

// Makes a file or folder writable for its owner again (the read-only bit of other systems).
bool clear_readonly(const std::string& path);

// Removes the folder `path` with everything inside it. Symbolic links inside are removed as links:
// nothing outside the tree is touched, even if the tree changes while it is being removed. Read-only
// entries are made writable first. True when `path` itself is gone.
bool remove_tree(const std::string& path);

// fopen of a UTF-8 path (`mode` as for fopen); nullptr when the file cannot be opened.
std::FILE* open_file(const std::string& path, const char* mode);
// Deletes the file `path`; true when that succeeded.
bool remove_file(const std::string& path);
// Moves the file `from` to `to` in one step, replacing `to` when it exists: a reader sees the old or
// the new file, never a part of one.
bool replace_file(const std::string& from, const std::string& to);

}  // namespace platform
