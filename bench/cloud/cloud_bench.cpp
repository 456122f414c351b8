// Output files and the scan conversion: the PCD writer beside the floors of writing the same bytes (on
// the disk and on a RAM file system) and beside the ASCII writer of a common point-cloud library (its
// command-line converter, run in the same case), stream formatting and std::to_chars; the JPEG writer beside
// stb_image_write in the same case; and the per-sample cost of the area filter. Run it on one core (`taskset
// -c 4`).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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

#include "atomic_file.h"
#include "filter.h"
#include "jpeg_writer.h"
#include "pcd_writer.h"
#include "stream_continuity.h"
#include "support/process.h"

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

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The library converter run once on `in`, writing `out` in `format` (0 ASCII, 1 binary); its wall time
// in milliseconds, or a negative value when it failed.
double pcl_convert_ms(const std::string& in, const std::string& out, const char* format) {
  testsupport::ProcessOptions o;
  o.argv = {"pcl_convert_pcd_ascii_binary", in, out, format};
  const auto t0 = std::chrono::steady_clock::now();
  const testsupport::RunResult r = testsupport::run_process(o, std::chrono::seconds(120));
  const double ms = ms_since(t0);
  return r.exit_code == 0 ? ms : -1.0;
}

// The folder a case writes to: the temporary folder (a disk) or, for range 1, the RAM file system.
std::string case_folder(benchmark::State& state) {
  if (state.range(0) == 1) return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "";
  return std::filesystem::temp_directory_path().string();
}

