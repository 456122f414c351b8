#pragma once
// The picture writer: grey-scale JPEG files, whole or absent, and the JPEG encoders behind it. The service
// uses TurboJpeg; Stb is kept so that the benchmarks and tests can hold the two side by side. Where no
// TurboJpeg exists for the target (the Windows build) every picture is written by Stb, whichever encoder is
// asked for.

#include <string>
#include <vector>

// Writes `pixels` (width x height grey values, row 0 on top) as a baseline JPEG with three
// components (4:2:0) at `quality` (0 means 90; clamped to 1..100); true when the file was written.
// False, writing nothing, for sizes outside 1..65535 or fewer than width x height pixels; false with
// `*error` (the file and the system's reason) when the file could not be written. Whole or absent.
bool save_jpg_gray(const std::string& filename, int width, int height,
                   const std::vector<unsigned char>& pixels, int quality, std::string* error = nullptr);

enum class JpegEncoder { TurboJpeg, Stb };

#if defined(MEASURE_NO_TURBOJPEG)
inline constexpr JpegEncoder SERVICE_JPEG_ENCODER = JpegEncoder::Stb;
#else
inline constexpr JpegEncoder SERVICE_JPEG_ENCODER = JpegEncoder::TurboJpeg;
#endif

// save_jpg_gray with a chosen encoder: a baseline JPEG with three components (grey in red, green and
// blue), row 0 on top, at `quality` (0 means 90; clamped to 1..100). False for a size outside
// 1..65535, fewer than width x height pixels, an encoder failure or a file that cannot be written; only
// the last one sets `*error` (the file and the system's reason). The file is whole or absent.
bool save_jpg_gray_with(JpegEncoder encoder, const std::string& filename, int width, int height,
                        const std::vector<unsigned char>& pixels, int quality, std::string* error = nullptr);
