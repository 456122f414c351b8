// Output files and the scan conversion: the PCD writer against the floor of writing the same bytes
// and against stream formatting, both JPEG encoders, and the per-sample cost of the area filter.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "filter.h"
#include "io_utils.h"
#include "jpeg_writer.h"

namespace {

// Wall time of the measured loop, for the counters ns_per_point and ns_per_sample.
class LoopClock {
 public:
  LoopClock() : start_(std::chrono::steady_clock::now()) {}
  double ns_per_item(std::uint64_t items) const {
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    return items ? ns / static_cast<double>(items) : 0.0;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

constexpr std::size_t CLOUD_POINTS = 1500000;

struct Cloud {
  std::vector<double> xs, ys, zs;
};

// A count-sized cloud: 300 points per scan line inside the default area, z in millimetres.
const Cloud& cloud() {
  static const Cloud c = [] {
    Cloud out;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> x(-650.0, 650.0);
    std::uniform_real_distribution<double> y(0.0, 670.0);
    for (std::size_t i = 0; i < CLOUD_POINTS; ++i) {
      out.xs.push_back(x(rng));
      out.ys.push_back(y(rng));
      out.zs.push_back(10 * 20.0 * static_cast<double>(i / 300 * 20) / 1000);
    }
    return out;
  }();
  return c;
}

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("cloud_bench_" + std::to_string(getpid()) + "_" + name))
      .string();
}

std::size_t file_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

void BM_SavePcdAscii(benchmark::State& state) {
  const Cloud& c = cloud();
  const std::string path = temp_path("writer.pcd");
  const LoopClock clock;
  for (auto _ : state) save_pcd_ascii(path, c.xs, c.ys, c.zs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size(path)));
  state.counters["ns_per_point"] = clock.ns_per_item(state.iterations() * CLOUD_POINTS);
  std::filesystem::remove(path);
}
BENCHMARK(BM_SavePcdAscii)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the finished bytes written with one fwrite.
void BM_FwriteSameBytes(benchmark::State& state) {
  const Cloud& c = cloud();
  const std::string path = temp_path("floor.pcd");
  save_pcd_ascii(path, c.xs, c.ys, c.zs);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const LoopClock clock;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["ns_per_point"] = clock.ns_per_item(state.iterations() * CLOUD_POINTS);
  std::filesystem::remove(path);
}
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same text by formatting every value through a stream, then one fwrite.
void BM_StreamFormatting(benchmark::State& state) {
  const Cloud& c = cloud();
  const std::string path = temp_path("stream.pcd");
  std::size_t size = 0;
  const LoopClock clock;
  for (auto _ : state) {
    std::ostringstream os;
    os.setf(std::ios::fixed, std::ios::floatfield);
    os.precision(1);
    for (std::size_t i = 0; i < CLOUD_POINTS; ++i) os << c.xs[i] << ' ' << c.ys[i] << ' ' << c.zs[i] << '\n';
    const std::string text = os.str();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    size = text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["ns_per_point"] = clock.ns_per_item(state.iterations() * CLOUD_POINTS);
  std::filesystem::remove(path);
}
BENCHMARK(BM_StreamFormatting)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same text with std::to_chars for every value, then one fwrite.
void BM_ToCharsFormatting(benchmark::State& state) {
  const Cloud& c = cloud();
  const std::string path = temp_path("tochars.pcd");
  std::size_t size = 0;
  const LoopClock clock;
  for (auto _ : state) {
    std::string text;
    text.reserve(CLOUD_POINTS * 24);
    char buf[64];
    for (std::size_t i = 0; i < CLOUD_POINTS; ++i) {
      for (double v : {c.xs[i], c.ys[i], c.zs[i]}) {
        text.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1).ptr);
        text += ' ';
      }
      text.back() = '\n';
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    size = text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["ns_per_point"] = clock.ns_per_item(state.iterations() * CLOUD_POINTS);
  std::filesystem::remove(path);
}
BENCHMARK(BM_ToCharsFormatting)->Unit(benchmark::kMillisecond)->UseRealTime();

// A check picture: black with white blocks, as the slice rasters look.
std::vector<unsigned char> picture(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      px[static_cast<std::size_t>(y) * w + x] = ((y / 40) % 2 && (x / 30) % 2) ? 255 : 0;
  }
  return px;
}

void BM_SaveJpgGray(benchmark::State& state) {
  const auto encoder = static_cast<JpegEncoder>(state.range(0));
  const int w = 1300;
  const int h = static_cast<int>(state.range(1));
  const std::vector<unsigned char> px = picture(w, h);
  const std::string path = temp_path("picture.jpg");
  for (auto _ : state) {
    if (!save_jpg_gray_with(encoder, path, w, h, px, 90)) state.SkipWithError("encoder failed");
  }
  state.SetLabel(encoder == JpegEncoder::Stb ? "stb_image_write" : "TurboJPEG");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * px.size()));
  std::filesystem::remove(path);
}
BENCHMARK(BM_SaveJpgGray)
    ->ArgNames({"encoder", "height"})
    ->Args({static_cast<int>(JpegEncoder::TurboJpeg), 2000})
    ->Args({static_cast<int>(JpegEncoder::Stb), 2000})
    ->Args({static_cast<int>(JpegEncoder::TurboJpeg), 20000})
    ->Args({static_cast<int>(JpegEncoder::Stb), 20000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One 3600-sample scan line through the conversion and the default area polygon.
void BM_ScanConvertPoints(benchmark::State& state) {
  const AppConfig c;
  pavo2::pavo_packet_info_scan_t line;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dist(0, 600);
  for (int i = 0; i < 3600; ++i) {
    pavo2::pavo_response_scan s{};
    s.angle = static_cast<std::uint16_t>(i * 10);
    s.distance = static_cast<std::uint16_t>(dist(rng));
    line.vec_buff.push_back(s);
  }
  std::vector<CountPoint> out;
  out.reserve(4000);
  const LoopClock clock;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(scan_convert_points(line, 100.0, out, c));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * line.vec_buff.size()));
  state.counters["ns_per_sample"] = clock.ns_per_item(state.iterations() * line.vec_buff.size());
}
BENCHMARK(BM_ScanConvertPoints);

}  // namespace

BENCHMARK_MAIN();
