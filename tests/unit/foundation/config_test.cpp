/*
 * Checks how configuration text becomes settings and how those settings are shared and written out
 * again. Most loader tests go through one helper that strips comment lines and applies the text
 * over a base configuration, so each result shows which fields were overwritten, limited, reset or
 * left alone. The store tests then follow snapshots: a reload publishes a new one while holders of
 * an earlier one keep reading their old values. The last tests compare the printed summary in full
 * and feed the measurement settings text back through the parser.
 */
#include "config.h"

#include <gtest/gtest.h>

#include "config_store.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace {

// The base is taken by value, so the caller's configuration stays as it was and can be compared
// with the result. Keys absent from the text keep what the base holds, which lets a test imitate a
// reload by passing an earlier result.
AppConfig apply(const std::string& file, AppConfig base = AppConfig{},
                std::vector<std::string>* warnings = nullptr) {
  // Stripping comes first, so a commented-out key never reaches the parser.
  apply_config_text(strip_comment_lines(file), base, warnings);
  return base;
}

TEST(ConfigLoaderTest, CommentsAndAnEmptyObjectKeepTheDefaults) {
  const AppConfig c = apply("// only a comment\n   // indented comment\n{\n}\n");
  const AppConfig d;
  EXPECT_EQ(c.radar.port, d.radar.port);
  EXPECT_EQ(c.server.mode, "exe");
  EXPECT_EQ(c.server.port, 9601);
  EXPECT_EQ(c.server.listen_backlog, 5);
  EXPECT_EQ(c.server.max_clients, 64);
  EXPECT_EQ(c.scan.max_points, 20000000);
  EXPECT_EQ(c.filter.poly_n, 4);
  EXPECT_EQ(c.log.clean_hour, 1);
}

TEST(ConfigLoaderTest, CommentLinesAreDroppedOnlyWhenTheyStartWithSlashes) {
  // A dropped line takes its newline with it, while the empty line after it stays. Spaces and tabs
  // before the slashes still count as a comment line; slashes after other text do not, and the
  // \r\n ending is left untouched.
  EXPECT_EQ(strip_comment_lines("a\n \t// x\n\nb // y\r\n"), "a\n\nb // y\r\n");
  // The port sits on a comment line and so stays at its default. The words after the ip value do
  // reach the parser, which must still read the address correctly.
  const AppConfig c =
      apply("{\"radar\": {\n  // \"port\": 1,\n  \"ip\": \"10.0.0.9\", // trailing words stay\n}}");
  EXPECT_EQ(c.radar.ip, "10.0.0.9");
  EXPECT_EQ(c.radar.port, 2368);
}

TEST(ConfigLoaderTest, ValuesOfEveryKindAreRead) {
  // Two zeros matter here: near_hr_filter 0 reads as false although the default is true, and
  // z_speed 0 is stored as a real value, not treated as a missing one.
  const AppConfig c = apply(R"({
    "radar": {"ip": "127.0.0.1", "port": 5000, "hz": 25.5, "tail_filter": 3, "near_hr_filter": 0},
    "scan": {"collect_duration_s": 2.9, "z_speed": 0, "z_speed_type": "configuration", "max_points": 5000},
    "detect": {"z_range_mm": 40, "rect_width_px": 1},
    "count": {"floor_height": 1500, "z_interpolate_mode": "CopyTranslation"},
    "filter": {"tail_cut": {"enable": true, "y_delta": 12.5}, "sparse_cut": {"enable": false, "run_min": 3}},
    "server": {"mode": "http", "port": 9700, "max_clients": 8, "listen_backlog": 128},
    "log": {"enable": false, "retain_days": 3, "clean_time": "02:03:04"}})");
  EXPECT_EQ(c.radar.ip, "127.0.0.1");
  EXPECT_EQ(c.radar.port, 5000);
  EXPECT_EQ(c.radar.hz, 25.5);
  EXPECT_EQ(c.radar.tail_filter, 3);
  EXPECT_FALSE(c.radar.near_hr_filter);
  EXPECT_EQ(c.scan.collect_duration_s, 2);  // truncated toward zero
  EXPECT_EQ(c.scan.z_speed, 0);
  EXPECT_EQ(c.scan.z_speed_type, "configuration");
  EXPECT_EQ(c.scan.max_points, 5000);
  EXPECT_EQ(c.detect.z_range_mm, 40);
  EXPECT_EQ(c.detect.rect_width_px, 1);
  EXPECT_EQ(c.count.floor_height, 1500);
  EXPECT_EQ(c.count.z_interpolate_mode, "CopyTranslation");
  EXPECT_TRUE(c.filter.tail_cut.enable);
  EXPECT_EQ(c.filter.tail_cut.y_delta, 12.5);
  EXPECT_FALSE(c.filter.sparse_cut.enable);
  EXPECT_EQ(c.filter.sparse_cut.run_min, 3);
  EXPECT_EQ(c.server.mode, "http");
  EXPECT_EQ(c.server.port, 9700);
  EXPECT_EQ(c.server.max_clients, 8);
  EXPECT_EQ(c.server.listen_backlog, 128);
  EXPECT_FALSE(c.log.enable);
  EXPECT_EQ(c.log.retain_days, 3);
  EXPECT_EQ(c.log.clean_hour, 2);
  EXPECT_EQ(c.log.clean_minute, 3);
  EXPECT_EQ(c.log.clean_sec, 4);
}

