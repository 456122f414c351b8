// How long a silence in the LiDAR stream may last before it changes a count: every shipped emulator
// scene (default, noisy-stack, accelerating, single-layer, empty-belt), scanned as the scene test scans
// it (the scan starts as the service comes up, 2 s after the stream, and lasts 8 s), is counted again
// with a gap of G ms cut into its stream at every START_STEP_MS of the scan, for each gap
// interpolation mode and for lines that are lost as well as lines that arrive late in a burst. For each
// mode the table gives the largest G at which no scene at no position changes its count, and the
// smallest G at which one does (with the scene and the position).
//
//   build/release/bench/measure/gap_sweep [SCENES_DIR]
//
// scan.max_line_gap_ms is chosen from this table (see docs/operations.md, the stream of every result).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scene_lines.h"

namespace {

using testsupport::GapKind;
using testsupport::SceneScan;

constexpr double SCAN_START_MS = 2000.0;
constexpr double SCAN_MS = 8000.0;
constexpr double START_STEP_MS = 50.0;
const double GAPS_MS[] = {20,  40,  60,  80,  100, 120, 140, 150, 160, 170, 180, 190, 200, 210,
                          220, 230, 240, 250, 260, 270, 280, 300, 350, 400, 500, 700, 1000};
const char* const MODES[] = {"none", "CopyTranslation", "AngleBucketInterpolation"};

struct Failure {
  double gap = 1e9;
  std::string scene;
  double from = 0;
  int count = 0;
  int truth = 0;
  GapKind kind = GapKind::Lost;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "tools/pavo2-sim/scenes";
  // The pipeline's console lines go to /dev/null; the table to the original standard output.
  std::FILE* table = fdopen(dup(1), "w");
  const int null_fd = open("/dev/null", O_WRONLY);
  if (table == nullptr || null_fd < 0 || dup2(null_fd, 1) < 0) return 1;
  std::vector<std::pair<std::string, SceneScan>> scenes;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".scene") continue;
    SceneScan scan;
    std::string error;
    if (!testsupport::scan_scene(e.path().string(), SCAN_START_MS, SCAN_MS, scan, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    if (scan.box.l <= 0 || scan.lines.empty()) continue;
    scenes.emplace_back(e.path().stem().string(), std::move(scan));
  }
  std::sort(scenes.begin(), scenes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The receding target is no load to count.
  std::erase_if(scenes, [](const auto& s) { return s.first == "receding-target"; });

  for (const auto& [name, scan] : scenes) {
    for (const char* mode : MODES) {
      AppConfig c = scan.config;
      c.count.z_interpolate_mode = mode;
      const int whole = testsupport::count_with_gap(scan, c, 0, 0, GapKind::Lost);
      std::fprintf(table, "%-14s %-26s %zu lines: count %d, ground truth %d\n", name.c_str(), mode,
                   scan.lines.size(), whole, scan.boxes);
      if (whole != scan.boxes) return 1;  // the sweep compares with the whole stream's count
    }
  }
  std::fprintf(table, "%-26s %-6s %10s %10s  %s\n", "mode", "kind", "safe_ms", "fails_ms", "first change");
  for (const char* mode : MODES) {
    for (GapKind kind : {GapKind::Lost, GapKind::Burst}) {
      struct Job {
        std::size_t scene;
        double gap;
        double from;
      };
      std::vector<Job> jobs;
      for (std::size_t s = 0; s < scenes.size(); ++s)
        for (double gap : GAPS_MS)
          for (double from = 0; from + gap <= SCAN_MS; from += START_STEP_MS) jobs.push_back({s, gap, from});
      std::atomic<std::size_t> next{0};
      std::mutex mtx;
      Failure first;
      std::vector<std::thread> workers;
      const unsigned n = std::max(1u, std::thread::hardware_concurrency());
      for (unsigned w = 0; w < n; ++w) {
        workers.emplace_back([&] {
          for (std::size_t i = next++; i < jobs.size(); i = next++) {
            const Job& j = jobs[i];
            const SceneScan& scan = scenes[j.scene].second;
            AppConfig c = scan.config;
            c.count.z_interpolate_mode = mode;
            const int count = testsupport::count_with_gap(scan, c, j.from, j.gap, kind);
            if (count == scan.boxes) continue;
            std::lock_guard<std::mutex> lock(mtx);
            if (j.gap < first.gap || (j.gap == first.gap && j.from < first.from)) {
              first = Failure{j.gap, scenes[j.scene].first, j.from, count, scan.boxes, kind};
            }
          }
        });
      }
      for (std::thread& t : workers) t.join();
      double safe = 0;
      for (double gap : GAPS_MS)
        if (gap < first.gap) safe = gap;
      char change[160] = "none up to the largest gap";
      if (first.gap < 1e9) {
        std::snprintf(change, sizeof change, "%s at %.0f ms: %d instead of %d", first.scene.c_str(),
                      first.from, first.count, first.truth);
      }
      std::fprintf(table, "%-26s %-6s %10.0f %10.0f  %s\n", mode, kind == GapKind::Lost ? "lost" : "burst",
                   safe, first.gap < 1e9 ? first.gap : 0.0, change);
      std::fflush(table);
    }
  }
  return 0;
}
