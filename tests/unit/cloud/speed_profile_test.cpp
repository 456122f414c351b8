// The travel axis: reading speed.txt, interpolating and extrapolating the profile, the three z modes,
// the console lines of a load or reload, and the file form the calibration writes.
#include "speed_profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"
#include "travel_axis.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

// Checks the travel value, the distance-or-time answer and the printed lines that come from a
// mode, a speed and a profile text. mode() and with_profile() build an AppConfig in memory, so the
// calculation tests never touch the disk. The fixture tests go through the relative path
// ./config/speed.txt, which is why each runs inside its own temporary folder with standard output
// captured around the load. Console texts and saved files are compared byte for byte, so a changed
// message or number format must be changed here too.
AppConfig mode(const std::string& type, double z_speed) {
  AppConfig c;
  c.scan.z_speed_type = type;
  c.scan.z_speed = z_speed;
  return c;
}

// `c` with the profile of `text`.
AppConfig with_profile(AppConfig c, const std::string& text) {
  // The config came in by value, so the caller's own stays unchanged. The nullptr drops any
  // warnings about skipped rows.
  c.speed_profile = ::SpeedProfile(parse_speed_profile(text, nullptr));
  return c;
}

// Runs each test in a fresh working directory (the profile lives at ./config/speed.txt).
class SpeedProfileFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory is saved before moving. The working directory belongs to the whole
    // process, so later tests would otherwise start in this one's folder.
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Runs before dir_ is destroyed, so the process has already left the temporary folder by then.
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_), 0); }
  void write_profile(const std::string& text) const { dir_.write("config/speed.txt", text); }
  // Loads `text` as the profile into `*out` and returns what the load printed.
  std::string load(const std::string& text, ::SpeedProfile* out = nullptr) const {
    write_profile(text);
    testing::internal::CaptureStdout();
    // The 20 is the uniform speed in cm/s quoted when the file is missing. It cannot show up here
    // because the file has just been written.
    const ::SpeedProfile p = load_speed_profile("./config/speed.txt", 20);
    if (out) *out = p;
    return testsupport::captured_stdout();
  }

  TempDir dir_;
  char old_cwd_[4096] = {};
};

