// The status page's data endpoints without a server: the configuration as the page shows it, the
// floor and polygon suggested from recent lines, the bounded cloud grid of a request, and the count's
// level bands read back from its log.

#include "ui_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ui_cloud.h"
#include "ui_data.h"

namespace {

// A line of an empty belt at `floor` mm, samples every 10 mm across [-x, x], with `n_high` samples of a
// box top at 1100 mm in the middle.
SampledLine belt_line(std::uint64_t seq, std::int64_t at_ms, float floor, float x, int n_high = 0) {
  SampledLine l;
  l.seq = seq;
  l.at_ms = at_ms;
  for (float px = -x; px <= x; px += 10.0f) l.xy.emplace_back(px, floor);
  for (int i = 0; i < n_high; ++i) l.xy.emplace_back(static_cast<float>(i * 10 - n_high * 5), 1100.0f);
  return l;
}

AppConfig station() {
  AppConfig c;
  c.count.floor_height = 1600;
  c.filter.polygon = {{-700, 0}, {-700, 1650}, {700, 1650}, {700, 0}};
  c.filter.poly_n = 4;
  return c;
}

TEST(UiApiConfig, ShowsEveryGroupWithTheKeysOfTheConfigurationFile) {
  AppConfig c = station();
  c.radar.ip = "127.0.0.1";
  c.count.base_tolerance = 42.5;
  const ApiReply r = api_config(c);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  for (const char* part : {
           R"({"radar":{"ip":"127.0.0.1","port":2368,"hz":50,"tail_filter":2,"front_filter":2,)",
           R"("far_hr_filter":1,"near_hr_filter":true})",
           R"("count":{"floor_height":1600,"base_tolerance":42.5,"per_level_tolerance":20,"point_dilate":8,)",
           R"("filter":{"polygon":[[-700,0],[-700,1650],[700,1650],[700,0]],"tail_cut":{"enable":false,)",
           R"("log":{"enable":true,"retain_days":15,"clean_time":"01:00:00","record_raw":false})",
           R"("ui":{"enable":true,"port":9602,"bind":"127.0.0.1"})",
           R"("server":{"mode":"exe","port":9601,)",
           R"("open_timeout_ms":3000})",
       }) {
    EXPECT_NE(r.body.find(part), std::string::npos) << part << "\n" << r.body;
  }
}

TEST(UiApiSuggest, FloorIsTheMedianInsideThePolygonAndTheExtentThatOfTheFloorSamples) {
  const AppConfig c = station();
  std::deque<SampledLine> window;
  // Ten lines of a belt at 1583 mm from -500 to 750 (beyond 700 outside the polygon, 20 mm lower), a
  // rail at 800 and the plant floor at 900 beyond it. Three of the lines see a box 200 mm wide under
  // the sensor instead of the belt: the median ignores it, and their runs end at it.
  for (std::uint64_t i = 1; i <= 10; ++i) {
    SampledLine l;
    l.seq = i;
    l.at_ms = 1000 + static_cast<std::int64_t>(i) * 100;
    const bool box = i % 3 == 0;
    for (float x = -500.0f; x <= 750.0f; x += 10.0f) {
      const bool on_box = box && x >= -100.0f && x <= 100.0f;
      l.xy.emplace_back(x, on_box ? 1100.0f : x > 700.0f ? 1603.0f : 1583.0f);
    }
    l.xy.emplace_back(800.0f, 1480.0f);  // the rail's top
    l.xy.emplace_back(900.0f, 1583.0f);  // the plant floor
    window.push_back(l);
  }
  const Suggestion s = suggest_settings(window, c);
  EXPECT_EQ(s.lines, 10u);
  EXPECT_EQ(s.samples, 10u * 120) << "x = 700 lies on the polygon's edge, which is outside";
  ASSERT_TRUE(s.has_floor);
  EXPECT_DOUBLE_EQ(s.floor_height, 1583.0);
  EXPECT_DOUBLE_EQ(s.x_min, -500.0);
  EXPECT_DOUBLE_EQ(s.x_max, 750.0);

  const ApiReply r = api_suggest(s, c);
  EXPECT_EQ(
      r.body,
      R"({"lines":10,"samples":1200,"window_ms":3000,"floor_height":1583,"current_floor_height":1600,)"
      R"("floor_config_line":"\"count\": {\"floor_height\": 1583}","floor_samples":1002,"x_min":-500,)"
      R"("x_max":750,"polygon":[[-500,0],[-500,1633],[750,1633],[750,0]],)"
      R"("polygon_config_line":"\"filter\": {\"polygon\": [[-500, 0], [-500, 1633], [750, 1633], [750, 0]]}",)"
      R"("reload_command":"{\"function\":\"config\"}>"})");
}

