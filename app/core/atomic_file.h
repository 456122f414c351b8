#pragma once
// Result files that are whole or absent. Every file the service writes (clouds, pictures, log.txt,
// speed.txt) goes through here: the bytes go to a temporary file in the target's own folder, which is
// flushed to the disk, closed and only then renamed onto the final name. Whatever happens meanwhile
// (a full disk, a signal, a crash), the final name holds either the previous file or the complete new
// one. Temporary names (".<name>.<process id>-<n>.tmp") begin with "." and end in ".tmp", so no reader
// takes one for a result; the process id keeps one left behind by a killed process from ever
// colliding with a later writer's, and the service removes such leftovers at start-up (the retention
// pass removes the rest with their day folders).

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

class AtomicFile {
 public:
  // Names the final file; nothing is created before open().
  explicit AtomicFile(std::string path);
  // Discards the temporary file unless commit() succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file beside the final one. False with error() set.
  bool open();
  // Appends bytes; false with error() set (then every later call fails too).
  bool write(std::string_view bytes);
  // Flushes, closes and renames onto the final name. False with error() set and the temporary
  // removed; the final name is then untouched.
  bool commit();

  // "<final path>: <the system's reason>" after a failure, empty before.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  bool fail(const std::string& reason);

  std::string path_;
  std::string temp_;
  platform::OutFile file_;
  std::string error_;
  bool committed_ = false;
};

// Writes `bytes` to `path` through an AtomicFile; on failure `*error` (when given) names the file and
// the reason. Any thread.
bool write_file_atomic(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// Gives `to` the bytes of the whole file `from` (written and closed, for example by an AtomicFile),
// whole or absent like every result file: shared without a copy where the file system can
// (platform::share_file), else copied through an AtomicFile. On failure `*error` (when given) names
// `to` and the reason. Any thread.
bool duplicate_file(const std::string& from, const std::string& to, std::string* error = nullptr);

// True for a name that has the form of a temporary file (".*.tmp"): never a result.
bool is_temporary_name(std::string_view file_name);
// The process that wrote the temporary file `file_name` of this writer: its id, 0 for the form
// without one that earlier versions wrote (".<name>.<n>.tmp"); empty for any other name.
std::optional<unsigned long> temporary_owner(std::string_view file_name);
