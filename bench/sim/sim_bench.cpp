// What the emulator can deliver: the cost of measuring one scan line of the built-in scene, of
// encoding it as a frame, and the lines per second its max-rate mode pushes through a loopback TCP
// connection, to a reader that only cuts frames and to the project's driver.
//
//   cmake --preset release -B build/release && cmake --build build/release --target sim_bench
//   build/release/bench/sim/sim_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pavo2/pavo2_driver.h"
#include "pavo2/utils.h"
#include "platform/net.h"
#include "sim_encoder.h"
#include "sim_scene.h"
#include "support/sim_process.h"

namespace {

using pavo2sim::BeamGeometry;
using pavo2sim::Bytes;
using pavo2sim::Scanner;
using pavo2sim::StepSample;

// Lines of the built-in scene while the load passes (the scene changes every few lines, so most lines
// reuse the previous ray cast and some recompute it).
void BM_ScanLineMovingLoad(benchmark::State& state) {
  Scanner scanner(pavo2sim::SceneSpec{}, 1);
  BeamGeometry g;
  std::vector<StepSample> line;
  std::int64_t k = 0;
  for (auto _ : state) {
    scanner.scan_line(g, 3.0 + (k++ % 200) / 50.0, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanLineMovingLoad);

// A full ray cast of every beam on every line: a receding target changes the scene each line.
void BM_ScanLineFullRayCast(benchmark::State& state) {
  pavo2sim::SceneSpec scene;
  scene.target.enabled = true;
  Scanner scanner(scene, 1);
  BeamGeometry g;
  std::vector<StepSample> line;
  std::int64_t k = 0;
  for (auto _ : state) {
    scanner.scan_line(g, 3.5 + (k++ % 100) / 1000.0, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanLineFullRayCast);

void BM_EncodeLineFrame(benchmark::State& state) {
  Scanner scanner(pavo2sim::SceneSpec{}, 1);
  BeamGeometry g;
  std::vector<StepSample> line;
  scanner.scan_line(g, 3.5, line);
  pavo2sim::LineHeader h;
  for (auto _ : state) {
    Bytes f = pavo2sim::encode_frame(pavo2sim::encode_point_cloud(h, line));
    benchmark::DoNotOptimize(f.data());
    ++h.packet_id;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(20 + 20 + 3600 * 4 + 12));
}
BENCHMARK(BM_EncodeLineFrame);

// Reads frames off a TCP stream and counts the point-cloud ones.
class FrameCounter {
 public:
  explicit FrameCounter(platform::SOCKET s) : s_(s), buf_(1 << 20) {}
  // Blocks until one more point-cloud frame has arrived; false when the stream ends.
  bool next_line() {
    while (true) {
      if (fill_ - pos_ >= 16) {
        const std::uint32_t len = pavo2::UInt32Val2HostOrder(buf_.data() + pos_ + 12);
        if (fill_ - pos_ >= 20 + len) {
          const bool line = len >= 4 && pavo2::UInt32Val2HostOrder(buf_.data() + pos_ + 16) == 0xEB90C000;
          pos_ += 20 + len;
          if (line) return true;
          continue;
        }
      }
      if (pos_ > 0) {  // keep the partial frame at the front
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(fill_), buf_.begin());
        fill_ -= pos_;
        pos_ = 0;
      }
      const long n = platform::recv_some(s_, buf_.data() + fill_, buf_.size() - fill_);
      if (n <= 0) return false;
      fill_ += static_cast<std::size_t>(n);
    }
  }

 private:
  platform::SOCKET s_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
};

void send_command(platform::SOCKET s, std::vector<std::uint8_t> bare) {
  platform::send_all(s, pavo2sim::encode_frame(bare).data(), 20 + bare.size());
}

// The emulator in max-rate mode over loopback: lines per second (items_per_second) and bytes per
// second of the default 3600-sample line.
void BM_MaxRateLoopbackTcp(benchmark::State& state) {
  platform::net_startup();
  testsupport::SimProcess sim(PAVO2_SIM_BIN, {"--max-rate"});
  if (!sim.ready()) {
    state.SkipWithError("the emulator did not start");
    return;
  }
  const platform::SOCKET s = platform::tcp_socket();
  if (!platform::connect_ipv4(s, sim.address(), sim.tcp_port(), 3000)) {
    state.SkipWithError("cannot connect to the emulator");
    return;
  }
  send_command(s, {0xEB, 0x90, 0xA0, 0xA0, 0, 0, 0, 1});
  send_command(s, {0xEB, 0x90, 0xA0, 0xA6, 0, 0, 0, 1});
  FrameCounter frames(s);
  for (auto _ : state) {
    if (!frames.next_line()) {
      state.SkipWithError("the stream ended");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(20 + 20 + 3600 * 4 + 12));
  platform::shutdown_both(s);
  platform::close_socket(s);
}
BENCHMARK(BM_MaxRateLoopbackTcp)->UseRealTime()->MinTime(2.0);

// The same stream taken by the project's driver: its receive thread cuts and decodes the frames and
// queues the lines, this thread takes them. Lines the queue drops while it is full are not counted.
void BM_MaxRateThroughDriver(benchmark::State& state) {
  testsupport::SimProcess sim(PAVO2_SIM_BIN, {"--max-rate"});
  if (!sim.ready()) {
    state.SkipWithError("the emulator did not start");
    return;
  }
  pavo2::pavo2_driver d;
  d.set_conn_protocol(pavo2::TCP);
  if (!d.pavo2_open(sim.address(), sim.tcp_port(), 3000) || !d.enable_data(true)) {
    state.SkipWithError("cannot open the driver on the emulator");
    return;
  }
  pavo2::pavo_point_cloud_scan_t line;
  for (auto _ : state) {
    if (!d.recv_point_cloud(line, 2000)) {
      state.SkipWithError("no line within 2 s");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  d.pavo2_close();
}
BENCHMARK(BM_MaxRateThroughDriver)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
