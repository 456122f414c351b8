/*
 * Decodes a JPEG file into one grey byte per pixel, using stb_image, whose JPEG decoder is
 * compiled into this source.
 */
#include "jpeg_probe.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace measuretest {

bool read_jpeg(const std::string& path, GreyPicture& out) {
  int w = 0;
  int h = 0;
  int comp = 0;
  // The final 1 requests one channel, so the buffer holds w * h bytes whatever comp reports.
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &comp, 1);
  if (!data) return false;
  out.width = w;
  out.height = h;
  out.grey.assign(data, data + static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  stbi_image_free(data);
  return true;
}

}  // namespace measuretest
