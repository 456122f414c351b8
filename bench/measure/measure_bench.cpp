// The count pipeline and the cross-section check on a scanned load: 3 x 6 boxes of 400 x 300 x 250 mm,
// two full layers and four on top, scanned at 50 lines/s and 20 cm/s (4 mm a line) with 3000 returns a
// line, two stray returns a line and two lines lost in every 100: about 1.5 million points.
//
// The service's console lines go to /dev/null while the benchmarks run (pass --show_console to keep
// them); the table goes to the original standard output. Counters: points/s (input points per second),
// peak_heap_MB (largest heap growth above the bytes live when the case started, operator new only) and
// maxrss_MB (the process's resident peak so far), ns_per_point, and x_copy (the time as a multiple of
// copying the cloud once, measured in the same run).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "alloc_meter.h"
#include "count.h"
#include "count_writers.h"
#include "detect.h"
#include "support/synthetic_cloud.h"
#include "support/temp_dir.h"

namespace {

struct Load {
  testsupport::BoxStack stack;
  testsupport::ScanPlan plan;
  AppConfig config;
  CountParams box;
  std::vector<CountPoint> cloud;

  Load() {
    stack.full_layers = 2;
    stack.top_count = 4;
    plan.lines = 510;
    plan.y_noise_mm = 3.0;
    plan.strays_per_line = 2;
    plan.missing_every = 100;
    cloud = testsupport::scan_box_stack(stack, plan);
    config = testsupport::config_for_stack(stack, plan, 20.0);
    config.count.z_interpolate_mode = "AngleBucketInterpolation";
    box = testsupport::box_params(stack);
    box.task_id = "bench";
  }
};

const Load& load() {
  static const Load l;  // built once, read-only afterwards
  return l;
}

double maxrss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void report(benchmark::State& state, std::size_t points) {
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["maxrss_MB"] = maxrss_mb();
}

// The anchor of every case: one copy of the cloud (a pass over its memory), median of five.
double cloud_copy_ms() {
  static const double ms = [] {
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<CountPoint> copy = load().cloud;
      benchmark::DoNotOptimize(copy.data());
      t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }();
  return ms;
}

// Runs `body` per iteration with the heap peak measured above the bytes live at the start. Counters
// beside the heap: nanoseconds per input point, and the time as a multiple of one copy of the cloud.
template <typename Body>
void measured(benchmark::State& state, Body body) {
  const double copy_ms = cloud_copy_ms();
  const std::size_t base = allocmeter::live_bytes();
  allocmeter::reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body(state);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  const double peak = static_cast<double>(allocmeter::peak_bytes() - base) / 1048576.0;
  report(state, load().cloud.size());
  state.counters["peak_heap_MB"] = peak;
  state.counters["ns_per_point"] = 1e6 * ms / static_cast<double>(load().cloud.size());
  state.counters["x_copy"] = ms / copy_ms;
}

void BM_SparseFilter(benchmark::State& state) {
  const Load& l = load();
  measured(state, [&](benchmark::State& s) {
    s.PauseTiming();
    std::vector<CountPoint> work = l.cloud;
    s.ResumeTiming();
    benchmark::DoNotOptimize(sparse_density_filter(work, l.config));
  });
}

void BM_ZGapInterpolate(benchmark::State& state) {
  const Load& l = load();
  measured(state, [&](benchmark::State& s) {
    s.PauseTiming();
    std::vector<CountPoint> work = l.cloud;
    s.ResumeTiming();
    benchmark::DoNotOptimize(z_gap_interpolate(work, l.config));
  });
}

void BM_CalcItemCount(benchmark::State& state) {
  const Load& l = load();
  int total = 0;
  CountWriters writers;
  const ConfigSnapshot snap = std::make_shared<const AppConfig>(l.config);
  measured(state, [&](benchmark::State&) {
    std::string detail;
    std::vector<unsigned char> img;
    int w = 0, h = 0, lv = 0;
    double area = 0;
    total = calc_item_count(l.cloud, l.box, &detail, &img, &w, &h, &lv, &area, l.config);
    benchmark::DoNotOptimize(total);
  });
  state.counters["count"] = total;
}

// The work the collector does for a count as each line comes in (CountPrep::add_line over the cloud's
// lines, the cloud appended line by line as the collector does), and the count pipeline after the
// stop with that prep (the service's path) beside the same pipeline without it.
std::vector<std::size_t> line_starts(const std::vector<CountPoint>& cloud) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < cloud.size(); ++i)
    if (i == 0 || cloud[i].z_val != cloud[i - 1].z_val) starts.push_back(i);
  return starts;
}

