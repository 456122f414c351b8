/*
 * Gives a test a folder of its own for the life of a TempDir, and helpers to fill it, read files
 * back and compare failure texts. Construction throws if no folder can be made, so a constructed
 * object has a path; the destructor opens up permissions and then deletes the tree.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
#if defined(_WIN32)
  // No mkdtemp: a random name, created only when it is new.
  std::random_device rd;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path p = fs::temp_directory_path() / ("pavo2-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) path_ = p.generic_string();
  }
  if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
#else
  std::string pattern = (fs::temp_directory_path() / "pavo2-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because changing permissions follows them to their targets, which may lie
    // outside the folder. A directory gets its rights before the iterator steps into it.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
  const fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::string read_file(const std::string& path) {
  // The path is UTF-8 text, as the service's own paths are.
  std::ifstream in(fs::u8path(path), std::ios::binary);
  // An empty file and an unreadable one look the same to the caller.
  if (!in) return std::string();
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string failure_text(const std::string& text) {
#if defined(_WIN32)
  // The drive colon of a Windows path has no space after it, so it does not match.
  const std::size_t colon = text.rfind(": ");
  return colon == std::string::npos ? text : text.substr(0, colon) + ": <reason>";
#else
  return text;
#endif
}

}  // namespace testsupport
