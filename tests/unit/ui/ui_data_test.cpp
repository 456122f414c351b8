// The status page's data, without a server: what a task folder's log says, which points of a scan
// line the page draws inside the polygon, and which paths may be served from data/.

#include "ui_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Wine does not make symbolic links (and Windows only with a privilege): there the cases that need
// one are left out.
#if defined(_WIN32)
constexpr bool MAKES_LINKS = false;
#else
constexpr bool MAKES_LINKS = true;
#endif

// Holds many numbers besides the two that matter, 141750 points and the result 11. The box sizes,
// floor height and layer area make sure that the reader goes by the label and not by position.
const char* const COUNT_LOG =
    "==============================\n"
    "[count] task_id: t1\n"
    "[count] box: l=400, w=300, h=250, maxPerLayer=6\n"
    "[count] floor_height: 1600 mm\n"
    "[count] 采集点数: 141750\n"
    "[count] 计数层: 层2 (面积=240000.0mm^2)\n"
    "[count] 分层情况:\n"
    "[count] 计数结果: 11\n"
    "[count] 输出文件:\n"
    "  data/20261221/150008_t1/count_data.pcd\n"
    "==============================\n";

// The point total is 141598 from the first line; the slice's 11557 must not be taken for it. The
// end section's share appears only in its bracketed line, while the start section's share appears
// twice.
const char* const CHECK_LOG =
    "[文件] 原始点云已保存: data/20261221/150214_c1/lidar_data.pcd (141598 点, Y未偏移)\n"
    "[截面-起点] 切片点数: 11557\n"
    "[截面-起点] 白色占比: 45300/69950 像素 (64.76%)\n"
    "[截面-终点] 白色占比: 1000/69950 像素 (1.43%)\n"
    "起点截面白色占比: 64.76%\n";

// Each row gives a folder's file names and log text with the summary expected from them. -1 stands
// for a value the log does not tell. The row without a log shows that the file names alone are
// enough to recognise a count.
TEST(UiTaskSummary, ReadsEachFunctionsResultFromItsLog) {
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::string log;
    std::string function;
    int count;
    double start_pct;
    double end_pct;
    long long points;
    std::vector<std::string> pictures;
  };
  const Row rows[] = {
      {"count with its layer picture",
       {"count_data.pcd", "count_layer.jpg", "count_points.jpg", "log.txt"},
       COUNT_LOG,
       "count",
       11,
       -1,
       -1,
       141750,
       {"count_layer.jpg", "count_points.jpg"}},
      {"check",
       {"lidar_data.pcd", "lidar_slice_combined.jpg", "lidar_slice_end.jpg", "lidar_slice_start.jpg",
        "log.txt"},
       CHECK_LOG,
       "check",
       -1,
       64.76,
       1.43,
       141598,
       {"lidar_slice_combined.jpg", "lidar_slice_start.jpg", "lidar_slice_end.jpg"}},
      {"count without log.txt",
       {"count_data.pcd", "count_points.jpg"},
       "",
       "count",
       -1,
       -1,
       -1,
       -1,
       {"count_points.jpg"}},
      {"a folder of something else", {"notes.jpg"}, "", "", -1, -1, -1, -1, {"notes.jpg"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TaskSummary t = summarize_task("20261221/150008_t1", r.files, r.log);
    EXPECT_EQ(t.function, r.function);
    EXPECT_EQ(t.count, r.count);
    EXPECT_DOUBLE_EQ(t.start_fill_pct, r.start_pct);
    EXPECT_DOUBLE_EQ(t.end_fill_pct, r.end_pct);
    EXPECT_EQ(t.points, r.points);
    // The order matters here: a check lists combined, start, end, although its file list has end
    // before start.
    EXPECT_EQ(t.pictures, r.pictures);
    EXPECT_EQ(t.files, r.files);
  }
}

// The folder from 20261220 has the latest time of day but the oldest date, so the limit of 2 drops
// it only if the day is compared before the time. The stray file beside the day folders must not
// become a task.
TEST(UiTaskSummary, RecentFoldersComeNewestFirstAndAsJson) {
  TempDir dir;
  dir.write("data/20261220/235959_old/log.txt", COUNT_LOG);
  dir.write("data/20261221/080000_a/count_data.pcd", "");
  dir.write("data/20261221/090000_b/log.txt", CHECK_LOG);
  dir.write("data/20261221/090000_b/lidar_data.pcd", "");
  dir.write("data/stray.txt", "not a day folder\n");
  const std::vector<TaskSummary> tasks = recent_tasks(dir.file("data"), 2);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].path, "20261221/090000_b");
  EXPECT_EQ(tasks[1].path, "20261221/080000_a");
  // The files come sorted by name, although log.txt was written first; without any jpg the
  // pictures stay an empty array.
  EXPECT_EQ(tasks_json({tasks[0]}),
            R"({"tasks":[{"path":"20261221/090000_b","function":"check","count":-1,"start_fill_pct":64.76,)"
            R"("end_fill_pct":1.43,"points":141598,"files":["lidar_data.pcd","log.txt"],"pictures":[]}]})");
  EXPECT_EQ(recent_tasks(dir.file("data"), 10).size(), 3u);
  // A missing data folder gives an empty list, not an exception.
  EXPECT_TRUE(recent_tasks(dir.file("missing"), 10).empty());
}

