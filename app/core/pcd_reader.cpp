// Reading back the ASCII PCD files the service writes, for an analysis that starts from a task folder.

#include "pcd_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Moves `pos` past the line feed, or to text.size() when the last line has none, which is the
// value the caller tests for the end. One trailing CR is dropped, so CRLF files read the same.
std::string_view next_line(std::string_view text, std::size_t& pos) {
  const std::size_t end = text.find('\n', pos);
  std::string_view line =
      text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Three finite numbers separated by blanks, nothing else on the line.
bool read_xyz(std::string_view line, double v[3]) {
  // strtod needs a terminated string; run on the view itself it would skip the line feed as a
  // blank and take numbers from the next line.
  std::string copy(line);
  const char* p = copy.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    v[i] = std::strtod(p, &end);
    if (end == p || errno == ERANGE || !std::isfinite(v[i])) return false;
    p = end;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0';
}

}  // namespace

bool read_pcd_ascii(const std::string& text, std::vector<CountPoint>& out, std::string& error) {
  out.clear();
  std::size_t pos = 0;
  long long points = -1;
  bool xyz = false;
  for (;;) {
    if (pos >= text.size()) {
      error = "PCD header without a \"DATA ascii\" line";
      return false;
    }
    const std::string_view line = next_line(text, pos);
    if (line.empty() || line[0] == '#') continue;
    if (starts_with(line, "FIELDS")) xyz = line == "FIELDS x y z";
    if (starts_with(line, "POINTS ")) {
      char* end = nullptr;
      const std::string n(line.substr(7));
      points = std::strtoll(n.c_str(), &end, 10);
      // Both -1 (no POINTS line) and -2 (unreadable count, such as "12x") fail the check after the
      // header.
      if (end == n.c_str() || *end != '\0' || points < 0) points = -2;
    }
    if (starts_with(line, "DATA")) {
      if (line != "DATA ascii") {
        error = "PCD data is not ascii";
        return false;
      }
      break;
    }
  }
  if (!xyz || points < 0) {
    error = xyz ? "PCD header without a valid POINTS count" : "PCD fields are not \"x y z\"";
    return false;
  }
  // The count says how much room is needed; the text itself bounds what can be true.
  if (static_cast<unsigned long long>(points) > text.size() / 6 + 1) {
    error = "PCD POINTS " + std::to_string(points) + " is more than the file can hold";
    return false;
  }
  out.reserve(static_cast<std::size_t>(points));
  for (long long i = 0; i < points; ++i) {
    double v[3];
    // A blank line among the points counts as unreadable, unlike in the header.
    if (pos >= text.size() || !read_xyz(next_line(text, pos), v)) {
      error =
          "PCD point " + std::to_string(i + 1) + " of " + std::to_string(points) + " missing or unreadable";
      out.clear();
      return false;
    }
    out.push_back(CountPoint{v[0], v[1], v[2]});
  }
  // Text after the last counted point is not looked at.
  return true;
}