TEST(ParseSpeedProfile, TextFormsAndWhatIsSkipped) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<SpeedRow> rows;
    std::vector<std::string> warnings;
  };
  // The row number in a warning is the count of accepted rows plus one, not the line in the file.
  // In the increasing-times case "200 4" is the fifth line, but three rows were accepted before
  // it, so it is reported as row 4.
  const std::vector<Case> cases = {
      {"plain", "0 100\n1000 600\n", {{0, 100}, {1000, 600}}, {}},
      {"crlf and no final line end",
       "0 100\r\n1000 600\r\n2000 700",
       {{0, 100}, {1000, 600}, {2000, 700}},
       {}},
      {"comments blanks and leading blanks",
       "# header\n; other comment\n\n   \t\n  \t 5 1.5\n\r\n10\t2.25 trailing words\n  # indented comment\n",
       {{5, 1.5}, {10, 2.25}},
       {}},
      {"decimal forms", "+1 -2\n1.5e3 .5\n2e3 3.\n", {{1, -2}, {1500, 0.5}, {2000, 3}}, {}},
      {"rows without two numbers are skipped silently",
       "0 1\nabc 2\n5\n6 x\n7,8\n0x10 3\nnan 4\n8 inf\n1e999 1\n+-9 1\n10 20\n",
       {{0, 1}, {10, 20}},
       {}},
      {"times must increase, numbered by accepted rows",
       "0 0\n500 1\n500 2\n1000 3\n200 4\n",
       {{0, 0}, {500, 1}, {1000, 3}},
       {"[speed] 警告: speed.txt 第3行时间未递增(500)，已跳过",
        "[speed] 警告: speed.txt 第4行时间未递增(200)，已跳过"}},
      {"only comments", "# a\n# b\n", {}, {}},
      {"empty", "", {}, {}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so warnings from one text cannot count towards the next.
    std::vector<std::string> warnings;
    EXPECT_EQ(parse_speed_profile(c.text, &warnings), c.rows) << c.name;
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
  // Warnings are optional.
  EXPECT_EQ(parse_speed_profile("1 1\n1 2\n", nullptr).size(), 1u);
}

TEST(SpeedProfile, InterpolatesAndContinuesTheEndSegments) {
  struct Case {
    std::string profile;
    double t;
    double z;
  };
  // Worked values: between 0/100 and 1000/600 the slope is 0.5 mm per ms, so t=500 gives 350 and
  // t=1500 gives 600 + 250 = 850. In the last case the final slope is (80 - 50) / 200 = 0.15, so
  // t=500 gives 80 + 15 = 95.
  const Case cases[] = {
      {"0 100\n1000 600\n", 500, 350},
      {"0 100\n1000 600\n", 1500, 850},  // last segment continued
      {"0 100\n1000 600\n", 1000, 600},
      {"0 100\n1000 600\n", 0, 100},
      {"200 100\n1200 600\n", 0, 0},  // first segment continued backwards
      {"200 100\n1200 600\n", -200, -100},
      {"0 0\n100 10\n200 50\n400 50\n", 150, 30},
      {"0 0\n100 10\n200 50\n400 50\n", 100, 10},
      {"0 0\n100 10\n200 50\n400 50\n", 300, 50},  // standing still
      {"0 0\n100 10\n200 50\n400 50\n", 500, 50},
      {"0 0\n100 10\n200 50\n400 80\n", 500, 95},  // only the last two rows set the slope
  };
  for (const Case& k : cases) {
    // The speed of 20 would give 100 mm at 500 ms instead of the first case's 350, so a silent
    // fallback to uniform speed would fail.
    const AppConfig c = with_profile(mode("configuration", 20), k.profile);
    ASSERT_TRUE(c.speed_profile.loaded()) << k.profile;
    EXPECT_DOUBLE_EQ(z_for_elapsed(k.t, c), k.z) << k.profile << " at t=" << k.t;
  }
}

TEST(SpeedProfile, ZModes) {
  // Uniform speed: cm/s to mm, ms to s.
  EXPECT_EQ(z_for_elapsed(2000, mode("uniformSpeed", 12.5)), 250.0);
  EXPECT_TRUE(z_is_distance_mode(mode("uniformSpeed", 12.5)));
  // Time mode.
  EXPECT_EQ(z_for_elapsed(2000, mode("uniformSpeed", 0)), 2000.0);
  EXPECT_FALSE(z_is_distance_mode(mode("uniformSpeed", 0)));
  // Without a loaded profile, profile mode follows z_speed, and zero means time.
  EXPECT_FALSE(z_is_distance_mode(mode("configuration", 0)));
  EXPECT_TRUE(z_is_distance_mode(mode("configuration", 20)));

  // A loaded profile is used only in profile mode; it makes profile mode a distance mode even
  // without a speed.
  const std::string profile = "0 100\n1000 600\n";
  EXPECT_EQ(z_for_elapsed(500, with_profile(mode("configuration", 0), profile)), 350.0);
  EXPECT_TRUE(z_is_distance_mode(with_profile(mode("configuration", 0), profile)));
  // 20 cm/s is 200 mm/s, so half a second gives 100 mm; the ignored profile would have given 350.
  EXPECT_EQ(z_for_elapsed(500, with_profile(mode("uniformSpeed", 20), profile)), 100.0);
  EXPECT_FALSE(z_is_distance_mode(with_profile(mode("uniformSpeed", 0), profile)));

  // A text with one data row is no profile: uniform speed, then time.
  const AppConfig one_row = with_profile(mode("configuration", 20), "# one row\n0 100\n");
  EXPECT_FALSE(one_row.speed_profile.loaded());
  // 1.5 s at 200 mm/s. With speed 0 as well, the next check gets the elapsed milliseconds back
  // unchanged.
  EXPECT_EQ(z_for_elapsed(1500, one_row), 300.0);
  EXPECT_EQ(z_for_elapsed(1500, with_profile(mode("configuration", 0), "0 100\n")), 1500.0);
}

TEST(SpeedProfile, AverageVelocityIsNeverNegative) {
  EXPECT_EQ(::SpeedProfile().avg_velocity_mm_s(), 0.0);
  // Only the first and last rows count: from 600 to 100 in one second is 500 mm/s without its
  // sign. The detour up to 900 adds nothing.
  EXPECT_EQ(with_profile(AppConfig{}, "0 600\n400 900\n1000 100\n").speed_profile.avg_velocity_mm_s(), 500.0);
  EXPECT_EQ(with_profile(AppConfig{}, "0 100\n500 100\n2000 400\n").speed_profile.avg_velocity_mm_s(), 150.0);
}

TEST_F(SpeedProfileFile, LoadLinesAndAnInvalidFileGiveNoProfile) {
  ::SpeedProfile p;
  EXPECT_EQ(load("0 0\n500 1\n500 2\n1000 3\n", &p),
            "[speed] 警告: speed.txt 第3行时间未递增(500)，已跳过\n");
  EXPECT_TRUE(p.loaded());

  EXPECT_EQ(load("# nothing\n", &p), "");
  // p still held the loaded profile from the step above, so this also shows that a file without
  // rows yields an empty profile.
  EXPECT_FALSE(p.loaded());

  testing::internal::CaptureStdout();
  // Called directly because load() would create a file first.
  EXPECT_FALSE(load_speed_profile("./config/missing.txt", 12.5).loaded());
  EXPECT_EQ(testsupport::captured_stdout(),
            "[speed] 未找到 ./config/missing.txt，使用匀速 z_speed=12.5cm/s\n");
}

TEST_F(SpeedProfileFile, ReloadLines) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    AppConfig c;
    std::string out;
    bool loaded;
  };
  // The cases share one folder and run in order, so each finds the file the previous one left. The
  // missing case prints two lines, one from the load and one from the fallback.
  const Case cases[] = {
      {"loaded", "# t z\n0 100.5\n250 130\n1000.25 612.125\n", mode("configuration", 20),
       "[speed] 变速剖面已加载(3行): 首点(t=0ms, z=100.5mm), 末点(t=1000.25ms, z=612.125mm); "
       "超出末点时间按最后两点平均速度延伸\n",
       true},
      {"six significant digits", "0 0\n123456789 1234567.25\n", mode("configuration", 20),
       "[speed] 变速剖面已加载(2行): 首点(t=0ms, z=0mm), 末点(t=1.23457e+08ms, z=1.23457e+06mm); "
       "超出末点时间按最后两点平均速度延伸\n",
       true},
      {"one row", "0 100\n", mode("configuration", 20), "[speed] 剖面无效，回退匀速 z_speed=20cm/s(0=时间)\n",
       false},
      {"missing", nullptr, mode("configuration", 0),
       "[speed] 未找到 ./config/speed.txt，使用匀速 z_speed=0cm/s\n"
       "[speed] 剖面无效，回退匀速 z_speed=0cm/s(0=时间)\n",
       false},
      {"uniform speed ignores the file silently", "0 0\n1000 3\n", mode("uniformSpeed", 20), "", false},
  };
  for (const Case& k : cases) {
    if (k.file)
      write_profile(k.file);
    else
      std::remove("config/speed.txt");
    // The result is ignored, since the file may already be absent.
    testing::internal::CaptureStdout();
    const ::SpeedProfile p = profile_for_mode(k.c.scan.z_speed_type, k.c.scan.z_speed, SPEED_PROFILE_PATH);
    EXPECT_EQ(testsupport::captured_stdout(), k.out) << k.name;
    EXPECT_EQ(p.loaded(), k.loaded) << k.name;
  }
}

