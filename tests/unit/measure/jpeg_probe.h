#pragma once
// Reads back the pictures the service writes: size and grey values of a JPEG file.

#include <string>
#include <vector>

namespace measuretest {

struct GreyPicture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> grey;  // row-major, row 0 on top
  // True when the pixel decodes closer to white than to black.
  bool white(int x, int y) const { return grey[static_cast<std::size_t>(y) * width + x] >= 128; }
};

// Decodes `path`; false when it is not a readable JPEG.
bool read_jpeg(const std::string& path, GreyPicture& out);

}  // namespace measuretest