TEST(UiApiSuggest, SaysWhyWhenNothingCanBeSuggested) {
  const AppConfig c = station();
  std::deque<SampledLine> window;
  EXPECT_EQ(api_suggest(suggest_settings(window, c), c).body,
            R"({"lines":0,"samples":0,"window_ms":3000,"floor_height":null,"polygon":null,)"
            R"("message":"no scan line in the last seconds"})");
  window.push_back(belt_line(1, 0, 2500.0f, 300.0f));  // below the polygon: nothing inside
  EXPECT_NE(
      api_suggest(suggest_settings(window, c), c).body.find(R"("message":"no sample inside the polygon")"),
      std::string::npos);
}

TEST(UiApiSuggest, TheWindowKeepsOnlyTheLastSecondsAndABoundedNumberOfLines) {
  std::deque<SampledLine> window;
  for (std::uint64_t i = 1; i <= 100; ++i)
    add_sampled_line(window, belt_line(i, static_cast<std::int64_t>(i) * 50, 1600, 100));
  EXPECT_EQ(window.size(), SUGGEST_MAX_LINES);
  EXPECT_EQ(window.back().seq, 100u);
  add_sampled_line(window, belt_line(100, 5050, 1600, 100));  // the same line again: ignored
  EXPECT_EQ(window.back().at_ms, 5000);
  add_sampled_line(window, belt_line(101, 5000 + SUGGEST_WINDOW_MS, 1600, 100));
  EXPECT_EQ(window.size(), 2u) << "lines older than the window are dropped";
  SampledLine huge = belt_line(102, 9000, 1600, 100000);
  add_sampled_line(window, huge);
  EXPECT_EQ(window.back().xy.size(), SUGGEST_MAX_SAMPLES);
}

TEST(UiCloudGrid, KeepsTheHighestPointPerCellAndStaysBoundedOverALongScan) {
  CloudGrid g;
  EXPECT_NE(g.json(1600).find(R"({"state":"none",)"), std::string::npos);
  g.reset("count", "t1", 7, -700, 700, false);
  // A box 500 mm high (y = 1100) from z = 1000 to 1400 over a floor at 1600, lines every 4 mm over 20 m.
  std::vector<CountPoint> pts;
  for (double z = 0; z < 20000; z += 4) {
    for (double x = -600; x <= 600; x += 20) {
      const bool box = z >= 1000 && z < 1400 && x >= -200 && x <= 200;
      pts.push_back({x, box ? 1100.0 : 1600.0, z});
    }
  }
  g.add(pts);
  g.set_progress(pts.size(), true);
  EXPECT_GE(g.z_cell() * CLOUD_COLS, 20000.0) << "the cells grew to hold the whole scan";
  EXPECT_LE(g.z_cell(), 2 * 20000.0 / CLOUD_COLS * 2);
  const int col = static_cast<int>(1200 / g.z_cell());
  const int row = static_cast<int>((0.0 + 700) / (1400.0 / CLOUD_ROWS));
  EXPECT_FLOAT_EQ(g.cell(col, row), 1100.0f);
  EXPECT_FLOAT_EQ(g.cell(0, row), 1600.0f);
  const std::string j = g.json(1600);
  EXPECT_NE(j.find(R"({"state":"running","function":"count","task_id":"t1","points":)"), std::string::npos);
  EXPECT_LE(j.size(), static_cast<std::size_t>(CLOUD_COLS) * CLOUD_ROWS * 16) << "bounded reply";
  // A new request starts empty; points that are not numbers or lie outside the extent are left out.
  g.reset("check", "t2", 8, -700, 700, false);
  g.add({{NAN, 1, 1}, {5000, 1000, 10}, {0, 1000, INFINITY}});
  EXPECT_NE(g.json(1600).find(R"("sampled":0,)"), std::string::npos);
}

TEST(UiTaskLevels, TheCountsLevelBandsAndCountingLevelComeFromItsLog) {
  const std::string log =
      "[count] box: l=400, w=300, h=250, maxPerLayer=6\n"
      "[count] 计数层: 层2 (面积=240000.0mm^2)\n"
      "[count] 分层情况:\n"
      "  层3: 点数=12, 高度范围（680,820）\n"
      "  层2: 点数=5000, 高度范围（440,560）, 面积=240000.0mm^2, 个数2.00个\n"
      "  层1: 点数=9000, 高度范围（200,300）, 面积=720000.0mm^2, 个数6.00个\n"
      "  层x: 点数=1, 高度范围（a,b）\n"
      "[count] 计数结果: 8\n";
  const TaskSummary t = summarize_task("20261221/150008_t1", {"count_data.pcd", "log.txt"}, log);
  EXPECT_EQ(t.count_level, 2);
  EXPECT_DOUBLE_EQ(t.box_h, 250.0);
  ASSERT_EQ(t.levels.size(), 3u);
  EXPECT_EQ(t.levels[1].level, 2);
  EXPECT_DOUBLE_EQ(t.levels[1].lo, 440.0);
  EXPECT_DOUBLE_EQ(t.levels[1].hi, 560.0);
  EXPECT_NE(
      tasks_json({t}).find(R"("box_h":250.00,"count_level":2,"levels":[[3,680.00,820.00],[2,440.00,560.00],)"
                           R"([1,200.00,300.00]]})"),
      std::string::npos)
      << tasks_json({t});
}

}  // namespace
