/*
 * Tells whether stdout and stderr are the stream that JOURNAL_STREAM names, by comparing each
 * descriptor's device and inode with the parsed pair.
 */
#include "platform/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace {

bool is_stream(int fd, std::uint64_t device, std::uint64_t inode) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

}  // namespace

JournalStreams journal_streams() {
  JournalStreams j;
  const char* value = std::getenv("JOURNAL_STREAM");
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (value == nullptr || !parse_journal_stream(value, device, inode)) return j;
  // Each descriptor is tested alone, since one may be redirected while the other is not.
  j.out = is_stream(STDOUT_FILENO, device, inode);
  j.err = is_stream(STDERR_FILENO, device, inode);
  return j;
}

}  // namespace platform