TEST(UiTaskSummary, TheListStaysInsideDataAndShowsNoTemporaries) {
  TempDir dir;
  dir.write("data/20261221/150008_t1/log.txt", COUNT_LOG);
  dir.write("data/20261221/150008_t1/.count_data.pcd.4242-0.tmp", "half a cloud");
  dir.write("data/notaday1/150000_x/log.txt", COUNT_LOG);  // not a day folder's name
  dir.write("outside/150009_secret/log.txt", "[count] 计数结果: 99\n");
  dir.write("outside/150009_secret/passwords.txt", "");
  // Links placed in data/ that point out of it: as a day folder and as a task folder.
  if (MAKES_LINKS) {
    fs::create_directory_symlink(dir.file("outside"), dir.file("data/20261222"));
    fs::create_directory_symlink(dir.file("outside/150009_secret"), dir.file("data/20261221/150009_link"));
  }
  const std::vector<TaskSummary> tasks = recent_tasks(dir.file("data"), 20);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].path, "20261221/150008_t1");
  EXPECT_EQ(tasks[0].files, std::vector<std::string>{"log.txt"});
  EXPECT_EQ(tasks[0].count, 11);
  // Nor is a file still being written served.
  EXPECT_FALSE(resolve_data_file(dir.file("data"), "20261221/150008_t1/.count_data.pcd.4242-0.tmp"));
  EXPECT_TRUE(resolve_data_file(dir.file("data"), "20261221/150008_t1/log.txt"));
}

// A task id in Chinese with a blank: the folder is listed with its files, and the UTF-8 path the page
// sends back names it (on Windows too, where a narrow path would be read in the ANSI code page).
TEST(UiTaskSummary, AChineseTaskFolderIsListedAndItsFilesServed) {
  TempDir dir;
  dir.write("data/20261221/keep.txt", "");
  const fs::path task = fs::path(dir.file("data/20261221")) / fs::path(u8"150008_测试 一号");
  fs::create_directories(task);
  std::ofstream(task / "log.txt") << COUNT_LOG;
  const std::vector<TaskSummary> tasks = recent_tasks(dir.file("data"), 20);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].path, "20261221/150008_测试 一号");
  EXPECT_EQ(tasks[0].files, std::vector<std::string>{"log.txt"});
  EXPECT_EQ(tasks[0].count, 11);
  const auto file = resolve_data_file(dir.file("data"), tasks[0].path + "/log.txt");
  ASSERT_TRUE(file);
  EXPECT_TRUE(fs::equivalent(*file, task / "log.txt"));
  EXPECT_FALSE(resolve_data_file(dir.file("data"), "20261221/\xff\xfe/log.txt"));  // not UTF-8
}

TEST(UiScanline, MarksPointsInsideThePolygonAndDropsNoReturn) {
  AppConfig c;  // polygon (-650,0) (-650,670) (650,670) (650,0), floor 1600
  pavo2::pavo_packet_info_scan_t line;
  // Straight down at 200 mm and 1000 mm (distance units of 2 mm), to +x at 400 mm, and one without return.
  line.vec_buff = {{18000, 100, 0}, {18000, 500, 0}, {9000, 200, 0}, {18000, 0, 0}};
  // Angle 18000 with distance 100 gives (0, 200), inside. Distance 500 gives (0, 1000), beyond the
  // polygon's y limit of 670. Angle 9000 gives (400, 0), which lies on the y = 0 edge and counts
  // as outside. The zero distance is dropped, so count is 3, and "points" holds flat x, y pairs
  // matching "in" by order.
  EXPECT_EQ(scanline_json(line, 7, c),
            R"({"seq":7,"count":3,"inside":1,"points":[0,200,0,1000,400,0],"in":[1,0,0],)"
            R"("polygon":[[-650.00,0.00],[-650.00,670.00],[650.00,670.00],[650.00,0.00]],)"
            R"("floor_height":1600.00,"x_min":-650.00,"x_max":650.00})");
}

TEST(UiFiles, ServesOnlyRegularFilesWhoseRealPathIsInsideData) {
  TempDir dir;
  dir.write("data/20261221/150008_t1/count_points.jpg", "jpeg");
  dir.write("data/20261221/150008_t1/log.txt", "log");
  dir.write("config/config", "{}");
  dir.write("secret.txt", "outside");
  if (MAKES_LINKS) {
    fs::create_directory_symlink(dir.file("config"), dir.file("data/linkdir"));
    fs::create_symlink(dir.file("secret.txt"), dir.file("data/20261221/150008_t1/outside.jpg"));
    fs::create_symlink("log.txt", dir.file("data/20261221/150008_t1/inside.txt"));
  }
  const fs::path data = dir.file("data");
  struct Row {
    std::string rel;
    bool served;
  };
  const Row rows[] = {
      {"20261221/150008_t1/count_points.jpg", true},
      {"20261221/150008_t1/inside.txt", MAKES_LINKS},  // a link that stays inside
      {"20261221/./150008_t1/log.txt", true},
      {"20261221/150008_t1/../150008_t1/log.txt", true},  // ".." that stays inside
      {"../config/config", false},
      {"../secret.txt", false},
      {"20261221/../../secret.txt", false},
      {"linkdir/config", false},                  // a folder link pointing out
      {"20261221/150008_t1/outside.jpg", false},  // a file link pointing out
      {dir.file("secret.txt"), false},            // absolute
      {"20261221", false},                        // a folder
      {"20261221/150008_t1/missing.jpg", false},
      {"..\\secret.txt", false},
      {std::string("20261221/150008_t1/log.txt") + '\0' + ".jpg", false},
      {"", false},
      {"C:/Windows/win.ini", false},  // another drive's root
      {"20261221\\..\\..\\secret.txt", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rel);
    const auto f = resolve_data_file(data, r.rel);
    EXPECT_EQ(f.has_value(), r.served);
    if (f) {
      EXPECT_EQ(f->string().rfind((fs::canonical(data) / "").string(), 0), 0u);
    }
  }
}

}  // namespace