// The PCD writer as the service runs it (straight from the points, formatting on up to four threads
// while it writes) and in its plain form (one thread), beside floors from the same run: the same bytes
// through the same whole-or-absent path (temporary file written in the writer's 1 MiB pieces, flush to
// the disk, rename: whole_ms) and with one fwrite (fwrite_ms). Every file is new (the previous ones are
// removed untimed), as a task folder's are. On the disk also the ASCII writer of a common point-cloud
// library on the same cloud: its converter from a binary PCD to ASCII, less the same converter from
// binary to binary (process start, loading, a binary write), so what remains is its ASCII formatting
// and writing. Medians of the iterations.
void BM_PcdWriterBesideFloor(benchmark::State& state) {
  const std::string folder = case_folder(state);
  if (folder.empty()) {
    state.SkipWithError("no RAM file system at /dev/shm");
    return;
  }
  const Cloud& c = cloud();
  std::vector<CountPoint> pts;
  for (std::size_t i = 0; i < CLOUD_POINTS; ++i) pts.push_back({c.xs[i], c.ys[i], c.zs[i]});
  const auto in_folder = [&folder](const std::string& name) {
    return folder + "/cloud_bench_" + std::to_string(getpid()) + "_" + name;
  };
  const std::string path = in_folder("writer.pcd");
  save_pcd_points(path, pts);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string binary = temp_path("binary.pcd");
  const bool have_pcl = state.range(0) == 0 && pcl_convert_ms(path, binary, "1") >= 0;
  std::vector<double> writer, plain, fwrite_floor, whole, pcl;
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  for (auto _ : state) {
    const std::string names[] = {in_folder("w.pcd"), in_folder("p.pcd"), in_folder("f.pcd"),
                                 in_folder("a.pcd")};
    auto t0 = std::chrono::steady_clock::now();
    save_pcd_points(names[0], pts);
    writer.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    save_pcd_points_plain(names[1], pts);
    plain.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    std::FILE* f = std::fopen(names[2].c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    fwrite_floor.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    {
      AtomicFile file(names[3]);
      file.open();
      for (std::size_t at = 0; at < bytes.size(); at += PIECE)
        file.write(std::string_view(bytes).substr(at, PIECE));
      file.commit();
    }
    whole.push_back(ms_since(t0));
    for (const std::string& name : names) std::filesystem::remove(name);
    if (have_pcl && pcl.size() < 3) {
      const double ascii = pcl_convert_ms(binary, temp_path("pcl_ascii.pcd"), "0");
      const double base = pcl_convert_ms(binary, temp_path("pcl_binary.pcd"), "1");
      if (ascii >= 0 && base >= 0) pcl.push_back(ascii - base);
    }
  }
  const double w = median(writer);
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["writer_ms"] = w;
  state.counters["plain_ms"] = median(plain);
  state.counters["fwrite_ms"] = median(fwrite_floor);
  state.counters["x_fwrite"] = w / median(fwrite_floor);
  state.counters["whole_ms"] = median(whole);
  state.counters["x_whole"] = w / median(whole);
  if (!pcl.empty()) {
    state.counters["pcl_ms"] = median(pcl);
    state.counters["pcl_x_slower"] = median(pcl) / w;
  } else if (state.range(0) == 0) {
    state.SetLabel("pcl_convert_pcd_ascii_binary (pcl-tools) not found: no library figure");
  }
  for (const std::string& p : {path, binary, temp_path("pcl_ascii.pcd"), temp_path("pcl_binary.pcd")})
    std::filesystem::remove(p);
}
BENCHMARK(BM_PcdWriterBesideFloor)
    ->ArgName("ram")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(7);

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

// The picture writer (TurboJPEG) beside stb_image_write on the same picture, in the same case.
void BM_JpegBesideStb(benchmark::State& state) {
  const int w = 1300;
  const int h = static_cast<int>(state.range(0));
  const std::vector<unsigned char> px = picture(w, h);
  const std::string path = temp_path("picture.jpg");
  std::vector<double> turbo, stb;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!save_jpg_gray_with(JpegEncoder::TurboJpeg, path, w, h, px, 90))
      state.SkipWithError("encoder failed");
    turbo.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    if (!save_jpg_gray_with(JpegEncoder::Stb, path, w, h, px, 90)) state.SkipWithError("encoder failed");
    stb.push_back(ms_since(t0));
  }
  state.counters["writer_ms"] = median(turbo);
  state.counters["stb_ms"] = median(stb);
  state.counters["x_stb"] = median(turbo) / median(stb);
  std::filesystem::remove(path);
}
BENCHMARK(BM_JpegBesideStb)
    ->ArgName("height")
    ->Arg(2000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// A 3600-sample scan line of random distances up to 1200 mm.
pavo2::pavo_packet_info_scan_t random_line() {
  pavo2::pavo_packet_info_scan_t line;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dist(0, 600);
  for (int i = 0; i < 3600; ++i) {
    line.vec_buff.push_back(pavo2::pavo_response_scan{static_cast<std::uint16_t>(i * 10),
                                                      static_cast<std::uint16_t>(dist(rng)), 0});
  }
  return line;
}

// One 3600-sample scan line through the conversion and the default area polygon.
void BM_ScanConvertPoints(benchmark::State& state) {
  const AppConfig c;
  const pavo2::pavo_packet_info_scan_t line = random_line();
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

// What the stream's bookkeeping adds to a collected line: the same 3600-sample line converted, as the
// collector does, with and without the tracker's note of its arrival, alternating in one loop. The
// counter extra_ns_per_line is the difference, x_floor the ratio to the conversion alone.
void BM_StreamBookkeepingBesideTheLine(benchmark::State& state) {
  const AppConfig c;
  const pavo2::pavo_packet_info_scan_t line = random_line();
  std::vector<CountPoint> out;
  out.reserve(4000);
  StreamTracker tracker;
  tracker.start(1);
  std::int64_t recv_us = 1;
  double plain_ns = 0;
  double tracked_ns = 0;
  std::uint64_t lines = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    out.clear();
    benchmark::DoNotOptimize(scan_convert_points(line, 100.0, out, c));
    const Clock::time_point t1 = Clock::now();
    out.clear();
    tracker.arrived(recv_us += 20000);
    benchmark::DoNotOptimize(scan_convert_points(line, 100.0, out, c));
    const Clock::time_point t2 = Clock::now();
    plain_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    tracked_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++lines;
  }
  benchmark::DoNotOptimize(tracker.until(recv_us, 50.0));
  state.counters["ns_per_line"] = lines ? plain_ns / static_cast<double>(lines) : 0.0;
  state.counters["extra_ns_per_line"] = lines ? (tracked_ns - plain_ns) / static_cast<double>(lines) : 0.0;
  state.counters["x_floor"] = plain_ns > 0 ? tracked_ns / plain_ns : 0.0;
}
BENCHMARK(BM_StreamBookkeepingBesideTheLine)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
