// The Windows build against the Linux build on the same input: a count and a check recorded by the
// Linux service are analysed by this build's pavo2-analyze and by the Windows build's under wine. The
// replies and every cloud file agree to the byte; the pictures (TurboJPEG here, stb_image_write there)
// agree within JPEG's rounding. Runs when $PAVO2_WINDOWS_BUILD names a Windows build folder with its
// wine prefix (`make test-windows` sets it after the Windows suite); skips otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "jpeg_probe.h"
#include "service_harness.h"
#include "wine_runner.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;
using testsupport::read_file;
namespace fs = std::filesystem;

// The one task folder data/<day>/<time>_<task id> under `root`, or "" when there is none.
std::string task_folder(const std::string& root, const std::string& task_id) {
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(root + "/data", ec)) {
    for (const auto& task : fs::directory_iterator(day.path(), ec)) {
      const std::string name = task.path().filename().string();
      if (name.size() > task_id.size() && name.substr(name.size() - task_id.size() - 1) == "_" + task_id) {
        return task.path().string();
      }
    }
  }
  return "";
}

struct Analysis {
  int exit_code = -1;
  std::string reply;
};

Analysis analyze_here(const std::vector<std::string>& args) {
  testsupport::ProcessOptions o;
  o.argv = {PAVO2_ANALYZE_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  const testsupport::RunResult r = testsupport::run_process(o, 60s);
  EXPECT_EQ(r.err.find("[错误]"), std::string::npos) << r.err;
  return {r.exit_code.value_or(-1), r.out};
}

// The Windows build's pavo2-analyze under wine; the reply is the first line of its output.
Analysis analyze_under_wine(const std::string& build, const std::vector<std::string>& args,
                            const testsupport::TempDir& tmp) {
  std::vector<std::string> argv = {build + "/tools/pavo2-analyze/pavo2-analyze.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testsupport::RunResult r = wine_e2e::run_wine(build, argv, tmp, 120s);
  EXPECT_EQ(r.err.find("[错误]"), std::string::npos) << r.err;
  return {r.exit_code.value_or(-1), r.out};
}

// Both pictures decode to the same size, and no grey value differs by more than JPEG's rounding of
// two encoders at quality 90 (measured: at most 4 levels, a mean below 0.03).
constexpr int JPEG_ROUNDING_MAX = 8;
constexpr double JPEG_ROUNDING_MEAN_MAX = 0.25;

void expect_pictures_agree(const std::string& a, const std::string& b) {
  measuretest::GreyPicture pa;
  measuretest::GreyPicture pb;
  ASSERT_TRUE(measuretest::read_jpeg(a, pa)) << a;
  ASSERT_TRUE(measuretest::read_jpeg(b, pb)) << b;
  ASSERT_EQ(pa.width, pb.width);
  ASSERT_EQ(pa.height, pb.height);
  int worst = 0;
  long long total = 0;
  for (std::size_t i = 0; i < pa.grey.size(); ++i) {
    const int d = std::abs(static_cast<int>(pa.grey[i]) - static_cast<int>(pb.grey[i]));
    worst = std::max(worst, d);
    total += d;
  }
  const double mean =
      pa.grey.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(pa.grey.size());
  EXPECT_LE(worst, JPEG_ROUNDING_MAX) << a;
  EXPECT_LE(mean, JPEG_ROUNDING_MEAN_MAX) << a;
  std::printf("%s: largest difference %d, mean %.4f\n", fs::path(a).filename().string().c_str(), worst, mean);
}

const char* const COUNT_CLOUDS[] = {"count_data.pcd"};
const char* const COUNT_PICTURES[] = {"count_points.jpg", "count_layer.jpg"};
const char* const CHECK_CLOUDS[] = {"lidar_data.pcd", "lidar_data_shifted.pcd", "lidar_slice_start.pcd",
                                    "lidar_slice_end.pcd"};
const char* const CHECK_PICTURES[] = {"lidar_slice_start.jpg", "lidar_slice_end.jpg",
                                      "lidar_slice_combined.jpg"};

TEST(CrossBuild, TheWindowsAnalysisOfARecordingGivesTheLinuxRepliesAndFiles) {
  const std::string build = wine_e2e::windows_build();
  if (build.empty()) {
    GTEST_SKIP()
        << "PAVO2_WINDOWS_BUILD names no Windows build with its wine prefix (make test-windows runs this)";
  }
  ServiceSetup setup{"tcp", {}, "", true};
  setup.record_raw = true;
  Service svc(setup);
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  ASSERT_TRUE(client->request(R"({"function":"count","scan":"start","task_id":"rc","l":400,"w":300,"h":250,)"
                              R"("maxPerLayer":6,"scanTime":2})",
                              10s));
  ASSERT_TRUE(client->read_reply(30s));
  ASSERT_FALSE(svc.wait_line("[count] 输出目录: ").empty());
  ASSERT_TRUE(client->request(R"({"function":"check","scan":"start","task_id":"rk","scanTime":2})", 10s));
  ASSERT_TRUE(client->read_reply(30s));
  const std::string count_dir = task_folder(svc.dir().path(), "rc");
  const std::string check_dir = task_folder(svc.dir().path(), "rk");
  ASSERT_FALSE(count_dir.empty());
  ASSERT_FALSE(check_dir.empty());

  struct Run {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* const* clouds;
    std::size_t n_clouds;
    const char* const* pictures;
    std::size_t n_pictures;
  };
  const Run runs[] = {
      {"count",
       {"count", "--box", "400,300,250,6"},
       count_dir,
       COUNT_CLOUDS,
       std::size(COUNT_CLOUDS),
       COUNT_PICTURES,
       std::size(COUNT_PICTURES)},
      {"check",
       {"check"},
       check_dir,
       CHECK_CLOUDS,
       std::size(CHECK_CLOUDS),
       CHECK_PICTURES,
       std::size(CHECK_PICTURES)},
  };
  testsupport::TempDir out;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string here = out.file(std::string(run.name) + "_linux");
    const std::string there = out.file(std::string(run.name) + "_windows");
    std::vector<std::string> a = run.args;
    a.insert(a.end(), {run.input, "--task-id", "same", "--out", here});
    const Analysis linux_run = analyze_here(a);
    std::vector<std::string> w = run.args;
    w.insert(w.end(), {wine_e2e::windows_path(run.input), "--task-id", "same", "--out",
                       wine_e2e::windows_path(there)});
    const Analysis windows_run = analyze_under_wine(build, w, out);
    ASSERT_EQ(linux_run.exit_code, 0);
    ASSERT_EQ(windows_run.exit_code, 0);
    EXPECT_EQ(linux_run.reply.substr(0, linux_run.reply.find('\n')),
              windows_run.reply.substr(0, windows_run.reply.find('\n')));
    for (std::size_t i = 0; i < run.n_clouds; ++i) {
      SCOPED_TRACE(run.clouds[i]);
      const std::string bytes = read_file(here + "/" + run.clouds[i]);
      EXPECT_FALSE(bytes.empty());
      EXPECT_TRUE(bytes == read_file(there + "/" + run.clouds[i])) << "the clouds differ";
    }
    for (std::size_t i = 0; i < run.n_pictures; ++i) {
      SCOPED_TRACE(run.pictures[i]);
      expect_pictures_agree(here + "/" + run.pictures[i], there + "/" + run.pictures[i]);
    }
  }
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