TEST_F(SpeedProfileFile, SavedFileBytesAndRoundTrip) {
  // Chosen for rounding: times go to whole milliseconds with halves away from zero (1234.5 becomes
  // 1235, where printf would give 1234), distances to three decimals, and a tiny negative distance
  // keeps its sign as -0.000.
  const std::vector<SpeedRow> rows = {
      {0.0, 0.0}, {19.6, 3.92}, {40.4999, 8.0004999}, {1234.5, -0.0001}, {2000.0, 12.3456}};
  // True only if the folder did not exist yet. Saving needs it, because the writer does not create
  // folders, as the last check shows.
  ASSERT_TRUE(std::filesystem::create_directory("config"));
  ASSERT_TRUE(save_speed_profile("config/speed.txt", rows));
  const std::string expected =
      "# speed.txt - 变速运动z轴速度剖面(每行: 时间ms 距离mm; 可由ConfigureSpeed生成或手工编辑)\n"
      "# 首行后请勿保留其他说明; 时间须递增。cfg.scan.z_speed_type=configuration 时生效,\n"
      "# 识别时间超出表末按最后两行平均速度延伸。\n"
      "0 0.000\n"
      "20 3.920\n"
      "40 8.000\n"
      "1235 -0.000\n"
      "2000 12.346\n";
  EXPECT_EQ(read_file("config/speed.txt"), expected);

  testing::internal::CaptureStdout();
  // Reads back the rounded values, so the last point is 12.346 rather than 12.3456, and the
  // header's # lines are skipped.
  profile_for_mode("configuration", 20, SPEED_PROFILE_PATH);
  EXPECT_EQ(testsupport::captured_stdout(),
            "[speed] 变速剖面已加载(5行): 首点(t=0ms, z=0mm), 末点(t=2000ms, z=12.346mm); "
            "超出末点时间按最后两点平均速度延伸\n");

  // Replacing the file leaves no temporary behind; an unwritable place fails.
  ASSERT_TRUE(save_speed_profile("config/speed.txt", {{0, 1}, {-0.4, 2}}));
  // Header lines start with #, so the first newline followed by "0 " begins the data. Comparing to
  // the end of the text shows that none of the five old rows remain.
  EXPECT_EQ(read_file("config/speed.txt").substr(read_file("config/speed.txt").find("\n0 ")),
            "\n0 1.000\n0 2.000\n");
  EXPECT_FALSE(testsupport::file_exists("config/speed.txt.tmp"));
  EXPECT_FALSE(save_speed_profile("no/such/folder/speed.txt", rows));
}

}  // namespace
