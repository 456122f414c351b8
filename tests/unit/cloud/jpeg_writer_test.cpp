// The picture writer with both encoders: a baseline JPEG with three components that decodes to the
// grey picture, row 0 on top, and false (and no picture) whenever it cannot be written.
#include "jpeg_writer.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "jpeg_writer.h"
#include "stb_image.h"
#include "support/temp_dir.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

struct Decoded {
  int width = 0;
  int height = 0;
  int subsamp = -1;
  int colorspace = -1;
  std::vector<unsigned char> rgb;
};

// The header is read first because its size fixes the buffer, which the caller of tjDecompress2
// has to provide. A pitch of 0 means tightly packed rows, so pixel (x, y) starts at (y * width +
// x) * 3. After a false return `out` may be partly filled.
bool decode_turbo(const std::string& jpeg, Decoded& out) {
  const std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), &tjDestroy);
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj.get(), data, jpeg.size(), &out.width, &out.height, &out.subsamp,
                          &out.colorspace) != 0) {
    return false;
  }
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  return tjDecompress2(tj.get(), data, jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) ==
         0;
}

// The component count and sampling from the frame header; only a baseline frame (SOF0) counts.
int baseline_components(const std::string& jpeg) {
  // Starts behind the two-byte start marker and goes from segment to segment. The bound keeps
  // offset 9, the component count in a frame header, inside the data, so an empty or cut-off file
  // ends in -1.
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return -1;
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t len =
        (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker == 0xC0) return static_cast<unsigned char>(jpeg[i + 9]);
    // C4, C8 and CC lie among the frame markers but do not start a frame, so they are stepped over
    // like other segments.
    if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return -1;
    // The length counts its own two bytes but not the marker's: a segment at 2 with length 16 puts
    // the next one at 20.
    i += 2 + len;
  }
  return -1;
}

// Each TEST_P runs once per encoder, which save() takes from the parameter, so its expectations
// must hold for both. GoogleTest builds a new fixture for each run, which therefore starts with an
// empty folder.
class JpegWriter : public ::testing::TestWithParam<JpegEncoder> {
 protected:
  bool save(const std::string& name, int w, int h, const std::vector<unsigned char>& px, int quality = 90) {
    return save_jpg_gray_with(GetParam(), dir_.file(name), w, h, px, quality);
  }
  TempDir dir_;
};

TEST_P(JpegWriter, WhitePictureOfTheRequestedSizeWithThreeComponents) {
  ASSERT_TRUE(save("white.jpg", 1300, 8, std::vector<unsigned char>(1300 * 8, 255)));
  const std::string jpeg = read_file(dir_.file("white.jpg"));
  EXPECT_EQ(baseline_components(jpeg), 3);
  Decoded d;
  ASSERT_TRUE(decode_turbo(jpeg, d));
  EXPECT_EQ(d.width, 1300);
  EXPECT_EQ(d.height, 8);
  EXPECT_EQ(d.colorspace, TJCS_YCbCr);
  for (unsigned char v : d.rgb) ASSERT_GE(v, 254);

  // stb_image reads it as a three-component picture too.
  int w = 0, h = 0, comp = 0;
  ASSERT_TRUE(stbi_info(dir_.file("white.jpg").c_str(), &w, &h, &comp));
  EXPECT_EQ(w, 1300);
  EXPECT_EQ(h, 8);
  EXPECT_EQ(comp, 3);
}

TEST_P(JpegWriter, GreyValuesStayGreyAndRowZeroIsOnTop) {
  const int w = 64, h = 48;
  std::vector<unsigned char> px(w * h);
  for (int y = 0; y < h; ++y) {
    // The upper half is a flat 20 and the lower runs from 100 to 226 (100 + 2 * 63), so a flipped
    // picture misses the tolerance of 6 by far. The step falls at row 24, a multiple of the
    // 8-pixel block, so no luminance block straddles it and blurs it.
    for (int x = 0; x < w; ++x) px[y * w + x] = y < h / 2 ? 20 : static_cast<unsigned char>(100 + 2 * x);
  }
  ASSERT_TRUE(save("grey.jpg", w, h, px));
  Decoded d;
  ASSERT_TRUE(decode_turbo(read_file(dir_.file("grey.jpg")), d));
  ASSERT_EQ(d.width, w);
  ASSERT_EQ(d.height, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = &d.rgb[(y * w + x) * 3];
      EXPECT_NEAR(p[0], px[y * w + x], 6) << x << "," << y;
      EXPECT_EQ(p[0], p[1]) << x << "," << y;  // no colour cast
      EXPECT_EQ(p[1], p[2]) << x << "," << y;
    }
  }
}