TEST(ConfigLoaderTest, LimitsApplyToTheValuesRead) {
  // A number outside its range is moved to the nearest limit; it is neither rejected nor replaced
  // by the default. For example, point_dilate 100 becomes 64, and a max_clients of -3 becomes 1,
  // not the default 64.
  const AppConfig c = apply(R"({
    "count": {"base_tolerance": -5, "per_level_tolerance": -1, "point_dilate": 100},
    "filter": {"tail_cut": {"max_tail_length": -2, "y_delta": -3, "min_run_length": 0,
                            "core_min_len": -1, "support_rows": -3},
               "sparse_cut": {"x_radius": -4, "circle_min": 0, "run_min": -9}},
    "scan": {"max_points": 0, "max_line_gap_ms": -5},
    "server": {"max_clients": -3, "listen_backlog": 0, "idle_timeout_s": -1},
    "log": {"retain_days": 0}})");
  EXPECT_EQ(c.scan.max_points, 1);
  EXPECT_EQ(c.scan.max_line_gap_ms, 1);
  EXPECT_EQ(c.server.idle_timeout_s, 0);
  EXPECT_EQ(c.server.max_clients, 1);
  EXPECT_EQ(c.server.listen_backlog, 1);
  EXPECT_EQ(c.count.base_tolerance, 0);
  EXPECT_EQ(c.count.per_level_tolerance, 0);
  EXPECT_EQ(c.count.point_dilate, 64);
  // The lower limit differs by field: lengths, deltas, radii and support rows may be 0, while
  // min_run_length, circle_min and run_min stop at 1.
  EXPECT_EQ(c.filter.tail_cut.max_tail_length, 0);
  EXPECT_EQ(c.filter.tail_cut.y_delta, 0);
  EXPECT_EQ(c.filter.tail_cut.min_run_length, 1);
  EXPECT_EQ(c.filter.tail_cut.core_min_len, 0);
  EXPECT_EQ(c.filter.tail_cut.support_rows, 0);
  EXPECT_EQ(c.filter.sparse_cut.x_radius, 0);
  EXPECT_EQ(c.filter.sparse_cut.circle_min, 1);
  EXPECT_EQ(c.filter.sparse_cut.run_min, 1);
  EXPECT_EQ(c.log.retain_days, 1);

  // The other ends of the ranges: point_dilate does not go below 1, support_rows does not go above
  // 4, and the backlog is capped by the constant in AppConfig.
  EXPECT_EQ(apply(R"({"count": {"point_dilate": 0.5}})").count.point_dilate, 1);
  EXPECT_EQ(apply(R"({"filter": {"tail_cut": {"support_rows": 9}}})").filter.tail_cut.support_rows, 4);
  EXPECT_EQ(apply(R"({"server": {"listen_backlog": 100000}})").server.listen_backlog,
            AppConfig::MAX_LISTEN_BACKLOG);
}

TEST(ConfigLoaderTest, UnparsableValuesKeepTheField) {
  // The port of 65537 differs from the other values here: it is a valid number, so the field is
  // overwritten, and 65537 - 65536 leaves 1. The rest fail to parse as their field's type and
  // leave the defaults in place.
  const AppConfig c = apply(R"({
    "radar": {"port": "5000", "hz": nan, "near_hr_filter": yes},
    "scan": {"z_speed": inf, "collect_duration_s": "9"},
    "server": {"port": 65537}})");
  EXPECT_EQ(c.radar.port, 2368);  // a quoted number is not a number
  EXPECT_EQ(c.radar.hz, 50.0);
  EXPECT_TRUE(c.radar.near_hr_filter);
  EXPECT_EQ(c.scan.z_speed, 20.0);
  EXPECT_EQ(c.scan.collect_duration_s, 6);
  EXPECT_EQ(c.server.port, 1);  // the low 16 bits
}

