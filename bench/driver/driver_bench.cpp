// The receive path as the device drives it: a frame-protocol scan line (data type 0) arrives in a
// freshly allocated receive unit, is framed, decoded, filtered and queued, and the consumer takes it
// in the application's form. Lines of 1440 and 3600 samples, with the default driver-side filter
// levels (tail 2, front 2, far 1), with the far filter at level 2, and with every filter off (the
// framing, decoding and queueing alone). The device sends 50 lines per second.
//
//   cmake --preset release -B build/release && cmake --build build/release --target driver_bench
//   build/release/bench/driver/driver_bench

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pavo2/pavo2_frame_parser.h"
#include "pavo2/utils.h"

namespace {

using namespace pavo2;

// A transport that sends nothing and delivers nothing: the benchmark feeds the parser itself.
class IdleConnector : public Pavo2Connector {
 public:
  void SetLocalAddress(const std::string&, std::uint16_t) override {}
  bool Connect(const std::string&, std::uint16_t, std::uint32_t) override { return false; }
  bool IsConnected() override { return false; }
  void Disconnect() override {}
  bool Write(const char*, std::size_t) override { return false; }
};

void put16(std::string& s, std::uint16_t v) {
  char b[2];
  UInt16Val2BigOrder(v, b);
  s.append(b, 2);
}

void put32(std::string& s, std::uint32_t v) {
  char b[4];
  UInt32Val2BigOrder(v, b);
  s.append(b, 4);
}

// One frame carrying a full turn of `samples` points: a room of 8 m x 5 m (device units of 2 mm)
// seen from an off-centre sensor, a box in front of one wall, a retro-reflective strip, range noise
// and a few missing returns, so that every filter has work to do.
std::string line_frame(std::uint32_t id, std::uint16_t samples) {
  std::mt19937 rng(id);
  std::normal_distribution<double> noise(0.0, 3.0);
  std::uniform_int_distribution<int> glow(-80, 80);
  std::uniform_int_distribution<int> dropout(0, 99);
  const auto step = static_cast<std::uint16_t>(36000 / samples);
  std::string payload;
  put32(payload, 0xEB90C000);
  put32(payload, id);
  payload += '\0';
  payload += '\0';      // ptp_en 0
  put16(payload, 120);  // process delay
  put16(payload, 0);    // intensity and distance
  put16(payload, step);
  put16(payload, 0);
  put16(payload, static_cast<std::uint16_t>(step * samples));
  for (std::uint16_t k = 0; k < samples; ++k) {
    const double rad = k * step / 100.0 * 3.141592653589793 / 180.0;
    const double c = std::cos(rad), s = std::sin(rad);
    double r = 1e9;
    if (c > 1e-9) r = std::min(r, 1500.0 / c);
    if (c < -1e-9) r = std::min(r, 2500.0 / -c);
    if (s > 1e-9) r = std::min(r, 1500.0 / s);
    if (s < -1e-9) r = std::min(r, 1000.0 / -s);
    if (k * step >= 6000 && k * step < 9000) r = std::min(r, 700.0 / s);  // the box
    int intensity = 400 + glow(rng);
    if (k * step >= 20000 && k * step < 20300) intensity = 650;  // the strip
    const bool missing = dropout(rng) < 2;
    put16(payload, static_cast<std::uint16_t>(missing ? 0 : intensity));
    put16(payload, static_cast<std::uint16_t>(missing ? 0 : std::max(0.0, r + noise(rng))));
  }
  put32(payload, 0);
  put32(payload, id * 20);  // time stamp
  put32(payload, 0);

  std::string frame = "\xFF\x53\x4D\x49\x4E\x49\x43\x53\x01";
  frame.append(3, '\0');
  put32(frame, static_cast<std::uint32_t>(payload.size()));
  frame += payload;
  frame.append(4, '\xFE');
  return frame;
}

struct Levels {
  std::uint16_t tail, front, far;
};

void configure(Pavo2FrameParser& parser, const Levels& l) {
  parser.enable_tail_filter(l.tail);
  parser.enable_front_filter(l.front);
  parser.enable_hr_filter(l.far);
}

// One line per receive unit, as the transport hands it over when a frame arrives by itself.
void BM_ReceiveLine(benchmark::State& state, Levels levels) {
  const auto samples = static_cast<std::uint16_t>(state.range(0));
  const std::string frame = line_frame(1, samples);
  Pavo2FrameParser parser(std::make_shared<IdleConnector>());
  configure(parser, levels);
  pavo_packet_info_scan taken;
  for (auto _ : state) {
    auto unit = std::make_unique<Pavo2RecvDataUnit>();  // the transport allocates a zeroed unit per receive
    std::memcpy(unit->data_buff, frame.data(), frame.size());
    unit->data_size = frame.size();
    parser.parseRecvData(std::move(unit));
    if (!parser.recvData(taken, 1)) state.SkipWithError("no line came out");
    benchmark::DoNotOptimize(taken.vec_buff.data());
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A continuous stream of lines cut into receive units of 32768 bytes, as a busy socket delivers it:
// frames glued together and split across units, with range(1) garbage bytes in front of every frame
// (which the parser skips by searching for the next frame head).
void BM_ReceiveStream(benchmark::State& state, Levels levels) {
  const auto samples = static_cast<std::uint16_t>(state.range(0));
  const std::string garbage(static_cast<std::size_t>(state.range(1)), '\x5A');
  constexpr int LINES = 25;
  std::string stream;
  for (int i = 0; i < LINES; ++i) stream += garbage + line_frame(static_cast<std::uint32_t>(i + 1), samples);
  Pavo2FrameParser parser(std::make_shared<IdleConnector>());
  configure(parser, levels);
  pavo_packet_info_scan taken;
  std::int64_t lines = 0;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < stream.size(); pos += 32768) {
      auto unit = std::make_unique<Pavo2RecvDataUnit>();
      const std::size_t n = std::min<std::size_t>(32768, stream.size() - pos);
      std::memcpy(unit->data_buff, stream.data() + pos, n);
      unit->data_size = n;
      parser.parseRecvData(std::move(unit));
      while (parser.getScansAvailable() > 0 && parser.recvData(taken, 1)) ++lines;
    }
  }
  if (lines != static_cast<std::int64_t>(state.iterations()) * LINES) state.SkipWithError("lines were lost");
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

constexpr Levels DEFAULT_LEVELS{2, 2, 1};
constexpr Levels FAR_FULL{2, 2, 2};
constexpr Levels FILTERS_OFF{0, 0, 0};

BENCHMARK_CAPTURE(BM_ReceiveLine, default_filters, DEFAULT_LEVELS)->Arg(1440)->Arg(3600);
BENCHMARK_CAPTURE(BM_ReceiveLine, far_filter_2, FAR_FULL)->Arg(1440)->Arg(3600);
BENCHMARK_CAPTURE(BM_ReceiveLine, filters_off, FILTERS_OFF)->Arg(1440)->Arg(3600);
BENCHMARK_CAPTURE(BM_ReceiveStream, default_filters, DEFAULT_LEVELS)->Args({3600, 0});
BENCHMARK_CAPTURE(BM_ReceiveStream, filters_off, FILTERS_OFF)
    ->Args({3600, 0})
    ->Args({3600, 200})
    ->Args({3600, 4000});

}  // namespace

BENCHMARK_MAIN();
