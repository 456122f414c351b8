/*
 * Turns one path component into a name Windows stores unchanged. The order matters: forbidden
 * characters are replaced first, trailing dots and spaces dropped next, and only the resulting
 * name is tested for a reserved device stem.
 */
#include <array>
#include <cctype>

#include "platform/fs.h"

namespace platform {
namespace {

bool is_forbidden_on_windows(char ch) {
  // Where char is signed, UTF-8 bytes would be negative and wrongly count as below 0x20.
  const auto u = static_cast<unsigned char>(ch);
  if (u < 0x20) return true;
  switch (ch) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
    case '/':
    case '\\':
      return true;
    default:
      return false;
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Windows opens a device, not a file, for these names, whatever follows the first dot.
bool is_reserved_device_name(std::string_view stem) {
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (const std::string_view r : plain) {
    if (equals_ignoring_case(stem, r)) return true;
  }
  // Guards the substr calls: three letters plus at least one byte of number.
  if (stem.size() < 4) return false;
  const std::string_view port = stem.substr(3);
  // A digit, or superscript one, two or three (in UTF-8), which Windows reads as the digit.
  const bool numbered = (port.size() == 1 && port[0] >= '0' && port[0] <= '9') || port == "\xC2\xB9" ||
                        port == "\xC2\xB2" || port == "\xC2\xB3";
  if (!numbered) return false;
  return equals_ignoring_case(stem.substr(0, 3), "COM") || equals_ignoring_case(stem.substr(0, 3), "LPT");
}

}  // namespace

std::string windows_file_name(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    if (is_forbidden_on_windows(ch)) ch = '_';
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // Reached by names made only of dots and spaces, such as "...".
  if (out.empty()) return "_";
  // The first dot ends the stem, so "nul.tar.gz" becomes "nul_.tar.gz", while "console.txt" stays
  // as it is.
  const std::size_t dot = out.find('.');
  const std::size_t stem_end = dot == std::string::npos ? out.size() : dot;
  if (!is_reserved_device_name(std::string_view(out).substr(0, stem_end))) return out;
  return out.substr(0, stem_end) + "_" + out.substr(stem_end);
}

}  // namespace platform