TEST(ConfigLoaderTest, UnknownModeWordsFallBack) {
  // The base holds words other than the defaults, so the test can tell a reset from a field left
  // alone. An unknown word resets the field to its default, unlike an unparsable number, which
  // keeps the earlier value. Matching is case-sensitive: "Configuration" is not "configuration".
  AppConfig base;
  base.scan.z_speed_type = "configuration";
  base.count.z_interpolate_mode = "CopyTranslation";
  const AppConfig c = apply(
      R"({"scan": {"z_speed_type": "Configuration"}, "count": {"z_interpolate_mode": "linear"}})", base);
  EXPECT_EQ(c.scan.z_speed_type, "uniformSpeed");
  EXPECT_EQ(c.count.z_interpolate_mode, "none");
}

TEST(ConfigLoaderTest, PolygonNeedsThreeVertices) {
  // With two vertices the list is ignored as a whole and the built-in rectangle remains. Both
  // poly_n and the vector size are checked because they are separate fields that must agree.
  const AppConfig two = apply(R"({"filter": {"polygon": [[0,0],[1,1]]}})");
  EXPECT_EQ(two.filter.poly_n, 4);
  EXPECT_EQ(two.filter.polygon.size(), 4u);
  const AppConfig five = apply(R"({"filter": {"polygon": [[0,0],[1,0],[2,1],[1,2],[0,1]]}})");
  EXPECT_EQ(five.filter.poly_n, 5);
  EXPECT_EQ(five.filter.polygon.at(2), std::make_pair(2.0, 1.0));
}

TEST(ConfigLoaderTest, APolygonWithoutAreaIsWarnedAbout) {
  // Decimal coordinates such as 0.1 and 0.3 have no exact double form, so the area of points on a
  // line may not come out as exactly zero and still has to be reported. The thin triangle encloses
  // 10 * 1 / 2 = 5 and must pass without a warning.
  const std::pair<const char*, bool> rows[] = {
      {R"({"filter": {"polygon": [[0,0],[100,100],[200,200]]}})", true},  // on one line
      {R"({"filter": {"polygon": [[5,5],[5,5],[5,5],[5,5]]}})", true},    // one point
      {R"({"filter": {"polygon": [[0,0],[0.1,0.3],[0.2,0.6]]}})", true},  // on a line, with rounding
      {R"({"filter": {"polygon": [[0,0],[10,0],[10,1]]}})", false},
      {R"({"filter": {}})", false},  // the built-in rectangle
  };
  for (const auto& [text, warned] : rows) {
    std::vector<std::string> warnings;
    apply(text, AppConfig{}, &warnings);
    // The emptiness test must come first, since back() on an empty vector is undefined. rfind with
    // position 0 compares only the start of the message, leaving the text after the bracket free
    // to vary. The area warning is expected to be the last one added.
    const bool found =
        !warnings.empty() && warnings.back().rfind("[WARN] filter.polygon 围成的面积为0 (", 0) == 0;
    EXPECT_EQ(found, warned) << text;
  }
}

TEST(ConfigLoaderTest, CleanTimeFormsAndTheirWarning) {
  std::vector<std::string> warnings;
  const AppConfig short_form = apply(R"({"log": {"clean_time": "3:30"}})", AppConfig{}, &warnings);
  EXPECT_EQ(short_form.log.clean_hour, 3);
  EXPECT_EQ(short_form.log.clean_minute, 30);
  EXPECT_EQ(short_form.log.clean_sec, 0);
  EXPECT_TRUE(warnings.empty());

  // Hour 24 is out of range, so the earlier 3:30 stays in effect, and the warning quotes both the
  // refused text and the time still used. The vector was empty until this call, which is why
  // exactly one entry is expected.
  const AppConfig bad = apply(R"({"log": {"clean_time": "24:00:00"}})", short_form, &warnings);
  EXPECT_EQ(bad.log.clean_hour, 3);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[WARN] log.clean_time 格式应为 \"HH:MM:SS\"，已忽略: 24:00:00 (仍用 3:30)");

  warnings.clear();
  apply(R"({"log": {"clean_time": "3"}})", AppConfig{}, &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[WARN] log.clean_time 格式应为 \"HH:MM:SS\"，已忽略: 3 (仍用 1:00)");
}

