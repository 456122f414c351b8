/*
 * Runs detect_analyze_slices on small hand-made clouds and compares its console text, log, files,
 * result fields and picture pixels with values worked out by hand. Depth y selects the points:
 * those within the configured range of the smallest depth take part, while the deeper floor points
 * merely stretch the x extent. A picture has one pixel per millimetre, with z along the columns
 * and x up the rows, so the largest x is row 0. Apart from the null-result case, the tests go
 * through check(), which captures the console around a single call and hands back the result with
 * the directory to look into. Most start from check_config(), and some override a setting or two,
 * so changing a value there shifts the expected numbers of many tests.
 */
#include "detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// Uniform speed 20 cm/s at 50 lines/s (4 mm a line): marks 1.5 x 4 = 6 px long, 9 px high.
AppConfig check_config() {
  AppConfig c;
  c.scan.z_speed_type = "uniformSpeed";
  c.scan.z_speed = 20.0;
  c.radar.hz = 50.0;
  // A window of 50 mm gives pictures 50 columns wide, which the pixel totals below build on (50 x
  // 1200 = 60000, 50 x 1300 = 65000).
  c.detect.z_range_mm = 50.0;
  c.detect.y_range_mm = 80.0;
  // Halved as an integer and applied on both sides of the centre row: 8 / 2 = 4, so a mark covers
  // 4 + 1 + 4 = 9 rows.
  c.detect.rect_width_px = 8;
  c.detect.rect_length_ratio = 1.5;
  // Needed by the tests that read log.txt; the one on the empty cloud turns it off to see the
  // directory stay empty.
  c.log.enable = true;
  return c;
}

