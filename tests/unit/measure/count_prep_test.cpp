// The count's work done line by line while a cloud is collected gives the same count, the same
// points, pictures and layer text as the count done after the stop, whatever the lines look like.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "count.h"
#include "filter.h"
#include "support/console_capture.h"
#include "support/synthetic_cloud.h"

namespace {

// The scanned stack of the benchmarks (strays, lost lines, depth noise), split into its scan lines.
struct Scene {
  testsupport::BoxStack stack;
  testsupport::ScanPlan plan;
  AppConfig config;
  CountParams box;
  std::vector<std::vector<CountPoint>> lines;

  Scene() {
    stack.full_layers = 2;
    stack.top_count = 4;
    plan.lines = 510;
    plan.points_per_line = 600;
    plan.line_spacing = 4.0;
    plan.y_noise_mm = 3.0;
    plan.strays_per_line = 2;
    plan.missing_every = 25;
    config = testsupport::config_for_stack(stack, plan, 20.0);
    // Wide enough to keep the strays beyond the stack, which the smear filter is there to remove.
    config.filter.polygon = {{-700, -10}, {-700, 1700}, {800, 1700}, {800, -10}};
    config.count.z_interpolate_mode = "AngleBucketInterpolation";
    box = testsupport::box_params(stack);
    for (const CountPoint& p : testsupport::scan_box_stack(stack, plan)) {
      if (lines.empty() || lines.back().front().z_val != p.z_val) lines.emplace_back();
      lines.back().push_back(p);
    }
  }
};

// Appends the lines as the collector does (each point through the area filter of its line's
// configuration) and builds the prep beside them.
struct Collected {
  std::vector<CountPoint> cloud;
  CountPrep prep;
};
Collected collect(const std::vector<std::vector<CountPoint>>& lines,
                  const std::function<AppConfig(std::size_t)>& config_of_line) {
  Collected out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const AppConfig c = config_of_line(k);
    const std::size_t begin = out.cloud.size();
    for (const CountPoint& p : lines[k])
      if (xy_filter_allowed(p.x_mm, p.y_mm, c)) out.cloud.push_back(p);
    out.prep.add_line(out.cloud, begin, c);
  }
  return out;
}

void expect_same_run(const CountRun& a, const CountRun& b, const std::string& label) {
  EXPECT_EQ(a.ran, b.ran) << label;
  EXPECT_EQ(a.job.total, b.job.total) << label;
  EXPECT_EQ(a.job.layer_detail, b.job.layer_detail) << label;
  EXPECT_EQ(a.job.top_lv, b.job.top_lv) << label;
  EXPECT_EQ(a.job.top_area, b.job.top_area) << label;
  EXPECT_EQ(a.job.top_img_w, b.job.top_img_w) << label;
  EXPECT_EQ(a.job.top_img_h, b.job.top_img_h) << label;
  EXPECT_TRUE(a.job.top_layer_img == b.job.top_layer_img) << label;
  ASSERT_EQ(a.job.points.size(), b.job.points.size()) << label;
  EXPECT_EQ(0,
            std::memcmp(a.job.points.data(), b.job.points.data(), a.job.points.size() * sizeof(CountPoint)))
      << label;
}

// Counts the collected cloud once with its prep and once without, on the same configuration.
void expect_prep_changes_nothing(Collected col, const AppConfig& final_config, const CountParams& box,
                                 const std::string& label) {
  testing::internal::CaptureStdout();
  const CountRun plain = run_count_pipeline(col.cloud, box, final_config);
  const std::string plain_console = testsupport::captured_stdout();
  testing::internal::CaptureStdout();
  const CountRun prepared = run_count_pipeline(col.cloud, box, final_config, &col.prep);
  EXPECT_EQ(testsupport::captured_stdout(), plain_console) << label;
  expect_same_run(plain, prepared, label);
}

TEST(CountPrepTest, ACollectedScanCountsTheSameWithItsPrep) {
  const Scene s;
  Collected col = collect(s.lines, [&](std::size_t) { return s.config; });
  // The fast paths are taken here (the other cases show the fallbacks give the same results too).
  EXPECT_TRUE(col.prep.fits(col.cloud));
  EXPECT_TRUE(col.prep.lonely_for(s.config.filter.sparse_cut.x_radius));
  EXPECT_TRUE(col.prep.polygon_is(s.config));
  testing::internal::CaptureStdout();
  const CountRun r = run_count_pipeline(col.cloud, s.box, s.config);
  const std::string console = testsupport::captured_stdout();
  EXPECT_EQ(r.job.total, s.stack.box_count());
  EXPECT_NE(console.find("稀疏拖影过滤"), std::string::npos) << console;  // the strays were there to remove
  EXPECT_NE(console.find("z空隙插值"), std::string::npos) << console;     // and the lost lines to fill
  expect_prep_changes_nothing(std::move(col), s.config, s.box, "plain scan");
}

