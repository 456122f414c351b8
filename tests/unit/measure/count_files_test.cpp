/*
 * Checks what a finished count leaves behind: a point cloud, up to two pictures, a log and the
 * console lines that announce them. The first tests call write_count_files directly through
 * write(), each varying the job from counted_job() or the configuration. The fixture tests go
 * through CountWriters instead, which does the same work in the background below the current
 * directory. There wait() has to come before the files or the captured console are examined, since
 * until then a writer may still be busy.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "count.h"
#include "count_writers.h"
#include "jpeg_probe.h"
#include "support/console_capture.h"
#include "support/synthetic_cloud.h"
#include "support/temp_dir.h"

namespace {

using measuretest::GreyPicture;
using measuretest::read_jpeg;
using testsupport::file_exists;
using testsupport::pt;
using testsupport::read_file;

// Directory iteration has no fixed order, so the names are sorted to be comparable with a literal
// list. A directory that cannot be opened gives an empty list, because the error_code overload
// yields an end iterator instead of throwing.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The marker text keeps a file without the expected header distinct from a cloud with no points,
// which would give an empty string.
std::string pcd_body(const std::string& path) {
  const std::string text = read_file(path);
  const std::string header_end = "DATA ascii\n";
  const std::size_t at = text.find(header_end);
  return at == std::string::npos ? std::string("<no header>") : text.substr(at + header_end.size());
}

// A count of 14 on layer 3, with a 10 x 8 layer picture. The cloud: a point on the floor, one 750 mm and
// one 600 mm high; the last has the largest z and so falls just outside the whole-cloud picture.
CountFilesJob counted_job() {
  CountFilesJob job;
  job.points = {pt(0, 1600, 0), pt(10, 850, 100), pt(-20.5, 1000, 200)};
  // One value per pixel, so the 80 must stay equal to top_img_w * top_img_h.
  job.top_layer_img.assign(80, 255);
  job.top_img_w = 10;
  job.top_img_h = 8;
  job.params.l = 400;
  job.params.w = 300;
  job.params.h = 250;
  job.params.maxPerLayer = 6;
  job.params.task_id = "A17";
  // Ready-made text that goes into the log as it stands. It is not derived from the three points
  // above, which is why it can speak of 250500 points.
  job.layer_detail = "  层3: 点数=250500, 高度范围（640,860）, 面积=250000.0mm^2, 个数2.08个\n";
  job.total = 14;
  job.top_lv = 3;
  job.top_area = 250000.0;
  return job;
}

struct Written {
  std::string console;
  std::string dir;
};

// The folder is made before the capture starts, so console holds only what write_count_files
// printed. With the default configuration the floor lies at 1600 mm.
Written write(const testsupport::TempDir& tmp, const CountFilesJob& job, const AppConfig& c = AppConfig{}) {
  Written w{"", tmp.file("out")};
  std::filesystem::create_directories(w.dir);
  testing::internal::CaptureStdout();
  write_count_files(w.dir, job, c);
  w.console = testsupport::captured_stdout();
  return w;
}

TEST(CountFilesTest, CountWithACountingLayer) {
  testsupport::TempDir tmp;
  const Written w = write(tmp, counted_job());
  const std::string& d = w.dir;
  // The 128.0 comes from two visible points of 8 x 8 pixels each, 2 * 64. The third point has z =
  // 200, one past the last of the 200 rows, yet it still counts among the 3 saved points.
  EXPECT_EQ(w.console, "[count] 点云已保存: " + d +
                           "/count_data.pcd (3 点, Y=高度)\n"
                           "[count] 点云图已保存: " +
                           d +
                           "/count_points.jpg (1300x200, X-Z平面, 面积≈128.0mm^2)\n"
                           "[count] 有效层图已保存: " +
                           d +
                           "/count_layer.jpg (10x8, 层3, 面积≈250000.0mm^2)\n"
                           "[count] 输出目录: " +
                           d + "\n");
  EXPECT_EQ(read_file(d + "/log.txt"),
            "==============================\n"
            "[count] task_id: A17\n"
            "[count] box: l=400, w=300, h=250, maxPerLayer=6\n"
            "[count] floor_height: 1600 mm\n"
            "[count] 采集点数: 3\n"
            "[count] 计数层: 层3 (面积=250000.0mm^2)\n"
            "[count] 分层情况:\n"
            "  层3: 点数=250500, 高度范围（640,860）, 面积=250000.0mm^2, 个数2.08个\n"
            "[count] 计数结果: 14\n"
            "[count] 输出文件:\n"
            "  " +
                d +
                "/count_data.pcd\n"
                "  " +
                d +
                "/count_points.jpg (1300x200)\n"
                "  " +
                d +
                "/count_layer.jpg (10x8)\n"
                "==============================\n");
  // Heights above the floor: the floor point is written with y = 0.0.
  EXPECT_EQ(pcd_body(d + "/count_data.pcd"), "0.0 0.0 0.0\n10.0 750.0 100.0\n-20.5 600.0 200.0\n");
  GreyPicture all;
  GreyPicture layer;
  ASSERT_TRUE(read_jpeg(d + "/count_points.jpg", all));
  EXPECT_EQ(all.width, 1300);
  EXPECT_EQ(all.height, 200);
  // The probe sits inside the block of columns 660 to 667 and rows 100 to 107, away from the edges
  // that JPEG compression blurs.
  EXPECT_TRUE(all.white(663, 103));  // x = 10, z = 100 dilated 8 x 8 from column 660, row 100
  // Row 90 lies between this block and the one of the point at z = 0, so it has to stay dark.
  EXPECT_FALSE(all.white(663, 90));
  ASSERT_TRUE(read_jpeg(d + "/count_layer.jpg", layer));
  EXPECT_EQ(layer.width, 10);
  EXPECT_EQ(layer.height, 8);
}

TEST(CountFilesTest, AGbkTaskIdInTheLogLeavesTheUtf8TextIntact) {
  // The controller sent the task id "配置-7" in GBK; the log's own texts are UTF-8.
  testsupport::TempDir tmp;
  CountFilesJob job = counted_job();
  // The first four bytes are two GBK characters; "-7" is plain ASCII. The escape \xC3 ends at the
  // hyphen because that is no hex digit; a digit or a letter from a to f there would be read into
  // the escape.
  job.params.task_id = "\xC5\xE4\xD6\xC3-7";
  const Written w = write(tmp, job);
  const std::string log = read_file(w.dir + "/log.txt");
  EXPECT_NE(log.find("[count] task_id: 配置-7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[count] 采集点数: 3\n[count] 计数层: 层3 (面积=250000.0mm^2)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("  层3: 点数=250500, 高度范围（640,860）"), std::string::npos) << log;
  // These three bytes are U+FFFD in UTF-8, the replacement character that a conversion puts in for
  // input it cannot decode.
  EXPECT_EQ(log.find("\xEF\xBF\xBD"), std::string::npos) << log;
}

// The layer picture needs both a layer number above 0 and pixels. Each case takes away at least
// one of them, and then the file, its log entry and its console line must all be absent.
TEST(CountFilesTest, CountWithoutACountingLayerHasNoLayerPicture) {
  struct Case {
    const char* what;
    int top_lv;
    bool with_image;
  };
  for (const Case& k : {Case{"count 0", 0, false}, Case{"layer but no picture", 2, false},
                        Case{"picture but layer 0", 0, true}}) {
    testsupport::TempDir tmp;
    CountFilesJob job = counted_job();
    job.top_lv = k.top_lv;
    // Only the pixels go; width and height stay at 10 and 8, so the empty buffer alone has to
    // suppress the picture.
    if (!k.with_image) job.top_layer_img.clear();
    job.total = 0;
    job.top_area = 0.0;
    job.layer_detail.clear();
    const Written w = write(tmp, job);
    EXPECT_EQ(names_in(w.dir), (std::vector<std::string>{"count_data.pcd", "count_points.jpg", "log.txt"}))
        << k.what;
    const std::string log = read_file(w.dir + "/log.txt");
    // With no layer detail the heading is followed directly by the result, and the layer line is
    // written even for layer 0.
    EXPECT_NE(log.find("[count] 计数层: 层" + std::to_string(k.top_lv) +
                       " (面积=0.0mm^2)\n[count] 分层情况:\n[count] 计数结果: 0\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("count_layer.jpg"), std::string::npos) << k.what;
    EXPECT_EQ(w.console.find("有效层图"), std::string::npos) << k.what;
  }
}

TEST(CountFilesTest, LogCanBeSwitchedOff) {
  testsupport::TempDir tmp;
  AppConfig c;
  c.log.enable = false;
  const Written w = write(tmp, counted_job(), c);
  // Switching the log off drops log.txt alone; the cloud and both pictures are still written.
  EXPECT_EQ(names_in(w.dir),
            (std::vector<std::string>{"count_data.pcd", "count_layer.jpg", "count_points.jpg"}));
}

TEST(CountFilesTest, FloorHeightOfTheGivenConfigurationIsUsed) {
  testsupport::TempDir tmp;
  AppConfig c;
  c.count.floor_height = 1000.0;
  const Written w = write(tmp, counted_job(), c);
  // Height is floor minus y, so a floor of 1000 turns y = 1600 into -600 and y = 850 into 150.
  // Points below the floor keep their negative height; they are neither clamped nor dropped.
  EXPECT_EQ(pcd_body(w.dir + "/count_data.pcd"), "0.0 -600.0 0.0\n10.0 150.0 100.0\n-20.5 0.0 200.0\n");
  EXPECT_NE(read_file(w.dir + "/log.txt").find("[count] floor_height: 1000 mm\n"), std::string::npos);
}

// The background writers make their task folders under ./data, so these tests run in a folder of their own.
class CountWritersTest : public testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  }
  void TearDown() override {
    // Writers must finish before the directory changes back, because their paths are relative to
    // it.
    writers_.wait();
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  }

  // The task folders made so far, as data/<day>/<time>_<id>.
  std::vector<std::string> task_dirs() const {
    // The paths are relative too, so they hold only while the test's folder is current. Without a
    // data folder the list is empty.
    std::vector<std::string> out;
    for (const std::string& day : names_in("data"))
      for (const std::string& task : names_in("data/" + day)) out.push_back("data/" + day + "/" + task);
    return out;
  }

  testsupport::TempDir tmp_;
  std::string old_cwd_;
  // Declared after tmp_ and therefore destroyed before it.
  CountWriters writers_;
};

TEST_F(CountWritersTest, WaitJoinsEveryWriterAndAllFilesExistAfterwards) {
  const CountFilesJob job = counted_job();
  // All four writers share this one read-only configuration.
  const auto c = std::make_shared<const AppConfig>();
  testsupport::BoxStack stack;
  stack.top_count = 3;
  testsupport::ScanPlan plan;
  plan.lines = 100;
  const std::vector<CountPoint> cloud = testsupport::scan_box_stack(stack, plan);
  testing::internal::CaptureStdout();
  for (const char* id : {"w1", "w2", "w3", "w4"}) {
    CountParams p = job.params;
    // A different id for each job lets the folder names differ even when all four start within the
    // same second.
    p.task_id = id;
    writers_.save_count_files_async(cloud, job.top_layer_img, job.top_img_w, job.top_img_h, p,
                                    job.layer_detail, job.total, job.top_lv, job.top_area, c);
  }
  writers_.wait();
  const std::string console = testsupport::captured_stdout();
  EXPECT_EQ(writers_.outstanding(), 0);

  const std::vector<std::string> dirs = task_dirs();
  ASSERT_EQ(dirs.size(), 4u);
  for (const std::string& d : dirs) {
    EXPECT_EQ(names_in(d),
              (std::vector<std::string>{"count_data.pcd", "count_layer.jpg", "count_points.jpg", "log.txt"}))
        << d;
    const std::string log = read_file(d + "/log.txt");
    EXPECT_NE(log.find("[count] 采集点数: " + std::to_string(cloud.size()) + "\n"), std::string::npos);
    EXPECT_NE(log.rfind("==============================\n"), std::string::npos);
    // The writers may finish in any order, so each line is searched for by its folder. Output of
    // two writers mixed within a line would make the search fail.
    EXPECT_NE(console.find("[count] 输出目录: " + d + "\n"), std::string::npos) << d;
    EXPECT_NE(console.find("[count] 点云已保存: " + d + "/count_data.pcd (" + std::to_string(cloud.size()) +
                           " 点, Y=高度)\n"),
              std::string::npos);
  }
}

// wait() does not close the writers: the same object must accept a new job afterwards and be
// waited for again.
TEST_F(CountWritersTest, WritersCanStartAgainAfterAWait) {
  const CountFilesJob job = counted_job();
  testing::internal::CaptureStdout();
  writers_.save_count_files_async(job.points, job.top_layer_img, job.top_img_w, job.top_img_h, job.params,
                                  job.layer_detail, job.total, job.top_lv, job.top_area,
                                  std::make_shared<const AppConfig>());
  writers_.wait();
  EXPECT_EQ(writers_.outstanding(), 0);
  writers_.save_count_files_async(job.points, job.top_layer_img, job.top_img_w, job.top_img_h, job.params,
                                  job.layer_detail, job.total, job.top_lv, job.top_area,
                                  std::make_shared<const AppConfig>());
  // The second writer may or may not have finished by now, so both 0 and 1 are right.
  EXPECT_LE(writers_.outstanding(), 1);
  writers_.wait();
  // Ends the capture; the text itself is not needed here.
  testsupport::captured_stdout();
  EXPECT_EQ(writers_.outstanding(), 0);
  // The same task id in the same second: a folder each; every file is there.
  for (const std::string& d : task_dirs())
    EXPECT_TRUE(file_exists(d + "/log.txt") && file_exists(d + "/count_layer.jpg")) << d;
}

}  // namespace
