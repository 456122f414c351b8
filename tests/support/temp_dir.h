#pragma once
// A fresh folder under the system's temporary directory, removed with everything inside on
// destruction.

#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` inside the folder.
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` to `rel`, creating the folders on the way.
  void write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file, or "" when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// The text of a failure as the writers give it, "<path>: <reason>", in the form a test can compare:
// on POSIX the whole text; on Windows, which words the system's reason in its own language, the text
// up to the reason, followed by "<reason>".
std::string failure_text(const std::string& text);

}  // namespace testsupport
