// The configuration loader on arbitrary file contents: comment stripping, every key, the limits.
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  AppConfig c;
  std::vector<std::string> warnings;
  apply_config_text(strip_comment_lines(bytes), c, &warnings);
  // The limits hold whatever the text said.
  if (c.count.point_dilate < 1 || c.count.point_dilate > 64) __builtin_trap();
  if (c.filter.poly_n != static_cast<int>(c.filter.polygon.size()) || c.filter.poly_n < 3) __builtin_trap();
  if (c.log.retain_days < 1 || c.filter.tail_cut.support_rows > 4) __builtin_trap();
  int h = 0, m = 0, s = 0;
  parse_clean_time(bytes, h, m, s);
  return 0;
}
