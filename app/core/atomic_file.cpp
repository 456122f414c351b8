/*
 * Writes a file through a hidden temporary beside it and puts it in place by a rename. The calls
 * must run open(), write() as often as needed, then commit(). The first failure is kept in error_,
 * removes the temporary and makes the later calls fail, so a caller may chain them and look at the
 * error once.
 */
#include "atomic_file.h"

#include <atomic>

namespace {

// Distinguishes the temporaries of writers running at the same moment; a name that exists anyway
// (left by an earlier process) is skipped by trying the next number.
std::atomic<unsigned long long> g_temp_serial{0};
constexpr int TEMP_ATTEMPTS = 16;
constexpr std::string_view TEMP_SUFFIX = ".tmp";

// Keeps the temporary in the target's folder: "day/log.txt" with serial 7 gives
// "day/.log.txt.7.tmp".
std::string temp_name_for(const std::string& path, unsigned long long serial) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + "." + std::to_string(serial) +
         std::string(TEMP_SUFFIX);
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {}

AtomicFile::~AtomicFile() {
  if (committed_ || temp_.empty()) return;
  platform::close_file(file_);
  platform::remove_file(temp_);
}

// Clears temp_ after removing the file, so the destructor has nothing left to do. An error already
// recorded is not overwritten.
bool AtomicFile::fail(const std::string& reason) {
  if (error_.empty()) error_ = path_ + ": " + reason;
  platform::close_file(file_);
  if (!temp_.empty()) platform::remove_file(temp_);
  temp_.clear();
  return false;
}

bool AtomicFile::open() {
  if (!error_.empty() || file_.handle >= 0) return error_.empty();
  std::string reason;
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    const std::string candidate = temp_name_for(path_, g_temp_serial.fetch_add(1));
    if (platform::create_new_file(candidate, file_, reason)) {
      temp_ = candidate;
      return true;
    }
    // If nothing exists under the candidate name, the failure has another cause that a new number
    // would not cure.
    if (platform::file_kind(candidate) == platform::FileKind::Missing) break;  // not a name clash
  }
  return fail(reason);
}

bool AtomicFile::write(std::string_view bytes) {
  if (!error_.empty()) return false;
  if (file_.handle < 0) return fail("not open");
  std::string reason;
  if (!platform::write_all(file_, bytes.data(), bytes.size(), reason)) return fail(reason);
  return true;
}

bool AtomicFile::commit() {
  if (!error_.empty()) return false;
  if (file_.handle < 0) return fail("not open");
  std::string reason;
  if (!platform::sync_and_close(file_, reason)) return fail(reason);
  if (!platform::replace_file(temp_, path_, reason)) return fail(reason);
  committed_ = true;
  return true;
}

bool write_file_atomic(const std::string& path, std::string_view bytes, std::string* error) {
  AtomicFile f(path);
  const bool ok = f.open() && f.write(bytes) && f.commit();
  if (!ok && error) *error = f.error();
  return ok;
}

// The length test comes first because it keeps the subtraction below from wrapping; ".tmp" alone
// is rejected.
bool is_temporary_name(std::string_view file_name) {
  return file_name.size() > 1 + TEMP_SUFFIX.size() && file_name.front() == '.' &&
         file_name.substr(file_name.size() - TEMP_SUFFIX.size()) == TEMP_SUFFIX;
}
