// Cost of the driver-side scan filters on one 3600-sample line (0.1 degree steps), as the receive
// thread runs them. Every iteration restores the pristine line first; BM_CopyLine shows that cost.
//
//   cmake --preset release -B build/release && cmake --build build/release --target filters_bench
//   build/release/bench/filters/filters_bench

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pavo2/LdrAlgorithm.h"
#include "pavo2/pavo2_filter.h"
#include "pavo2/pavo2_sample_fate.h"

namespace {

using pavo2::pavo_response_scan_t;

constexpr int LINE_SAMPLES = 3600;

std::uint16_t clamp_u16(double v) {
  if (!(v > 0.0)) return 0;
  if (v > 65535.0) return 65535;
  return static_cast<std::uint16_t>(v);
}

// A room of 8 m x 5 m (device units of 2 mm) seen from an off-centre sensor, with a box in front of
// one wall (two depth edges), a retro-reflective strip, range noise and a few missing returns: the
// kind of line the service sees.
std::vector<pavo_response_scan_t> room_line() {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 3.0);
  std::uniform_int_distribution<int> glow(-80, 80);
  std::uniform_int_distribution<int> dropout(0, 99);
  std::vector<pavo_response_scan_t> line(LINE_SAMPLES);
  const double half_x[2] = {2500.0, 1500.0};  // sensor 2500 units from the left wall, 1500 from the right
  const double half_y[2] = {1000.0, 1500.0};  // 1000 units from the front wall, 1500 from the back
  for (int k = 0; k < LINE_SAMPLES; ++k) {
    const double rad = k * 0.1 * 3.141592653589793 / 180.0;
    const double c = std::cos(rad), s = std::sin(rad);
    double r = 1e9;
    if (c > 1e-9) r = std::min(r, half_x[1] / c);
    if (c < -1e-9) r = std::min(r, half_x[0] / -c);
    if (s > 1e-9) r = std::min(r, half_y[1] / s);
    if (s < -1e-9) r = std::min(r, half_y[0] / -s);
    if (k >= 600 && k < 900) r = std::min(r, 700.0 / s);  // the box
    int intensity = 400 + glow(rng);
    if (k >= 1500 && k < 1512) intensity = 1500;  // the reflective strip
    line[k].angle = static_cast<std::uint16_t>(k * 10);
    line[k].distance = dropout(rng) < 2 ? 0 : clamp_u16(r + noise(rng));
    line[k].intensity = static_cast<std::uint16_t>(intensity);
  }
  return line;
}

// Uniformly random ranges and intensities: every sample sees a tail, the worst case of the tail filter.
std::vector<pavo_response_scan_t> random_line() {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> dist(0, 20000);
  std::uniform_int_distribution<int> inten(0, 2000);
  std::vector<pavo_response_scan_t> line(LINE_SAMPLES);
  for (int k = 0; k < LINE_SAMPLES; ++k) {
    line[k] = {static_cast<std::uint16_t>(k * 10), static_cast<std::uint16_t>(dist(rng)),
               static_cast<std::uint16_t>(inten(rng))};
  }
  return line;
}

// Bright runs of three at short range between dim, near samples: every run is searched on both sides.
std::vector<pavo_response_scan_t> bright_runs_line() {
  std::vector<pavo_response_scan_t> line(LINE_SAMPLES);
  for (int k = 0; k < LINE_SAMPLES; ++k) {
    const bool bright = k % 12 >= 9;
    line[k] = {static_cast<std::uint16_t>(k * 10), static_cast<std::uint16_t>(bright ? 250 : 100),
               static_cast<std::uint16_t>(bright ? 2000 : 10)};
  }
  return line;
}

void restore(std::vector<pavo_response_scan_t>& work, const std::vector<pavo_response_scan_t>& line) {
  std::memcpy(work.data(), line.data(), line.size() * sizeof(pavo_response_scan_t));
}

template <std::vector<pavo_response_scan_t> (*Make)()>
void BM_TailFilter(benchmark::State& state) {
  const auto line = Make();
  auto work = line;
  pavo2::MADataFilter filter;
  filter.EnableTailFilter(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    restore(work, line);
    benchmark::DoNotOptimize(filter.Filter(work.data(), LINE_SAMPLES));
    benchmark::ClobberMemory();
  }
}

// The plain form of the same rule (pavo2::plain), beside which the filter's speed-up shows.
template <std::vector<pavo_response_scan_t> (*Make)()>
void BM_TailFilterPlain(benchmark::State& state) {
  const auto line = Make();
  auto work = line;
  for (auto _ : state) {
    restore(work, line);
    pavo2::plain::filter(work.data(), LINE_SAMPLES, static_cast<int>(state.range(0)), 0);
    benchmark::ClobberMemory();
  }
}