CountPrep prep_of(const Load& l, const std::vector<std::size_t>& starts, std::vector<CountPoint>& cloud) {
  CountPrep prep;
  cloud.clear();
  cloud.reserve(l.cloud.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : l.cloud.size();
    cloud.insert(cloud.end(), l.cloud.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                 l.cloud.begin() + static_cast<std::ptrdiff_t>(end));
    prep.add_line(cloud, starts[k], l.config);
  }
  return prep;
}

void BM_CountPrepWhileCollecting(benchmark::State& state) {
  const Load& l = load();
  const std::vector<std::size_t> starts = line_starts(l.cloud);
  std::vector<CountPoint> cloud;
  measured(state,
           [&](benchmark::State&) { benchmark::DoNotOptimize(prep_of(l, starts, cloud).circles().size()); });
  state.counters["lines"] = static_cast<double>(starts.size());
}

void BM_CountPipelineAfterStop(benchmark::State& state) {
  const Load& l = load();
  const bool with_prep = state.range(0) != 0;
  const std::vector<std::size_t> starts = line_starts(l.cloud);
  int total = 0;
  measured(state, [&](benchmark::State& s) {
    s.PauseTiming();
    std::vector<CountPoint> cloud;
    CountPrep prep = prep_of(l, starts, cloud);
    s.ResumeTiming();
    const CountRun run = run_count_pipeline(std::move(cloud), l.box, l.config, with_prep ? &prep : nullptr);
    total = run.job.total;
  });
  state.counters["count"] = total;
}

// What the service does for a finished count, without the reply: its own copy, the sparse filter, the
// gap interpolation, the count, and the result files (the background writer joined).
void BM_CountPipeline(benchmark::State& state) {
  const Load& l = load();
  testsupport::TempDir tmp;
  char old_cwd[4096];
  if (!getcwd(old_cwd, sizeof old_cwd) || chdir(tmp.path().c_str()) != 0) {
    state.SkipWithError("cannot enter a temporary folder");
    return;
  }
  int total = 0;
  CountWriters writers;
  const ConfigSnapshot snap = std::make_shared<const AppConfig>(l.config);
  measured(state, [&](benchmark::State&) {
    std::vector<CountPoint> work = l.cloud;
    std::string detail;
    std::vector<unsigned char> img;
    int w = 0, h = 0, lv = 0;
    double area = 0;
    sparse_density_filter(work, l.config);
    z_gap_interpolate(work, l.config);
    total = calc_item_count(work, l.box, &detail, &img, &w, &h, &lv, &area, l.config);
    writers.save_count_files_async(std::move(work), std::move(img), w, h, l.box, detail, total, lv, area,
                                   snap);
    writers.wait();
  });
  state.counters["count"] = total;
  if (chdir(old_cwd) != 0) state.SkipWithError("cannot return to the working folder");
}

// The count's result files alone (the writer's work on the calling thread).
void BM_CountFiles(benchmark::State& state) {
  const Load& l = load();
  testsupport::TempDir tmp;
  CountFilesJob job;
  job.points = l.cloud;
  job.params = l.box;
  job.total = 40;
  measured(state, [&](benchmark::State&) { write_count_files(tmp.path(), job, l.config); });
}

void BM_DetectAnalyzeSlices(benchmark::State& state) {
  const Load& l = load();
  testsupport::TempDir tmp;
  DetectResult r;
  measured(state, [&](benchmark::State&) {
    r = DetectResult{};
    detect_analyze_slices(l.cloud, tmp.file("check"), &r, l.config);
  });
  state.counters["start_fill_pct"] = r.start_fill_pct;
  state.counters["end_fill_pct"] = r.end_fill_pct;
}

BENCHMARK(BM_SparseFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZGapInterpolate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CalcItemCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountPrepWhileCollecting)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountPipelineAfterStop)
    ->ArgName("prep")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DetectAnalyzeSlices)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// An output buffer over a file descriptor: every flush writes through it, whole.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  ~FdBuf() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const char* p = pbase();
    while (p < pptr()) {
      const ssize_t n = fd_ >= 0 ? write(fd_, p, static_cast<std::size_t>(pptr() - p)) : -1;
      if (n <= 0) return -1;
      p += n;
    }
    setp(buf_, buf_ + sizeof buf_);
    return 0;
  }

 private:
  int fd_;
  char buf_[4096];
};

int main(int argc, char** argv) {
  bool show_console = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--show_console") == 0) {
      show_console = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  std::cout.flush();
  const int table_fd = show_console ? -1 : dup(STDOUT_FILENO);
  // The table goes through the duplicate of standard output itself, so it shares the offset of
  // whoever redirected it: reopening the path would truncate `make bench > file` or write over it.
  FdBuf table_buf(table_fd);
  std::ostream table(&table_buf);
  if (table_fd >= 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      close(null_fd);
    }
  }
  std::cerr << "building the cloud: " << load().cloud.size() << " points\n";
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  if (table_fd >= 0) reporter.SetOutputStream(&table);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  table.flush();
  return 0;
}