TEST(CountPrepTest, LinesThatShareTheirPlaceOnTheTravelAxis) {
  const Scene s;
  struct Case {
    const char* label;
    std::function<double(std::size_t, double)> z_of;  // line number, scanned z -> collected z
  };
  const Case cases[] = {
      // Two lines off the queue in the same millisecond: one z, one group of the filter.
      {"pairs on one z", [](std::size_t k, double z) { return k % 2 == 1 ? z - 4.0 : z; }},
      // Within the grouping tolerance of the group's first line, still in order.
      {"steps below the tolerance",
       [](std::size_t k, double z) { return k % 3 == 0 ? z : z - 4.0 + 4e-7 * (k % 3); }},
      // Within the tolerance but going back: the filter sorts the cloud first.
      {"back within the tolerance", [](std::size_t k, double z) { return k % 2 == 1 ? z - 4.0 - 5e-7 : z; }},
      // A load that stands still: one group far above the size marked while collecting.
      {"standing still", [](std::size_t k, double z) { return k < 300 ? 0.0 : z; }},
      // The travel axis running backwards for a while.
      {"backwards", [](std::size_t k, double z) { return k >= 200 && k < 300 ? 1200.0 - z : z; }},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<CountPoint>> lines = s.lines;
    for (std::size_t k = 0; k < lines.size(); ++k)
      for (CountPoint& p : lines[k]) p.z_val = c.z_of(k, p.z_val);
    expect_prep_changes_nothing(collect(lines, [&](std::size_t) { return s.config; }), s.config, s.box,
                                c.label);
  }
}

TEST(CountPrepTest, AReloadDuringTheScanOrBeforeTheCount) {
  const Scene s;
  AppConfig radius = s.config;
  radius.filter.sparse_cut.x_radius = 25.0;
  AppConfig polygon = s.config;
  polygon.filter.polygon = {{-700, -10}, {-700, 1700}, {300, 1700}, {300, -10}};  // through the stack
  AppConfig no_filter = s.config;
  no_filter.filter.sparse_cut.enable = false;
  struct Case {
    const char* label;
    const AppConfig* before;  // lines 0 ... 249
    const AppConfig* during;  // from line 250 on
    const AppConfig* final;   // for the count
  };
  const AppConfig* normal = &s.config;
  const Case cases[] = {
      {"radius changed during the scan", normal, &radius, normal},
      {"radius changed during the scan, counted with it", normal, &radius, &radius},
      {"radius changed before the count", normal, normal, &radius},
      {"narrower polygon during the scan", normal, &polygon, normal},
      {"wider polygon during the scan, counted with the first", &polygon, normal, &polygon},
      {"polygon changed before the count", normal, normal, &polygon},
      {"filter switched off during the scan", normal, &no_filter, normal},
      {"filter switched on before the count", &no_filter, &no_filter, normal},
      {"filter switched on during the scan", &no_filter, normal, normal},
  };
  for (const Case& c : cases) {
    const Collected col = collect(s.lines, [&](std::size_t k) { return k < 250 ? *c.before : *c.during; });
    expect_prep_changes_nothing(col, *c.final, s.box, c.label);
  }
}

TEST(CountPrepTest, ALineGroupTooLargeToMarkWhileCollecting) {
  // One group beyond the size marked line by line, with two lonely returns that the filter removes.
  const Scene s;
  std::vector<std::vector<CountPoint>> lines = s.lines;
  std::vector<CountPoint>& big = lines.front();
  const double z = big.front().z_val;
  big = testsupport::line_points(z, -600.0, 600.0, static_cast<int>(CountPrep::MAX_MARKED) + 100, 1500.0);
  big.push_back(testsupport::pt(700.0, 1500.0, z));
  big.push_back(testsupport::pt(760.0, 1500.0, z));
  expect_prep_changes_nothing(collect(lines, [&](std::size_t) { return s.config; }), s.config, s.box,
                              "one large group");
}

TEST(CountPrepTest, APrepOfOtherPointsIsNotUsed) {
  const Scene s;
  Collected col = collect(s.lines, [&](std::size_t) { return s.config; });
  col.cloud.pop_back();  // one point fewer than the prep was built beside
  EXPECT_FALSE(col.prep.fits(col.cloud));
  expect_prep_changes_nothing(std::move(col), s.config, s.box, "a point fewer");
}

}  // namespace