TEST(ParseCleanTimeTest, ScanfRules) {
  // The outputs can be written even when the result is false: "24:00:00" fails yet leaves 24, 0,
  // 0, so a caller must check the result before using them. Once hour and minute are read, missing
  // seconds become 0. Blanks may precede a number but not the colon, trailing text is ignored, and
  // an oversized hour ends at the largest int.
  struct Case {
    std::string s;
    bool ok;
    int h, m, sec;  // -1 = untouched
  } cases[] = {
      {"01:02:03", true, 1, 2, 3},    {" 1: 2", true, 1, 2, 0},
      {"+7:05:09xyz", true, 7, 5, 9}, {"24:00:00", false, 24, 0, 0},
      {"12:60", false, 12, 60, 0},    {"-1:00", false, -1, 0, 0},
      {"3", false, -1, -1, -1},       {"3 :30", false, -1, -1, -1},
      {"", false, -1, -1, -1},        {"99999999999:1", false, 2147483647, 1, 0},
  };
  for (const Case& c : cases) {
    int h = -1, m = -1, sec = -1;
    EXPECT_EQ(parse_clean_time(c.s, h, m, sec), c.ok) << c.s;
    EXPECT_EQ(h, c.h) << c.s;
    EXPECT_EQ(m, c.m) << c.s;
    EXPECT_EQ(sec, c.sec) << c.s;
  }
}

TEST(ConfigLoaderTest, AReloadKeepsEarlierValuesForMissingKeys) {
  // The second text has no ip, and the address comes from the first result, not from the built-in
  // default. Deleting a key from the text therefore does not reset it when an earlier
  // configuration is the base.
  const AppConfig first = apply(R"({"radar": {"ip": "10.1.1.1", "port": 3000}})");
  const AppConfig second = apply(R"({"radar": {"port": 4000}})", first);
  EXPECT_EQ(second.radar.ip, "10.1.1.1");
  EXPECT_EQ(second.radar.port, 4000);
}

TEST(ConfigStoreTest, ReloadPublishesANewSnapshotAndKeepsOldOnesIntact) {
  testsupport::TempDir dir;
  dir.write("config", R"({"scan": {"collect_duration_s": 11}})");
  ConfigStore store;
  const ConfigSnapshot before = store.get();
  testing::internal::CaptureStdout();
  // No speed.txt has been written, and the reload must still succeed, because the default
  // uniformSpeed mode needs no profile.
  ASSERT_TRUE(store.reload(dir.file("config"), dir.file("speed.txt")));
  testsupport::captured_stdout();
  EXPECT_EQ(store.get()->scan.collect_duration_s, 11);
  EXPECT_EQ(before->scan.collect_duration_s, 6);  // a reader's snapshot never changes

  // A failed reload returns false, warns on stderr and leaves the published snapshot in place, so
  // the value is still 11 and not the default 6.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(store.reload(dir.file("missing"), dir.file("speed.txt")));
  EXPECT_EQ(testsupport::captured_stderr(), "[WARN] 未找到配置文件: " + dir.file("missing") + "\n");
  EXPECT_EQ(store.get()->scan.collect_duration_s, 11);
}

// The configuration and the speed profile its mode asks for are one snapshot: a reload into profile
// mode publishes both together, and the profile a later calibration writes joins the configuration
// in effect; readers of an earlier snapshot keep theirs.
TEST(ConfigStoreTest, TheSpeedProfileIsPartOfTheSnapshot) {
  testsupport::TempDir dir;
  dir.write("speed.txt", "0 0\n1000 100\n");
  dir.write("config", R"({"scan": {"z_speed_type": "configuration", "z_speed": 20}})");
  ConfigStore store;
  const ConfigSnapshot uniform = store.get();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(store.reload(dir.file("config"), dir.file("speed.txt")));
  const ConfigSnapshot profiled = store.get();
  // The file changes after the profiled snapshot was taken. That snapshot must go on reporting 100
  // mm in 1000 ms, or 100 mm/s, while the recalibrated one reports 300 mm/s with the same mode.
  dir.write("speed.txt", "0 0\n1000 300\n");
  const ConfigSnapshot recalibrated = store.reload_speed_profile(dir.file("speed.txt"));
  const std::string out = testsupport::captured_stdout();
  EXPECT_NE(out.find("[speed] 变速剖面已加载(2行): 首点(t=0ms, z=0mm), 末点(t=1000ms, z=100mm)"),
            std::string::npos)
      << out;
  EXPECT_FALSE(uniform->speed_profile.loaded());
  EXPECT_EQ(profiled->scan.z_speed_type, "configuration");
  EXPECT_EQ(profiled->speed_profile.avg_velocity_mm_s(), 100.0);
  EXPECT_EQ(recalibrated->speed_profile.avg_velocity_mm_s(), 300.0);
  EXPECT_EQ(recalibrated->scan.z_speed_type, "configuration");
  EXPECT_EQ(profiled->speed_profile.avg_velocity_mm_s(), 100.0);  // unchanged for its readers
}

