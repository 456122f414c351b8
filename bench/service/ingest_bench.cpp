// Ingest of the running service: the LiDAR emulator streams lines of 3600 samples (its default angle
// range, 90 to 270 degrees in steps of 0.05) over loopback into the project's driver with the
// service's default driver-side filter levels, and a collecting ScanSession converts every line it
// takes into cloud points, as during a count or a check. Each case streams for a fixed time at a paced
// rate, or in the emulator's max-rate mode, and compares the lines the session converted with the
// lines the emulator sent (its own count at "stream off"). Lines are lost only where the driver's
// queue of 1000 lines overflows because the collector falls behind.
//
//   cmake --preset release -B build/release && cmake --build build/release --target ingest_bench
//   build/release/bench/service/ingest_bench
//
// The second argument is the number of status pages subscribed to the service's event stream while
// it ingests (each reads every update, ten a second, with the scan line in it), while the page's
// cloud view copies the collector's new points ten times a second: the pages must cost the collector
// nothing.
//
// Counters per case: sent, received, lost, held (received lines per second of streaming), and the
// event-stream bytes the pages received. The last line printed names the highest rate held without loss.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "config_store.h"
#include "line_source.h"
#include "link_watch.h"
#include "request_coordinator.h"
#include "scan_collector.h"
#include "support/net_client.h"
#include "support/sim_process.h"
#include "ui_server.h"

namespace {

using namespace std::chrono_literals;

constexpr auto STREAM_TIME = 2s;

struct CaseResult {
  int rate = 0;  // paced lines per second; 0 = max-rate mode
  double sent = 0;
  double received = 0;
  double held = 0;  // received lines per second of streaming
};
std::vector<CaseResult> g_results;

// `pages` clients of the status page's event stream, each reading it on its own thread until stopped.
class Pages {
 public:
  Pages(std::uint16_t port, int pages) {
    for (int i = 0; i < pages; ++i) {
      threads_.emplace_back([this, port] {
        testsupport::CommandClient c(port);
        c.send_raw("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::size_t got = 0;
        while (!stop_.load()) {
          c.wait_closed(100ms);  // reads what arrives meanwhile
          got += c.pending().size();
          c.discard_pending();
        }
        bytes_ += got;
      });
    }
  }
  // Stops and joins the readers; the bytes they received.
  double finish() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    return static_cast<double>(bytes_.load());
  }
  ~Pages() { finish(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> bytes_{0};
  std::vector<std::thread> threads_;
};

void BM_Ingest(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int pages = static_cast<int>(state.range(1));
  // The service's defaults, with an area polygon 600 mm wide down to the floor: about 420 samples of
  // each line become points (the size of a load's top), the rest is converted and filtered out.
  AppConfig c;
  c.filter.polygon = {{-300, 0}, {-300, 1650}, {300, 1650}, {300, 0}};
  c.filter.poly_n = 4;
  ConfigStore store(c);
  CaseResult res;
  res.rate = rate;
  for (auto _ : state) {
    std::vector<std::string> args = {"--empty"};
    if (rate > 0) {
      args.insert(args.end(), {"--rate", std::to_string(rate)});
    } else {
      args.emplace_back("--max-rate");
    }
    testsupport::SimProcess sim(PAVO2_SIM_BIN, args);
    if (!sim.ready()) {
      state.SkipWithError("the emulator did not start");
      return;
    }
    pavo2::pavo2_driver driver;
    driver.set_conn_protocol(pavo2::TCP);
    if (!driver.pavo2_open(sim.address(), sim.tcp_port(), 3000)) {
      state.SkipWithError("no link to the emulator");
      return;
    }
    driver.enable_tail_filter(static_cast<std::uint16_t>(c.radar.tail_filter));
    driver.enable_front_filter(static_cast<std::uint16_t>(c.radar.front_filter));
    driver.enable_far_hr_filter(static_cast<std::uint16_t>(c.radar.far_hr_filter));

    DriverLineSource lines(driver);
    SteadyLink link;
    RequestCoordinator requests(lines, link, store);
    ScanSession session;
    // The page follows this collector as it follows a request's: its cloud view copies the new points
    // (at most CLOUD_POINTS_PER_TICK a tick) under the collector's lock ten times a second.
    UiSources sources = service_ui_sources(driver, nullptr, requests, store, "tcp");
    const auto started = std::chrono::steady_clock::now();
    sources.request_points = [&session, started](std::size_t from, std::size_t max,
                                                 std::vector<CountPoint>& out, std::size_t& held) {
      RequestView v;
      v.active = session.running();
      v.function = "count";
      v.started = started;
      held = session.copy_points_from(from, max, out);
      v.points = held;
      return std::optional<RequestView>(v);
    };
    UiServer page(std::move(sources));
    if (pages > 0 && !page.start("127.0.0.1", 0)) {
      state.SkipWithError("the status page did not start");
      return;
    }
    Pages readers(page.port(), pages);

    session.reset();
    session.start(lines, store.get());
    std::this_thread::sleep_for(100ms);  // the collector's drain of the empty queue is over
    driver.enable_data(true);
    std::this_thread::sleep_for(STREAM_TIME);
    driver.enable_data(false);

    // The emulator's own count of the lines it sent, and its streaming time.
    if (!sim.wait_for_output("[sim] stream off lines=", 10s)) {
      state.SkipWithError("the stream did not stop");
      return;
    }
    std::smatch m;
    const std::string out = sim.output();
    std::regex_search(out, m, std::regex(R"(stream off lines=(\d+) seconds=([0-9.]+))"));
    const double sent = std::stod(m[1]);
    const double seconds = std::stod(m[2]);
    // Lines still in flight reach the queue and the collector; wait until it has them all or stops
    // making progress.
    std::size_t seen = session.lines_collected();
    for (auto idle = 0ms; seen < sent && idle < 500ms;) {
      std::this_thread::sleep_for(20ms);
      const std::size_t now = session.lines_collected();
      idle = now == seen ? idle + 20ms : 0ms;
      seen = now;
    }
    session.stop();
    state.counters["page_bytes"] = readers.finish();
    page.stop();
    res.sent += sent;
    res.received += static_cast<double>(session.lines_collected());
    res.held = static_cast<double>(session.lines_collected()) / seconds;
  }
  state.counters["sent"] = res.sent;
  state.counters["received"] = res.received;
  state.counters["lost"] = res.sent - res.received;
  state.counters["held_lines_per_s"] = res.held;
  g_results.push_back(res);
}

BENCHMARK(BM_Ingest)
    ->ArgNames({"rate", "pages"})
    ->Args({50, 0})
    ->Args({50, 20})
    ->Args({500, 0})
    ->Args({2000, 0})
    ->Args({2000, 20})
    ->Args({5000, 0})
    ->Args({8000, 0})
    ->Args({0, 0})  // max-rate mode
    ->Args({0, 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double best = 0;
  for (const CaseResult& r : g_results) {
    if (r.sent > 0 && r.received >= r.sent) best = std::max(best, r.held);
  }
  std::printf("highest rate held without loss: %.0f lines/s of 3600 samples\n", best);
  return 0;
}
