#pragma once
// Folders as the task folders and the log retention need them. Paths are the platform's narrow paths
// ("/" works as separator everywhere).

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

}  // namespace platform
