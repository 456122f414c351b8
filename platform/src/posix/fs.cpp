#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

bool is_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Removes everything inside the open folder `dir_fd`; each entry is opened relative to its parent with
// O_NOFOLLOW, so a link swapped in for a folder is never followed.
void remove_contents(int dir_fd) {
  struct stat self {};
  if (fstat(dir_fd, &self) == 0 && (self.st_mode & S_IWUSR) == 0) {
    fchmod(dir_fd, self.st_mode | S_IWUSR | S_IXUSR);
  }
  const int list_fd = dup(dir_fd);
  if (list_fd < 0) return;
  DIR* d = fdopendir(list_fd);
  if (!d) {
    close(list_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (!is_dot(e->d_name)) names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int child = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        remove_contents(child);
        close(child);
      }
      unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

}  // namespace

bool list_dir(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  while (const dirent* e = readdir(d)) {
    if (is_dot(e->d_name)) continue;
    DirEntry entry;
    entry.name = e->d_name;
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.is_symlink = S_ISLNK(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  closedir(d);
  return true;
}

MkdirResult make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return MkdirResult::Created;
  return errno == EEXIST ? MkdirResult::Exists : MkdirResult::Failed;
}

bool clear_readonly(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if (st.st_mode & S_IWUSR) return true;
  return chmod(path.c_str(), st.st_mode | S_IWUSR) == 0;
}

bool remove_tree(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  remove_contents(fd);
  close(fd);
  return rmdir(path.c_str()) == 0;
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool remove_file(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

bool replace_file(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace platform