TEST_P(JpegWriter, FailsWithoutWritingForBadInputOrPlace) {
  const std::vector<unsigned char> px(100 * 10, 128);
  EXPECT_FALSE(save("no/such/folder/a.jpg", 100, 10, px));
  EXPECT_FALSE(save("short.jpg", 100, 11, px));  // fewer pixels than width x height
  EXPECT_FALSE(save("zero.jpg", 0, 10, px));
  EXPECT_FALSE(save("negative.jpg", 100, -1, px));
  // JPEG stores the width in 16 bits, at most 65535. The buffer holds all 70000 pixels, so the
  // width alone has to cause the refusal.
  EXPECT_FALSE(save("wide.jpg", 70000, 1, std::vector<unsigned char>(70000, 1)));
  for (const char* name : {"short.jpg", "zero.jpg", "negative.jpg", "wide.jpg"}) {
    EXPECT_FALSE(testsupport::file_exists(dir_.file(name))) << name;
  }
  EXPECT_FALSE(testsupport::file_exists(dir_.file("no")));
}

TEST_P(JpegWriter, QualityIsClampedLikeTheReferenceEncoder) {
  const std::vector<unsigned char> px(32 * 32, 77);
  // Qualities outside 1 to 100 are accepted, not refused: 0, -5 and 500 must each still give a
  // picture that decodes.
  for (int q : {0, -5, 1, 50, 100, 500}) {
    EXPECT_TRUE(save("q.jpg", 32, 32, px, q)) << q;
    Decoded d;
    EXPECT_TRUE(decode_turbo(read_file(dir_.file("q.jpg")), d)) << q;
  }
}

INSTANTIATE_TEST_SUITE_P(BothEncoders, JpegWriter,
                         ::testing::Values(JpegEncoder::TurboJpeg, JpegEncoder::Stb), [](const auto& info) {
                           return info.param == JpegEncoder::Stb ? "Stb" : "TurboJpeg";
                         });

TEST(SaveJpgGray, SameFileAsEncodingTheRgbCopy) {
  // The grey plane passed as luminance gives the very bytes an RGB copy of the picture gives, also
  // for odd sizes, where the last column or row is repeated into the padding.
  const std::pair<int, int> sizes[] = {{131, 37}, {64, 48}, {1, 1}, {2, 3}, {17, 16}, {1300, 9}};
  TempDir dir;
  const std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), &tjDestroy);
  for (const auto& [w, h] : sizes) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h);
    std::vector<unsigned char> rgb;
    for (std::size_t i = 0; i < px.size(); ++i) {
      // i / w is the row, so the value depends on both position and row, and the cast keeps the
      // low byte. With w = 2, i = 3 gives 111 ^ 11 = 100.
      px[i] = static_cast<unsigned char>((i * 37) ^ (i / w * 11));
      rgb.insert(rgb.end(), {px[i], px[i], px[i]});
    }
    ASSERT_TRUE(save_jpg_gray(dir.file("g.jpg"), w, h, px, 90));
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Quality and 4:2:0 sampling have to match what save_jpg_gray uses, or the bytes differ. The
    // library allocates the null `buf` itself, so the result is copied before tjFree releases it.
    ASSERT_EQ(tjCompress2(tj.get(), rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0), 0);
    const std::string reference(reinterpret_cast<const char*>(buf), size);
    tjFree(buf);
    EXPECT_TRUE(read_file(dir.file("g.jpg")) == reference) << w << "x" << h;
  }
}

}  // namespace
