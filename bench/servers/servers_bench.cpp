// The command servers as a controlling system sees them, against the emulator over loopback:
//   - reply latency from the stop command to its reply, for a count and for a check, after a 10 s scan
//     of the boxes scene at 50 lines per second (the pipeline's whole cost as the client waits for it);
//   - many concurrent TCP or HTTP clients sending stops while idle: requests per second, and that every
//     request got its reply (bounded in clients, requests and time).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/net_client.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// pavo2-sim streaming the boxes scene (repeated every 10 s of travel) and pavo2-measure serving it.
class Rig {
 public:
  explicit Rig(const std::string& mode) {
    sim_ = std::make_unique<testsupport::SimProcess>(PAVO2_SIM_BIN,
                                                     std::vector<std::string>{"--repeat", "2000"});
    if (!sim_->ready()) return;
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = testsupport::pick_free_port();
      dir_.write("config/config",
                 "{\"radar\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sim_->tcp_port()) +
                     "},\"server\":{\"mode\":\"" + mode + "\",\"port\":" + std::to_string(port_) +
                     "},\"filter\":{\"polygon\":[[-700,0],[-700,1650],[700,1650],[700,0]]}}\n");
      testsupport::ProcessOptions o;
      o.argv = {PAVO2_MEASURE_BIN};
      o.cwd = dir_.path();
      svc_ = std::make_unique<testsupport::Process>(o);
      ready_ = svc_->wait_for_stdout(mode == "http" ? "[HTTP] 初始化完成" : "[TCP] 初始化完成", 30s);
    }
  }
  ~Rig() {
    if (svc_ && svc_->running()) {
      svc_->send_signal(SIGTERM);
      svc_->wait_exit(20s);
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::SimProcess> sim_;
  std::unique_ptr<testsupport::Process> svc_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// Start, 10 s of scanning (not timed), stop: the time from sending the stop to the whole reply.
void stop_to_reply(benchmark::State& state, const std::string& function) {
  Rig rig("tcp");
  if (!rig.ready()) {
    state.SkipWithError("service not ready");
    return;
  }
  testsupport::CommandClient client(rig.port());
  const std::string start =
      "{\"function\":\"" + function +
      "\",\"scan\":\"start\",\"task_id\":\"bench\",\"l\":400,\"w\":300,\"h\":250,\"maxPerLayer\":6}";
  const std::string stop = "{\"function\":\"" + function + "\",\"scan\":\"stop\"}";
  std::string last;
  for (auto _ : state) {
    if (!client.request(start, 10s)) {
      state.SkipWithError("no start acknowledgement");
      break;
    }
    std::this_thread::sleep_for(10s);
    const auto t0 = Clock::now();
    const std::optional<std::string> reply = client.request(stop, 60s);
    const auto t1 = Clock::now();
    if (!reply) {
      state.SkipWithError("no reply to the stop");
      break;
    }
    last = *reply;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetLabel(last.substr(0, 80));
}

void BM_StopToReply_Count(benchmark::State& state) {
  stop_to_reply(state, "count");
}
void BM_StopToReply_Check(benchmark::State& state) {
  stop_to_reply(state, "check");
}
BENCHMARK(BM_StopToReply_Count)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopToReply_Check)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// `clients` threads, each sending `per_client` idle stops one after another and waiting for each reply.
void idle_stops(benchmark::State& state, const std::string& mode) {
  const int clients = static_cast<int>(state.range(0));
  const int per_client = static_cast<int>(state.range(1));
  Rig rig(mode);
  if (!rig.ready()) {
    state.SkipWithError("service not ready");
    return;
  }
  const std::string stop = R"({"function":"count","scan":"stop"})";
  const std::string expected = R"({"code":200,"message":"scan not running","count":0})";
  long answered_total = 0;
  long sent_total = 0;
  for (auto _ : state) {
    std::atomic<long> answered{0};
    std::vector<std::thread> threads;
    const auto deadline = Clock::now() + 60s;  // the whole round is bounded in time too
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        if (mode == "tcp") {
          testsupport::CommandClient client(rig.port());
          for (int i = 0; i < per_client && Clock::now() < deadline; ++i) {
            if (client.request(stop, 10s) == expected) ++answered;
          }
        } else {
          for (int i = 0; i < per_client && Clock::now() < deadline; ++i) {
            const std::optional<testsupport::HttpResponse> r = testsupport::http_post(rig.port(), stop, 10s);
            if (r && r->status == 200 && r->body == expected) ++answered;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    answered_total += answered.load();
    sent_total += static_cast<long>(clients) * per_client;
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(answered_total), benchmark::Counter::kIsRate);
  state.counters["unanswered"] = static_cast<double>(sent_total - answered_total);
  state.SetItemsProcessed(answered_total);
}

void BM_IdleStops_Tcp(benchmark::State& state) {
  idle_stops(state, "tcp");
}
void BM_IdleStops_Http(benchmark::State& state) {
  idle_stops(state, "http");
}
BENCHMARK(BM_IdleStops_Tcp)
    ->Args({1, 2000})
    ->Args({32, 200})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IdleStops_Http)
    ->Args({1, 500})
    ->Args({32, 50})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
