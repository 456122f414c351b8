#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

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

MkdirResult make_dir(const std::string& path, std::string* reason) {
  if (mkdir(path.c_str(), 0777) == 0) return MkdirResult::Created;
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return MkdirResult::Exists;
    err = ENOTDIR;  // a file (or a dangling link) holds the name
  }
  if (reason) *reason = std::strerror(err);
  return MkdirResult::Failed;
}

bool create_new_file(const std::string& path, OutFile& out, std::string& reason) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  out.handle = fd;
  return true;
}

bool write_all(OutFile& file, const void* data, std::size_t size, std::string& reason) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Pieces of at most 1 GiB: the largest count every system's write() takes whole.
    const std::size_t piece = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
    const ssize_t n = write(static_cast<int>(file.handle), p, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      reason = std::strerror(EIO);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
#if defined(SYNC_FILE_RANGE_WRITE)
  // Starts the disk on what has been written so far (without waiting), so that a file written piece
  // by piece goes to the disk while its next pieces are made and the final flush finds little left.
  sync_file_range(static_cast<int>(file.handle), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return true;
}

bool sync_and_close(OutFile& file, std::string& reason) {
  if (file.handle < 0) {
    reason = std::strerror(EBADF);
    return false;
  }
  const int fd = static_cast<int>(file.handle);
  file.handle = -1;
  bool ok = true;
  if (fsync(fd) != 0) {
    reason = std::strerror(errno);
    ok = false;
  }
  // close() is not retried on EINTR: the descriptor is released either way on this system.
  if (close(fd) != 0 && ok) {
    reason = std::strerror(errno);
    ok = false;
  }
  return ok;
}

void close_file(OutFile& file) {
  if (file.handle >= 0) close(static_cast<int>(file.handle));
  file.handle = -1;
}

bool replace_file(const std::string& from, const std::string& to, std::string& reason) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  reason = std::strerror(errno);
  return false;
}

ShareResult share_file(const std::string& from, const std::string& to, std::string& reason) {
#if defined(FICLONE)
  // A reflink first: two independent files that share their blocks until one is changed.
  const int src = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src >= 0) {
    const int dst = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (dst < 0) {
      const int err = errno;
      close(src);
      if (err == EEXIST) return ShareResult::Exists;
      reason = std::strerror(err);
      return ShareResult::Failed;
    }
    const bool cloned = ioctl(dst, FICLONE, src) == 0 && fsync(dst) == 0;
    close(dst);
    close(src);
    if (cloned) return ShareResult::Shared;
    unlink(to.c_str());  // no reflink on this file system (ext4, tmpfs): a link instead
  }
#endif
  if (link(from.c_str(), to.c_str()) == 0) return ShareResult::Shared;
  if (errno == EEXIST) return ShareResult::Exists;
  reason = std::strerror(errno);
  return ShareResult::Failed;
}

bool free_bytes(const std::string& path, unsigned long long& out) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return false;
  out = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  return true;
}

bool remove_file(const std::string& path) {
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

FileKind file_kind(const std::string& path, unsigned long long* size) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return FileKind::Missing;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  if (!S_ISREG(st.st_mode)) return FileKind::Other;
  if (size) *size = static_cast<unsigned long long>(st.st_size);
  return FileKind::Regular;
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

std::string host_file_name(std::string_view name) {
  return std::string(name);
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

unsigned long process_id() {
  return static_cast<unsigned long>(getpid());
}

}  // namespace platform
