#include "atomic_file.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Distinguishes the temporaries of writers running at the same moment; the process id in the name
// keeps another process's leftovers from ever colliding with them, and a name that exists anyway is
// skipped by trying the next number.
std::atomic<unsigned long long> g_temp_serial{0};
constexpr int TEMP_ATTEMPTS = 16;
constexpr std::string_view TEMP_SUFFIX = ".tmp";

std::string temp_name_for(const std::string& path, unsigned long long serial) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + "." + std::to_string(platform::process_id()) + "-" +
         std::to_string(serial) + std::string(TEMP_SUFFIX);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string_view::npos;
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

namespace {

// Copies `from` into `to` piece by piece.
bool copy_into(const std::string& from, AtomicFile& to, std::string& reason) {
  std::FILE* in = platform::open_file(from, "rb");
  if (!in) {
    reason = "cannot read " + from;
    return false;
  }
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  const std::unique_ptr<char[]> buffer(new char[PIECE]);
  bool ok = to.open();
  while (ok) {
    const std::size_t got = std::fread(buffer.get(), 1, PIECE, in);
    if (got > 0) ok = to.write(std::string_view(buffer.get(), got));
    if (got < PIECE) break;
  }
  if (ok && std::ferror(in)) reason = "cannot read " + from;
  const bool read_ok = !std::ferror(in);
  std::fclose(in);
  return ok && read_ok && to.commit();
}

}  // namespace

bool duplicate_file(const std::string& from, const std::string& to, std::string* error) {
  std::string reason;
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    const std::string candidate = temp_name_for(to, g_temp_serial.fetch_add(1));
    const platform::ShareResult shared = platform::share_file(from, candidate, reason);
    if (shared == platform::ShareResult::Exists) continue;
    if (shared == platform::ShareResult::Failed) break;
    const bool replaced = platform::replace_file(candidate, to, reason);
    // Also when `to` was already a name of the same file, where a rename leaves both names.
    platform::remove_file(candidate);
    if (replaced) return true;
    if (error) *error = to + ": " + reason;
    return false;
  }
  // A file system without links: a copy.
  AtomicFile copy(to);
  reason.clear();
  if (copy_into(from, copy, reason)) return true;
  if (error) *error = copy.error().empty() ? to + ": " + reason : copy.error();
  return false;
}

std::optional<unsigned long> temporary_owner(std::string_view file_name) {
  if (!is_temporary_name(file_name)) return std::nullopt;
  // ".<name>.<pid>-<n>" or ".<name>.<n>" once the ".tmp" is off: the part after the last dot.
  const std::string_view stem = file_name.substr(0, file_name.size() - TEMP_SUFFIX.size());
  const std::size_t dot = stem.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  const std::string_view tail = stem.substr(dot + 1);
  const std::size_t dash = tail.find('-');
  if (dash == std::string_view::npos)
    return all_digits(tail) ? std::optional<unsigned long>(0) : std::nullopt;
  if (!all_digits(tail.substr(0, dash)) || !all_digits(tail.substr(dash + 1))) return std::nullopt;
  return std::strtoul(std::string(tail.substr(0, dash)).c_str(), nullptr, 10);
}

// The length test comes first because it keeps the subtraction below from wrapping; ".tmp" alone
// is rejected.
bool is_temporary_name(std::string_view file_name) {
  return file_name.size() > 1 + TEMP_SUFFIX.size() && file_name.front() == '.' &&
         file_name.substr(file_name.size() - TEMP_SUFFIX.size()) == TEMP_SUFFIX;
}