TEST(ConfigSummaryTest, PrintsTheBlockInDefaultNumberFormat) {
  AppConfig c;
  c.server.mode = "http";
  c.filter.sparse_cut.x_radius = 7.25;
  testing::internal::CaptureStdout();
  print_config_summary(c);
  // The whole block is compared, so a change to its wording, spacing or order has to be made here
  // too. Doubles print without padding zeros, 50.0 as 50 and 7.25 as it stands, whereas the clean
  // time is padded to two digits per part.
  EXPECT_EQ(
      testsupport::captured_stdout(),
      "========== 配置已加载 ==========\n"
      "雷达: 192.168.1.100:2368  帧率: 50Hz  拖尾滤波: 2  前冲滤波: 2\n"
      "扫描默认时长: 6s  Z速度模式: uniformSpeed  Z速度: 20cm/s(0=时间)  日志保留: 15天  每日清理: 01:00:00\n"
      "运行模式: http (端口 9601)\n"
      "分层冗余: 基准50 + 每层20  膨胀: 8  插值模式: none\n"
      "过滤多边形(4点): (-650,0) (-650,670) (650,670) (650,0)\n"
      "拖影过滤: SparseCut=开(X±7.25mm,同圈>=2,跨圈>=2)  TailCut=关\n"
      "================================\n");
}

// A recording keeps the measurement settings as text; read back over the defaults they give the same
// values, down to the last bit of every double, so an analysis measures with what the service used.
TEST(MeasurementSettingsText, ReadBackGivesTheSameSettings) {
  AppConfig c;
  // Printed with the usual six digits this would become 50 and the round trip would lose it. The
  // tiny, negative and one-third values below test exponents, signs and full precision in the same
  // way.
  c.radar.hz = 49.999999999999993;
  c.radar.tail_filter = 0;
  c.radar.near_hr_filter = false;
  c.scan.z_speed = 0.1;
  c.scan.z_speed_type = "configuration";
  c.detect.z_range_mm = 1e-7;
  c.count.base_tolerance = 37.25;
  c.count.z_interpolate_mode = "AngleBucketInterpolation";
  c.filter.polygon = {{-700.125, 0}, {-700, 1650.5}, {1.0 / 3.0, 1650}, {700, -2e-9}, {0, -1}};
  // The count is set by hand because assigning the polygon does not update it.
  c.filter.poly_n = 5;
  c.filter.tail_cut.enable = true;
  c.filter.tail_cut.support_rows = 3;
  c.filter.sparse_cut.x_radius = 7.3;
  c.filter.sparse_cut.run_min = 4;
  const std::string text = measurement_settings_text(c);
  AppConfig back;
  apply_config_text(text, back, nullptr);
  // Equal texts alone would not reveal a setting the writer omits, since both would lack it. The
  // field comparisons that follow cover that case.
  EXPECT_EQ(measurement_settings_text(back), text);
  EXPECT_EQ(back.radar.hz, c.radar.hz);
  EXPECT_EQ(back.scan.z_speed, 0.1);
  EXPECT_EQ(back.detect.z_range_mm, 1e-7);
  EXPECT_EQ(back.filter.polygon, c.filter.polygon);
  EXPECT_EQ(back.filter.poly_n, 5);
  EXPECT_EQ(back.count.z_interpolate_mode, "AngleBucketInterpolation");
  EXPECT_TRUE(back.filter.tail_cut.enable);
  EXPECT_EQ(back.filter.sparse_cut.run_min, 4);
  EXPECT_NE(text.find("\"base_tolerance\": 37.25,\n"), std::string::npos) << text;
  // Settings of the running service, not of the measurement, are not part of it.
  EXPECT_EQ(text.find("ip"), std::string::npos);
  // Both searches look for bare substrings, so a new measurement key that merely contains "ip"
  // would also fail the check above.
  EXPECT_EQ(text.find("record_raw"), std::string::npos);
}

TEST(ConfigLoader, RecordRawIsReadFromTheLogGroup) {
  AppConfig c;
  // Recording is off by default, so the true value below can only come from the text.
  EXPECT_FALSE(c.log.record_raw);
  apply_config_text(R"({"log": {"record_raw": true}})", c, nullptr);
  EXPECT_TRUE(c.log.record_raw);
}

}  // namespace