// What one run left behind. log() and files() read the disk when they are called, so the TempDir
// given to check() has to outlive this object.
struct Checked {
  DetectResult result;
  std::string console;
  std::string dir;
  std::string log() const { return read_file(dir + "/log.txt"); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // The iterator throws if the directory does not exist, so even an expected empty list requires
    // that the run's directory is there.
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets the tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

Checked check(const testsupport::TempDir& tmp, const std::vector<CountPoint>& pts, const AppConfig& c) {
  Checked r;
  r.dir = tmp.file("task");
  // The capture spans just the analysed call. GoogleTest allows one stdout capture at a time, so
  // it must be ended before the next check() starts.
  testing::internal::CaptureStdout();
  detect_analyze_slices(pts, r.dir, &r.result, c);
  r.console = testsupport::captured_stdout();
  return r;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Lines every 4 mm from z = 0 to 200. Before z = 100 the top lies at x = -600 ... -1, from z = 100 on at
// x = 0 ... 600; even x at depth 100, odd x at 140. Two floor points far below fix the x extent.
std::vector<CountPoint> two_halves() {
  std::vector<CountPoint> pts;
  // 25 lines (z = 0 ... 96) of 600 points and 26 lines (z = 100 ... 200) of 601 make 15000 + 15626
  // = 30626 points at the top.
  for (int z = 0; z <= 200; z += 4) {
    const int from = z < 100 ? -600 : 0;
    const int to = z < 100 ? -1 : 600;
    // x % 2 is -1 for negative odd x, so comparing with 0 sorts even from odd correctly on both
    // sides of zero.
    for (int x = from; x <= to; ++x) pts.push_back(pt(x, x % 2 == 0 ? 100.0 : 140.0, z));
  }
  // Depth 1000 lies outside the band of 100 ... 180, so these two count towards the cloud (30628)
  // and its extents but not towards the slices (30626).
  pts.push_back(pt(-600, 1000, 0));
  pts.push_back(pt(600, 1000, 200));
  return pts;
}

TEST(SliceCheckTest, KnownCloudGivesItsFillsDepthsPicturesAndMessages) {
  testsupport::TempDir tmp;
  const Checked r = check(tmp, two_halves(), check_config());
  const std::string d = r.dir;
  const std::string expected =
      "[文件] 原始点云已保存: " + d +
      "/lidar_data.pcd (30628 点, Y未偏移)\n"
      "[文件] Y偏移后点云已保存: " +
      d +
      "/lidar_data_shifted.pcd (30628 点, Y已偏移)\n"
      "[截面] Y全图范围: 100.000000 ~ 1000.000000 mm\n"
      "[截面] Y截面区间: 100.000000 ~ 180.000000 mm (长度=80.000000mm, 配置Y_Range_MM)\n"
      "[截面] 参与点数: 30626 / 30628\n"
      "[截面] 全局X范围(全图点云): -600.000000 ~ 600.000000 mm (图像高度方向)\n"
      "[截面] 全局Z范围: 0.000000 ~ 200.000000 mm\n"
      "[截面] 每张图高度由全图 X最大~X最小 范围决定\n"
      "[截面-起点] Z区间: 0.000000 ~ 50.000000 mm\n"
      "[截面-起点] 切片点数: 7800\n"
      "[截面-起点] Y统计: 最大值=140.0 mm, 中位数=120.0 mm\n"
      "[文件] " +
      d +
      "/lidar_slice_start.pcd (7800 点)\n"
      "[截面-起点] 白色占比: 30150/60000 像素 (50.25%)\n"
      "[图像] " +
      d +
      "/lidar_slice_start.jpg (50x1200, Z=0.000000~50.000000 mm, X=-600.000000~600.000000mm)\n"
      "[截面-终点] Z区间: 150.000000 ~ 200.000000 mm\n"
      "[截面-终点] 切片点数: 7813\n"
      "[截面-终点] Y统计: 最大值=140.0 mm, 中位数=100.0 mm\n"
      "[文件] " +
      d +
      "/lidar_slice_end.pcd (7813 点)\n"
      "[截面-终点] 白色占比: 30250/60000 像素 (50.42%)\n"
      "[图像] " +
      d +
      "/lidar_slice_end.jpg (50x1200, Z=150.000000~200.000000 mm, X=-600.000000~600.000000mm)\n"
      "[图像] " +
      d +
      "/lidar_slice_combined.jpg (100x1200, 左=start 右=end)\n"
      "\n========== 截面检测摘要 ==========\n"
      "输入点数: 30628\n"
      "Y范围(全部点): 100 ~ 1000 mm\n"
      "Y截面参与点数: 30626\n"
      "Z截面区间长度: 50 mm\n"
      "全局X范围: -600 ~ 600 mm\n"
      "全局Z范围: 0 ~ 200 mm\n"
      "起点截面图像尺寸: 50x1200 px\n"
      "终点截面图像尺寸: 50x1200 px\n"
      "起点截面白色占比: 50.25%\n"
      "终点截面白色占比: 50.42%\n"
      "==============================\n";
  EXPECT_EQ(r.console, expected);
  // Console and log must carry the same text in the same order, so a message sent to just one of
  // them fails here.
  EXPECT_EQ(r.log(), expected);

  EXPECT_TRUE(r.result.valid);
  EXPECT_DOUBLE_EQ(r.result.start_fill_pct, 50.25);
  EXPECT_DOUBLE_EQ(r.result.end_fill_pct, 100.0 * 30250 / 60000);
  EXPECT_EQ(r.result.start_y_max, 140.0);
  EXPECT_EQ(r.result.start_y_med, 120.0);  // even count: mean of the two middle depths
  EXPECT_EQ(r.result.end_y_max, 140.0);
  // An end line has 301 even x at depth 100 and 300 odd x at 140. The count 7813 is odd, and its
  // middle value falls among the 100s.
  EXPECT_EQ(r.result.end_y_med, 100.0);

  EXPECT_EQ(r.files(),
            (std::vector<std::string>{"lidar_data.pcd", "lidar_data_shifted.pcd", "lidar_slice_combined.jpg",
                                      "lidar_slice_end.jpg", "lidar_slice_end.pcd", "lidar_slice_start.jpg",
                                      "lidar_slice_start.pcd", "log.txt"}));
  GreyPicture start;
  GreyPicture combined;
  ASSERT_TRUE(read_jpeg(d + "/lidar_slice_start.jpg", start));
  EXPECT_EQ(start.width, 50);
  EXPECT_EQ(start.height, 1200);
  // Rows 596 and 597 straddle the edge worked out above, so a shift of one row in the x mapping or
  // the mark height shows up here.
  EXPECT_FALSE(start.white(25, 596));
  EXPECT_TRUE(start.white(25, 597));
  ASSERT_TRUE(read_jpeg(d + "/lidar_slice_combined.jpg", combined));
  EXPECT_EQ(combined.width, 100);
  EXPECT_EQ(combined.height, 1200);
  // Column 75 is column 25 of the end picture, since the start picture fills columns 0 ... 49. Row
  // 300 stands for x = 300, where only the second half of the load has points.
  EXPECT_TRUE(combined.white(75, 300));   // end half: top rows white
  EXPECT_FALSE(combined.white(25, 300));  // start half: top rows black
}

TEST(SliceCheckTest, NegativeDepthsAreShiftedIntoView) {
  testsupport::TempDir tmp;
  // The smallest depth is -20, so 20 is added to every depth: -20, 30, 500 become 0, 50, 520.
  const std::vector<CountPoint> pts = {pt(0, -20, 0), pt(5, 30, 0), pt(10, 500, 4)};
  const Checked r = check(tmp, pts, check_config());
  // Matching across the line breaks also pins the order: the unshifted cloud is saved before the
  // offset is applied, the shifted one after it.
  EXPECT_TRUE(
      contains(r.console, "(3 点, Y未偏移)\n[信息] Y轴偏移: +20.000000 mm\n[文件] Y偏移后点云已保存: "));
  const std::string header_end = "DATA ascii\n";
  const std::string raw = read_file(r.dir + "/lidar_data.pcd");
  const std::string shifted = read_file(r.dir + "/lidar_data_shifted.pcd");
  EXPECT_EQ(raw.substr(raw.find(header_end) + header_end.size()),
            "0.0 -20.0 0.0\n5.0 30.0 0.0\n10.0 500.0 4.0\n");
  EXPECT_EQ(shifted.substr(shifted.find(header_end) + header_end.size()),
            "0.0 0.0 0.0\n5.0 50.0 0.0\n10.0 520.0 4.0\n");
  // The range is taken after the shift; before it the limits would be -20 and 500.
  EXPECT_TRUE(contains(r.console, "[截面] Y全图范围: 0.000000 ~ 520.000000 mm\n"));
  EXPECT_TRUE(contains(r.log(), "[信息] Y轴偏移: +20.000000 mm\n"));
}

TEST(SliceCheckTest, NoShiftLeavesBothCloudFilesEqual) {
  testsupport::TempDir tmp;
  // The smallest depth is exactly 0, the boundary case: no offset is announced, yet both files are
  // still written.
  const Checked r = check(tmp, {pt(0, 0, 0), pt(5, 30, 0), pt(10, 500, 4)}, check_config());
  EXPECT_FALSE(contains(r.console, "Y轴偏移"));
  EXPECT_EQ(read_file(r.dir + "/lidar_data.pcd"), read_file(r.dir + "/lidar_data_shifted.pcd"));
}

TEST(SliceCheckTest, TopBandIncludesBothBounds) {
  testsupport::TempDir tmp;
  const Checked r =
      check(tmp, {pt(0, 100, 0), pt(1, 180, 0), pt(2, 180.001, 0), pt(3, 900, 8)}, check_config());
  // The band runs from 100 to 100 + 80 = 180. The point at 180 is in, the one at 180.001 is out,
  // which leaves 2 of 4.
  EXPECT_TRUE(contains(r.console,
                       "[截面] Y截面区间: 100.000000 ~ 180.000000 mm (长度=80.000000mm, 配置Y_Range_MM)\n"
                       "[截面] 参与点数: 2 / 4\n"));
  EXPECT_TRUE(
      contains(read_file(r.dir + "/lidar_slice_start.pcd"), "DATA ascii\n0.0 100.0 0.0\n1.0 180.0 0.0\n"));
}

TEST(SliceCheckTest, LoadShorterThanTheWindowUsesItWholeForBothEnds) {
  testsupport::TempDir tmp;
  // The band points span 30 mm, less than the 50 mm window, so both windows shrink to 0 ... 30.
  // The picture keeps its 50 columns, as the checks on column 49 show.
  const Checked r =
      check(tmp, {pt(0, 100, 0), pt(0, 100, 30), pt(-600, 900, 10), pt(600, 900, 10)}, check_config());
  EXPECT_TRUE(contains(r.console, "[截面-起点] Z区间: 0.000000 ~ 30.000000 mm\n[截面-起点] 切片点数: 2\n"));
  EXPECT_TRUE(contains(r.console, "[截面-终点] Z区间: 0.000000 ~ 30.000000 mm\n[截面-终点] 切片点数: 2\n"));
  // The end picture is the same points drawn right-aligned: the latest mark ends at the right edge.
  GreyPicture end;
  ASSERT_TRUE(read_jpeg(r.dir + "/lidar_slice_end.jpg", end));
  EXPECT_TRUE(end.white(49, 600));
  EXPECT_TRUE(end.white(14, 600));  // z = 0 is 30 before the latest: columns 14 ... 19
  EXPECT_FALSE(end.white(12, 600));
  GreyPicture start;
  ASSERT_TRUE(read_jpeg(r.dir + "/lidar_slice_start.jpg", start));
  // Drawn from the left, the points at z = 0 and 30 paint columns 0 ... 5 and 30 ... 35, so the
  // right edge stays black.
  EXPECT_TRUE(start.white(0, 600));
  EXPECT_FALSE(start.white(49, 600));
}

TEST(SliceCheckTest, SingleLineSkipsTheEndSlice) {
  testsupport::TempDir tmp;
  // All points share z = 7, so the length is zero. That skips the end slice, whereas the 30 mm
  // load of the previous test still gets one.
  const Checked r = check(tmp, {pt(0, 100, 7), pt(10, 110, 7), pt(20, 900, 7)}, check_config());
  EXPECT_TRUE(contains(r.console, "[截面-终点] Z总长不足50.000000mm，跳过终点截面。\n"));
  EXPECT_FALSE(contains(r.console, "lidar_slice_combined"));
  EXPECT_TRUE(contains(r.console, "起点截面白色占比: "));
  EXPECT_FALSE(contains(r.console, "终点截面图像尺寸"));
  EXPECT_FALSE(contains(r.console, "终点截面白色占比"));
  EXPECT_FALSE(file_exists(r.dir + "/lidar_slice_combined.jpg"));
  EXPECT_FALSE(file_exists(r.dir + "/lidar_slice_end.pcd"));
  EXPECT_TRUE(r.result.valid);
  EXPECT_GT(r.result.start_fill_pct, 0.0);
  // The end fields keep the values they have without an end slice: -1 for the fill and 0 for the
  // depth, so a fill of -1 means not measured, not an empty picture.
  EXPECT_EQ(r.result.end_fill_pct, -1.0);
  EXPECT_EQ(r.result.end_y_max, 0.0);
  EXPECT_EQ(r.result.start_y_max, 110.0);
}

// One band point in a picture of 50 x 1300 (floor points at x = -650 and 650).
std::vector<CountPoint> single_mark(double x = 0.0) {
  // The point sits at the start of its window, so its mark begins in column 0 and is not cut in
  // length. With one z for the whole cloud there is no end slice, and the console holds a single
  // fill line.
  return {pt(x, 100, 10), pt(-650, 900, 10), pt(650, 900, 10)};
}

TEST(SliceCheckTest, MarkSizeFollowsSpeedRatioAndWidth) {
  struct Case {
    const char* what;
    double z_speed;
    int rect_width;
    double ratio;
    int pixels;
  };
  // Pixels are length times height, the height being 2 x half width + 1. Width 10 gives 6 x 11 =
  // 66; widths 1 and 0 halve to 0, are raised to 1 and give 6 x 3 = 18. Ratio 0.01 gives 0.04 px
  // and ratio -3 a negative length; both are raised to 1 px, hence 1 x 9 = 9.
  const Case cases[] = {
      {"6 long, 9 high", 20.0, 8, 1.5, 54},         {"half width 4", 20.0, 9, 1.5, 54},
      {"half width raised to 1", 20.0, 1, 1.5, 18}, {"zero width", 20.0, 0, 1.5, 18},
      {"half width 5", 20.0, 10, 1.5, 66},          {"time mode: 10 long", 0.0, 8, 1.5, 90},
      {"short ratio: 1 long", 20.0, 8, 0.01, 9},    {"negative ratio: 1 long", 20.0, 8, -3.0, 9},
  };
  for (const Case& k : cases) {
    testsupport::TempDir tmp;
    AppConfig c = check_config();
    c.scan.z_speed = k.z_speed;
    c.detect.rect_width_px = k.rect_width;
    c.detect.rect_length_ratio = k.ratio;
    const Checked r = check(tmp, single_mark(), c);
    EXPECT_TRUE(contains(r.console, "白色占比: " + std::to_string(k.pixels) + "/65000 像素")) << k.what;
    EXPECT_DOUBLE_EQ(r.result.start_fill_pct, 100.0 * k.pixels / 65000) << k.what;
  }
}

TEST(SliceCheckTest, MarkAtTheTopEdgeIsClipped) {
  testsupport::TempDir tmp;
  const Checked r = check(tmp, single_mark(650.0), check_config());  // x = gx_max: row 0, rows 0 ... 4 kept
  EXPECT_TRUE(contains(r.console, "[截面-起点] 白色占比: 30/65000 像素 (0.05%)\n"));
}

TEST(SliceCheckTest, MarksArePlacedFromTheWindowStartOrItsLatestPoint) {
  // x from -600 to 600 (picture 1200 rows, row 0 at x = 600). Start window [1000, 1050]; the band ends at
  // z = 1990, so the end window is [1940, 1990] with x_offset 50 - 6 = 44.
  testsupport::TempDir tmp;
  const std::vector<CountPoint> pts = {pt(-500, 100, 1000), pt(100, 100, 1020),  pt(100, 100, 1960),
                                       pt(100, 100, 1990),  pt(-600, 900, 1500), pt(600, 900, 1500)};
  const Checked r = check(tmp, pts, check_config());
  ASSERT_TRUE(contains(r.console, "[截面-终点] Z区间: 1940.000000 ~ 1990.000000 mm\n"));
  GreyPicture start;
  GreyPicture end;
  ASSERT_TRUE(read_jpeg(r.dir + "/lidar_slice_start.jpg", start));
  ASSERT_TRUE(read_jpeg(r.dir + "/lidar_slice_end.jpg", end));
  // Turns a picture row into text, so a failed comparison prints where the mark really lies.
  const auto columns = [](const GreyPicture& p, int row) {
    std::string s;
    for (int x = 0; x < p.width; ++x) s += p.white(x, row) ? '#' : '.';
    return s;
  };
  const std::string dots(50, '.');
  // Start: the point at z = 1020 paints columns 20 ... 25 of rows 496 ... 504.
  EXPECT_EQ(columns(start, 496), dots.substr(0, 20) + "######" + dots.substr(0, 24));
  EXPECT_EQ(columns(start, 504), dots.substr(0, 20) + "######" + dots.substr(0, 24));
  EXPECT_EQ(columns(start, 495), dots);
  EXPECT_EQ(columns(start, 505), dots);
  EXPECT_EQ(columns(start, 1100), "######" + dots.substr(0, 44));  // the point at the window start
  // End: the latest point paints 44 ... 49, the one 30 earlier 14 ... 19.
  EXPECT_EQ(columns(end, 500), dots.substr(0, 14) + "######" + dots.substr(0, 24) + "######");
  EXPECT_EQ(columns(end, 495), dots);
}

TEST(SliceCheckTest, EvenCountMedianIsTheMeanOfTheMiddlePair) {
  testsupport::TempDir tmp;
  AppConfig c = check_config();
  // Widens the band to 100 ... 500 so that all four depths take part; with the default 80 only the
  // point at 100 would.
  c.detect.y_range_mm = 400.0;
  // The depths are given out of order, so the median needs them ordered first: (200 + 300) / 2 =
  // 250.
  const Checked r = check(tmp, {pt(0, 300, 0), pt(1, 100, 0), pt(2, 400, 0), pt(3, 200, 0)}, c);
  EXPECT_TRUE(contains(r.console, "[截面-起点] Y统计: 最大值=400.0 mm, 中位数=250.0 mm\n"));
  EXPECT_EQ(r.result.start_y_med, 250.0);
  EXPECT_EQ(r.result.start_y_max, 400.0);
}

TEST(SliceCheckTest, EmptyCloudLeavesOnlyTheLog) {
  testsupport::TempDir tmp;
  const Checked r = check(tmp, {}, check_config());
  EXPECT_EQ(r.console, "[截面] 无点云数据，跳过截面切片。\n");
  EXPECT_EQ(r.files(), std::vector<std::string>{"log.txt"});
  EXPECT_EQ(r.log(), r.console);
  // An early return leaves the result as it was constructed: not valid, with a fill of -1.
  EXPECT_FALSE(r.result.valid);
  EXPECT_EQ(r.result.start_fill_pct, -1.0);

  testsupport::TempDir quiet;
  AppConfig off = check_config();
  off.log.enable = false;
  const Checked q = check(quiet, {}, off);
  EXPECT_TRUE(q.files().empty());
}

TEST(SliceCheckTest, EmptyBandStopsAfterTheCloudFiles) {
  testsupport::TempDir tmp;
  AppConfig c = check_config();
  // A negative range puts the band's upper limit (99) below its lower one (100), so not even the
  // nearest point is inside.
  c.detect.y_range_mm = -1.0;
  const Checked r = check(tmp, {pt(0, 100, 0), pt(0, 200, 4)}, c);
  EXPECT_TRUE(contains(r.console, "[截面] 参与点数: 0 / 2\n[截面] Y截面区间内无点，跳过截面生成。\n"));
  EXPECT_EQ(r.files(), (std::vector<std::string>{"lidar_data.pcd", "lidar_data_shifted.pcd", "log.txt"}));
  EXPECT_FALSE(r.result.valid);
  EXPECT_EQ(r.result.end_fill_pct, -1.0);
  EXPECT_EQ(r.log(), r.console);
}

TEST(SliceCheckTest, NullResultIsAllowed) {
  testsupport::TempDir tmp;
  testing::internal::CaptureStdout();
  // The result pointer is optional: the run must still get as far as the summary without writing
  // through it.
  detect_analyze_slices(single_mark(), tmp.file("task"), nullptr, check_config());
  EXPECT_TRUE(contains(testsupport::captured_stdout(), "截面检测摘要"));
}

TEST(SliceCheckTest, HugeSettingsAreClippedToAPictureOfBoundedSize) {
  testsupport::TempDir tmp;
  AppConfig c = check_config();
  // These values go far beyond the range of int, so they have to be limited before conversion, and
  // adding half of the largest int to a row must not overflow.
  c.detect.z_range_mm = 1e300;
  c.detect.rect_width_px = 2147483647;
  c.detect.rect_length_ratio = 1e300;
  const Checked r = check(tmp, single_mark(), c);
  // The whole picture is one mark: 20000 columns (the cap) by 1300 rows.
  EXPECT_TRUE(contains(r.console, "起点截面图像尺寸: 20000x1300 px\n"));
  EXPECT_TRUE(contains(r.console, "[截面-起点] 白色占比: 26000000/26000000 像素 (100.00%)\n"));
}

}  // namespace