void BM_FrontFilter(benchmark::State& state) {
  const auto line = room_line();
  auto work = line;
  pavo2::MADataFilter filter;
  filter.EnableFrontFilter(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    restore(work, line);
    benchmark::DoNotOptimize(filter.Filter(work.data(), LINE_SAMPLES));
    benchmark::ClobberMemory();
  }
}

template <std::vector<pavo_response_scan_t> (*Make)()>
void BM_FarFilter(benchmark::State& state) {
  const auto line = Make();
  auto work = line;
  pavo2::LdrAlgorithm algorithm;
  const bool full = state.range(0) == 2;
  for (auto _ : state) {
    restore(work, line);
    if (full) {
      algorithm.FarHighRelectivityFilter(work.data(), LINE_SAMPLES);
    } else {
      algorithm.FarHighRelectivityPreProcess(work.data(), LINE_SAMPLES);
    }
    benchmark::ClobberMemory();
  }
}

// The default receive path: far filter level 1, tail filter level 2, front filter level 2.
template <std::vector<pavo_response_scan_t> (*Make)()>
void BM_DefaultLevels(benchmark::State& state) {
  const auto line = Make();
  auto work = line;
  pavo2::LdrAlgorithm algorithm;
  pavo2::MADataFilter filter;
  filter.EnableTailFilter(2);
  filter.EnableFrontFilter(2);
  for (auto _ : state) {
    restore(work, line);
    algorithm.FarHighRelectivityPreProcess(work.data(), LINE_SAMPLES);
    benchmark::DoNotOptimize(filter.Filter(work.data(), LINE_SAMPLES));
    benchmark::ClobberMemory();
  }
}

// The same while a status page asks for the raw samples: the line copied as it came, each sample's
// fate noted after each filter (pavo2_sample_fate.h), as the receive thread does then. Floor: the
// extra cost beside BM_DefaultLevels stays below 20 us a line, a thousandth of the 20 ms between
// lines at 50 lines/s; nobody asking, the receive thread does none of it.
template <std::vector<pavo_response_scan_t> (*Make)()>
void BM_DefaultLevelsWithFates(benchmark::State& state) {
  const auto line = Make();
  auto work = line;
  std::vector<pavo_response_scan_t> raw;
  std::vector<std::uint8_t> fate;
  pavo2::LdrAlgorithm algorithm;
  pavo2::MADataFilter filter;
  filter.EnableTailFilter(2);
  filter.EnableFrontFilter(2);
  for (auto _ : state) {
    restore(work, line);
    raw.assign(work.begin(), work.end());
    fate.resize(work.size());
    pavo2::note_received(work.data(), LINE_SAMPLES, fate.data());
    algorithm.FarHighRelectivityPreProcess(work.data(), LINE_SAMPLES);
    pavo2::note_removed(work.data(), LINE_SAMPLES, fate.data(), pavo2::PAVO2_SAMPLE_FAR_HR);
    benchmark::DoNotOptimize(filter.Filter(work.data(), LINE_SAMPLES, fate.data()));
    benchmark::ClobberMemory();
  }
}

void BM_CopyLine(benchmark::State& state) {
  const auto line = room_line();
  auto work = line;
  for (auto _ : state) {
    restore(work, line);
    benchmark::ClobberMemory();
  }
}

void BM_LdrAlgorithmConstruct(benchmark::State& state) {
  for (auto _ : state) {
    pavo2::LdrAlgorithm algorithm;
    benchmark::DoNotOptimize(&algorithm);
  }
}

}  // namespace

BENCHMARK(BM_CopyLine);
BENCHMARK(BM_TailFilter<room_line>)->Name("BM_TailFilter/room")->DenseRange(0, 4);
BENCHMARK(BM_TailFilter<random_line>)->Name("BM_TailFilter/random")->DenseRange(1, 4);
BENCHMARK(BM_TailFilterPlain<room_line>)->Name("BM_TailFilterPlain/room")->DenseRange(1, 3);
BENCHMARK(BM_FrontFilter)->DenseRange(0, 3);
BENCHMARK(BM_FarFilter<room_line>)->Name("BM_FarFilter/room")->DenseRange(1, 2);
BENCHMARK(BM_FarFilter<random_line>)->Name("BM_FarFilter/random")->DenseRange(1, 2);
BENCHMARK(BM_FarFilter<bright_runs_line>)->Name("BM_FarFilter/bright_runs")->DenseRange(1, 2);
BENCHMARK(BM_DefaultLevels<room_line>)->Name("BM_DefaultLevels/room");
BENCHMARK(BM_DefaultLevels<random_line>)->Name("BM_DefaultLevels/random");
BENCHMARK(BM_DefaultLevelsWithFates<room_line>)->Name("BM_DefaultLevelsWithFates/room");
BENCHMARK(BM_DefaultLevelsWithFates<random_line>)->Name("BM_DefaultLevelsWithFates/random");
BENCHMARK(BM_LdrAlgorithmConstruct)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
