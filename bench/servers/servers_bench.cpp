// The command servers as a controlling system sees them, against the emulator over loopback:
//   - reply latency from the stop command to its reply, for a count and for a check, after scanning
//     the boxes scene to about 1.5 and 6 million points (the pipeline's whole cost as the client waits
//     for it), beside the goal for that size; for the check, which replies once its files are written,
//     also beside the floor of writing and flushing the bytes it wrote, with the same calls, in the
//     same run;
//   - the service's resident memory (its own VmRSS and VmHWM): the peak of a 1.5 million point count
//     or check beside the cloud's size in memory, and the idle level after several scans beside the
//     idle level before the first;
//   - many concurrent TCP or HTTP clients sending stops while idle: requests per second, and that every
//     request got its reply (bounded in clients, requests and time).
// Run it on two cores with the emulator on a third (`BENCH_SIM_CPU=6 taskset -c 4,5`), as `make bench`
// does.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "support/net_client.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes of one cloud point in the service (three doubles).
constexpr double POINT_BYTES = 24.0;
constexpr double MIB = 1048576.0;

// pavo2-sim streaming the boxes scene (repeated every 2 m of travel) at `rate` lines per second, and
// pavo2-measure serving it with an area polygon that keeps about 1000 points of every line.
class Rig {
 public:
  Rig(const std::string& mode, int rate, const std::string& server_extra = "") {
    std::vector<std::string> sim_args{"--repeat", "2000", "--rate", std::to_string(rate)};
    std::string sim_bin = PAVO2_SIM_BIN;
    // The LiDAR is a device of its own: BENCH_SIM_CPU gives its stand-in a core apart from the
    // service's, so that the figures are the service's alone.
    if (const char* cpu = std::getenv("BENCH_SIM_CPU"); cpu && *cpu) {
      sim_args.insert(sim_args.begin(), {"-c", cpu, sim_bin});
      sim_bin = "/usr/bin/taskset";
    }
    sim_ = std::make_unique<testsupport::SimProcess>(sim_bin, sim_args);
    if (!sim_->ready()) return;
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = testsupport::pick_free_port();
      dir_.write("config/config",
                 "{\"radar\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sim_->tcp_port()) +
                     "},\"server\":{\"mode\":\"" + mode + "\",\"port\":" + std::to_string(port_) +
                     server_extra +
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
  // The service's working folder (its data/ lies inside).
  const testsupport::TempDir& dir() const { return dir_; }
  testsupport::Process& service() { return *svc_; }

  // Points of the last finished count or check, from its console line.
  double last_points() const {
    static const std::regex re(R"((count|check)结束: task_id=[^,]*, 点数=(\d+))");
    const std::string out = svc_->stdout_text();
    double n = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) n = std::stod((*it)[2]);
    return n;
  }
  // Waits until the service has printed `needle` `times` times in all (a count's files are written
  // after its reply); false after 60 s.
  bool wait_for_occurrences(const std::string& needle, int times) const {
    const auto deadline = Clock::now() + 60s;
    for (;;) {
      const std::string out = svc_->stdout_text();
      int n = 0;
      for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
      if (n >= times) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::SimProcess> sim_;
  std::unique_ptr<testsupport::Process> svc_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

std::string start_command(const std::string& function) {
  return "{\"function\":\"" + function +
         "\",\"scan\":\"start\",\"task_id\":\"bench\",\"l\":400,\"w\":300,\"h\":250,\"maxPerLayer\":6}";
}
std::string stop_command(const std::string& function) {
  return "{\"function\":\"" + function + "\",\"scan\":\"stop\"}";
}

// One scan of `scan_time` (not timed) and its stop; returns the seconds from the stop to the whole
// reply, or a negative value when a reply did not come.
double scan_and_stop(testsupport::CommandClient& client, const std::string& function,
                     std::chrono::milliseconds scan_time, std::string* reply_out) {
  if (!client.request(start_command(function), 10s)) return -1;
  std::this_thread::sleep_for(scan_time);
  const auto t0 = Clock::now();
  const std::optional<std::string> reply = client.request(stop_command(function), 60s);
  const auto t1 = Clock::now();
  if (!reply) return -1;
  if (reply_out) *reply_out = *reply;
  return std::chrono::duration<double>(t1 - t0).count();
}

namespace fs = std::filesystem;

// The task folder written last under `data`.
fs::path newest_task_folder(const fs::path& data) {
  fs::path newest;
  fs::file_time_type newest_time{};
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(data, ec)) {
    for (const auto& task : fs::directory_iterator(day.path(), ec)) {
      const auto t = task.last_write_time(ec);
      if (newest.empty() || t > newest_time) {
        newest = task.path();
        newest_time = t;
      }
    }
  }
  return newest;
}

// The floor of a check's files: the bytes of every file of `task` (a file with two names once),
// written and flushed again with the writers' own calls (an AtomicFile: a temporary file written in
// pieces of 1 MiB as the PCD writer hands them over, its flush, the rename) into a folder beside it;
// milliseconds, and the folder removed afterwards.
double rewrite_ms(const fs::path& task) {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<dev_t, ino_t>> seen;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(task, ec)) {
    struct stat st {};
    if (!e.is_regular_file() || stat(e.path().c_str(), &st) != 0) continue;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    files.emplace_back(e.path().filename().string(), testsupport::read_file(e.path().string()));
  }
  const fs::path out = task.parent_path() / ".floor";
  fs::create_directories(out, ec);
  const auto t0 = Clock::now();
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  for (const auto& [name, bytes] : files) {
    AtomicFile f((out / name).string());
    f.open();
    for (std::size_t at = 0; at < bytes.size(); at += PIECE)
      f.write(std::string_view(bytes).substr(at, PIECE));
    f.commit();
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  fs::remove_all(out, ec);
  return ms;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Start, a scan of range(1) ms at range(0) lines per second (not timed), stop: the time from sending
// the stop to the whole reply, beside the goal range(2) ms for that cloud size (and for a check, beside
// the floor of its files).
void stop_to_reply(benchmark::State& state, const std::string& function) {
  Rig rig("tcp", static_cast<int>(state.range(0)));
  if (!rig.ready()) {
    state.SkipWithError("service not ready");
    return;
  }
  testsupport::CommandClient client(rig.port());
  const auto scan_time = std::chrono::milliseconds(state.range(1));
  const double goal_ms = static_cast<double>(state.range(2));
  std::string last;
  std::vector<double> times;
  std::vector<double> floors;
  for (auto _ : state) {
    const double t = scan_and_stop(client, function, scan_time, &last);
    if (t < 0) {
      state.SkipWithError("no reply");
      break;
    }
    times.push_back(t);
    state.SetIterationTime(t);
    if (function == "check")
      floors.push_back(rewrite_ms(newest_task_folder(fs::path(rig.dir().path()) / "data")));
  }
  if (times.empty()) return;
  const double median_ms = 1000.0 * median_of(times);
  state.counters["Mpoints"] = rig.last_points() / 1e6;
  state.counters["median_ms"] = median_ms;
  state.counters["goal_ms"] = goal_ms;
  state.counters["x_goal"] = median_ms / goal_ms;
  if (!floors.empty()) {
    state.counters["files_floor_ms"] = median_of(floors);
    state.counters["x_files_floor"] = median_ms / median_of(floors);
  }
  state.SetLabel(last.substr(0, 60));
}

void BM_StopToReply_Count(benchmark::State& state) {
  stop_to_reply(state, "count");
}
void BM_StopToReply_Check(benchmark::State& state) {
  stop_to_reply(state, "check");
}
// About 1000 points a line: 3 s at 500 lines/s is about 1.5 million points, 6 s at 1000 about 6 million.
BENCHMARK(BM_StopToReply_Count)
    ->ArgNames({"rate", "scan_ms", "goal_ms"})
    ->Args({500, 3000, 100})
    ->Args({1000, 6000, 400})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopToReply_Check)
    ->ArgNames({"rate", "scan_ms", "goal_ms"})
    ->Args({500, 3000, 200})
    ->Args({1000, 6000, 800})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

double mib_of_kb(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

// Resident memory of the service: the idle level before the first scan; the peak of one scan of about
// 1.5 million points (collection, pipeline and result files) beside the cloud's size; then the idle
// level after range(0) further scans, counts and checks in turn.
void resident_memory(benchmark::State& state, const std::string& function) {
  const int more_scans = static_cast<int>(state.range(0));
  Rig rig("tcp", 500);
  if (!rig.ready()) {
    state.SkipWithError("service not ready");
    return;
  }
  const pid_t pid = rig.service().pid();
  testsupport::CommandClient client(rig.port());
  std::this_thread::sleep_for(1s);  // start-up allocations settle
  const auto idle0 = testsupport::proc_status(pid);
  if (!idle0) {
    state.SkipWithError("no /proc figures");
    return;
  }
  // The console line that ends a count or check (a check prints it after its reply), and a count's
  // last file line (its files are written after the reply).
  int finished = 0;
  int counts = 0;
  auto one_scan = [&](const std::string& f) {
    if (scan_and_stop(client, f, 3000ms, nullptr) < 0) return false;
    if (!rig.wait_for_occurrences("结束: task_id=", ++finished)) return false;
    return f != "count" || rig.wait_for_occurrences("[count] 输出目录: ", ++counts);
  };
  double peak_mib = 0, points = 0, idle_after = 0;
  for (auto _ : state) {
    if (!testsupport::reset_resident_peak(pid)) {
      state.SkipWithError("cannot reset the resident peak");
      return;
    }
    if (!one_scan(function)) {
      state.SkipWithError("no reply");
      return;
    }
    points = rig.last_points();
    peak_mib = mib_of_kb(testsupport::proc_status(pid)->hwm_kb - idle0->rss_kb);
    for (int i = 0; i < more_scans; ++i) {
      if (!one_scan(i % 2 ? "check" : "count")) {
        state.SkipWithError("no reply");
        return;
      }
    }
    std::this_thread::sleep_for(2500ms);  // the driver's queue fills up again, as it was at idle0
    idle_after = mib_of_kb(testsupport::proc_status(pid)->rss_kb - idle0->rss_kb);
  }
  const double cloud_mib = points * POINT_BYTES / MIB;
  state.counters["Mpoints"] = points / 1e6;
  state.counters["cloud_MiB"] = cloud_mib;
  state.counters["idle0_MiB"] = mib_of_kb(idle0->rss_kb);
  state.counters["peak_over_idle0_MiB"] = peak_mib;
  state.counters["peak_x_cloud"] = peak_mib / cloud_mib;
  state.counters["idle_after_over_idle0_MiB"] = idle_after;
}

void BM_ResidentMemory_Count(benchmark::State& state) {
  resident_memory(state, "count");
}
void BM_ResidentMemory_Check(benchmark::State& state) {
  resident_memory(state, "check");
}
BENCHMARK(BM_ResidentMemory_Count)->ArgName("more_scans")->Arg(6)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ResidentMemory_Check)->ArgName("more_scans")->Arg(6)->Iterations(1)->Unit(benchmark::kSecond);

// `clients` threads, each sending `per_client` idle stops one after another and waiting for each reply,
// against a service with server.listen_backlog range(2) (0: the default). Counters: requests per
// second, unanswered requests, and the 99th percentile of one request's time.
void idle_stops(benchmark::State& state, const std::string& mode) {
  const int clients = static_cast<int>(state.range(0));
  const int per_client = static_cast<int>(state.range(1));
  const long backlog = state.range(2);
  Rig rig(mode, 50, backlog > 0 ? ",\"listen_backlog\":" + std::to_string(backlog) : "");
  if (!rig.ready()) {
    state.SkipWithError("service not ready");
    return;
  }
  const std::string stop = R"({"function":"count","scan":"stop"})";
  const std::string expected = R"({"code":200,"message":"scan not running","count":0})";
  long answered_total = 0;
  long sent_total = 0;
  std::vector<double> latencies;
  std::mutex latencies_mtx;
  for (auto _ : state) {
    std::atomic<long> answered{0};
    std::vector<std::thread> threads;
    const auto deadline = Clock::now() + 60s;  // the whole round is bounded in time too
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        auto timed = [&](auto&& request) {
          const auto t0 = Clock::now();
          if (request()) ++answered;
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        };
        if (mode == "tcp") {
          testsupport::CommandClient client(rig.port());
          for (int i = 0; i < per_client && Clock::now() < deadline; ++i)
            timed([&] { return client.request(stop, 10s) == expected; });
        } else {
          for (int i = 0; i < per_client && Clock::now() < deadline; ++i) {
            timed([&] {
              const std::optional<testsupport::HttpResponse> r =
                  testsupport::http_post(rig.port(), stop, 10s);
              return r && r->status == 200 && r->body == expected;
            });
          }
        }
        std::lock_guard<std::mutex> lock(latencies_mtx);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (std::thread& t : threads) t.join();
    answered_total += answered.load();
    sent_total += static_cast<long>(clients) * per_client;
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(answered_total), benchmark::Counter::kIsRate);
  state.counters["unanswered"] = static_cast<double>(sent_total - answered_total);
  if (!latencies.empty()) state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.SetItemsProcessed(answered_total);
}

void BM_IdleStops_Tcp(benchmark::State& state) {
  idle_stops(state, "tcp");
}
void BM_IdleStops_Http(benchmark::State& state) {
  idle_stops(state, "http");
}
BENCHMARK(BM_IdleStops_Tcp)
    ->ArgNames({"clients", "each", "backlog"})
    ->Args({1, 2000, 0})
    ->Args({32, 200, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Every HTTP request is a new connection: a burst of them meets the listen backlog.
BENCHMARK(BM_IdleStops_Http)
    ->ArgNames({"clients", "each", "backlog"})
    ->Args({1, 500, 0})
    ->Args({32, 50, 0})
    ->Args({32, 50, 128})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
