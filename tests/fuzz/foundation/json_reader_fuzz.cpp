// Every reader of the lenient JSON field reader on arbitrary text, with the keys and groups that
// commands and the configuration use.
#include <cstdint>
#include <string>
#include <vector>

#include "json_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const char* const keys[] = {"function", "scan",        "task_id", "scanTime",
                                     "l",        "maxPerLayer", "polygon", "k"};
  for (const char* key : keys) {
    std::string s;
    double d = 0;
    bool b = false;
    std::vector<std::pair<double, double>> pts;
    json_get_string(text, key, s);
    json_get_number(text, key, d);
    json_get_bool(text, key, b);
    json_get_point_array(text, key, pts);
    json_get_raw(text, "filter", key);
    json_get_point_array(text, "filter", key, pts);
    json_get_bool(text, "log", key, b);
  }
  json_quote(text);
  unquote(text);
  return 0;
}
