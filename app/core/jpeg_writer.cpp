// Grey-scale pictures as baseline JPEG files with three components.
//
// A grey pixel g in red, green and blue becomes Y = g, Cb = Cr = 128 exactly in the JPEG colour
// transform, so the TurboJpeg path hands the grey plane over as the luminance plane and two constant
// chroma planes: the same file as from an RGB copy of the picture, without building the copy.

#include "jpeg_writer.h"

#if !defined(MEASURE_NO_TURBOJPEG)
#include <turbojpeg.h>
#endif

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "atomic_file.h"
#include "stb_image_write.h"

namespace {

constexpr int JPEG_MAX_SIDE = 65535;
constexpr unsigned char NEUTRAL_CHROMA = 128;

int effective_quality(int quality) {
  if (quality == 0) return 90;
  return quality < 1 ? 1 : (quality > 100 ? 100 : quality);
}

bool valid_input(int width, int height, const std::vector<unsigned char>& pixels) {
  if (width < 1 || height < 1 || width > JPEG_MAX_SIDE || height > JPEG_MAX_SIDE) return false;
  return pixels.size() / static_cast<std::size_t>(width) >= static_cast<std::size_t>(height);
}

#if !defined(MEASURE_NO_TURBOJPEG)
// The grey picture as a luminance plane of the padded size the 4:2:0 encoder reads (even width and
// height); an odd last column or row is repeated, as the encoder does for an RGB source.
const unsigned char* luminance_plane(int width, int height, const std::vector<unsigned char>& pixels,
                                     std::vector<unsigned char>& padded, int& stride) {
  const int pw = tjPlaneWidth(0, width, TJSAMP_420);
  const int ph = tjPlaneHeight(0, height, TJSAMP_420);
  stride = width;
  if (pw == width && ph == height) return pixels.data();
  const auto w = static_cast<std::size_t>(width);
  padded.resize(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph));
  for (int row = 0; row < ph; ++row) {
    const unsigned char* src = pixels.data() + static_cast<std::size_t>(row < height ? row : height - 1) * w;
    unsigned char* dst = padded.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(pw);
    std::memcpy(dst, src, w);
    for (int col = width; col < pw; ++col) dst[col] = src[width - 1];
  }
  stride = pw;
  return padded.data();
}

bool encode_turbojpeg(const std::string& filename, int width, int height,
                      const std::vector<unsigned char>& pixels, int quality, std::string* error) {
  const std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), &tjDestroy);
  if (!tj) return false;
  const int chroma_w = tjPlaneWidth(1, width, TJSAMP_420);
  const int chroma_h = tjPlaneHeight(1, height, TJSAMP_420);
  if (chroma_w < 1 || chroma_h < 1) return false;
  std::vector<unsigned char> padded;
  int luma_stride = width;
  const unsigned char* luma = luminance_plane(width, height, pixels, padded, luma_stride);
  const std::vector<unsigned char> chroma(
      static_cast<std::size_t>(chroma_w) * static_cast<std::size_t>(chroma_h), NEUTRAL_CHROMA);
  const unsigned char* planes[3] = {luma, chroma.data(), chroma.data()};
  const int strides[3] = {luma_stride, chroma_w, chroma_w};
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  const int rc = tjCompressFromYUVPlanes(tj.get(), planes, width, strides, height, TJSAMP_420, &jpeg,
                                         &jpeg_size, quality, 0);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, &tjFree);
  if (rc != 0 || !jpeg) return false;
  return write_file_atomic(filename, std::string_view(reinterpret_cast<const char*>(jpeg), jpeg_size), error);
}
#endif

void append_to_string(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool encode_stb(const std::string& filename, int width, int height, const std::vector<unsigned char>& pixels,
                int quality, std::string* error) {
  // stb indexes the picture with int offsets.
  if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) >
      static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  // stb writes a one-component source as three equal components, the same as an RGB copy.
  std::string jpeg;
  if (stbi_write_jpg_to_func(append_to_string, &jpeg, width, height, 1, pixels.data(), quality) == 0)
    return false;
  return write_file_atomic(filename, jpeg, error);
}

}  // namespace

bool save_jpg_gray_with(JpegEncoder encoder, const std::string& filename, int width, int height,
                        const std::vector<unsigned char>& pixels, int quality, std::string* error) {
  if (!valid_input(width, height, pixels)) return false;
  const int q = effective_quality(quality);
#if defined(MEASURE_NO_TURBOJPEG)
  (void)encoder;
  return encode_stb(filename, width, height, pixels, q, error);
#else
  if (encoder == JpegEncoder::Stb) return encode_stb(filename, width, height, pixels, q, error);
  return encode_turbojpeg(filename, width, height, pixels, q, error);
#endif
}

bool save_jpg_gray(const std::string& filename, int width, int height,
                   const std::vector<unsigned char>& pixels, int quality, std::string* error) {
  return save_jpg_gray_with(SERVICE_JPEG_ENCODER, filename, width, height, pixels, quality, error);
}
