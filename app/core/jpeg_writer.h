#pragma once
// The JPEG encoders behind save_jpg_gray. The service uses TurboJpeg; Stb is kept so that the
// benchmarks and tests can hold the two side by side. Where no TurboJpeg exists for the target (the
// Windows build) every picture is written by Stb, whichever encoder is asked for.

#include <string>
#include <vector>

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
