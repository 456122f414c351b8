// The speed calibration recorder: smoothing against the trend, a recording of the emulator's receding
// target written as config/speed.txt and loaded, and the failures (no samples, no place to write).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
// g++ 12 reports a false maybe-uninitialized inside <regex> in the sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <thread>

#include "line_source.h"
#include "speed_calibration.h"
#include "stdout_tap.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SimProcess;
using testsupport::TempDir;

// Checks the smoothing of (time, distance) rows and the recording that turns a simulated device's
// lines into config/speed.txt. The fixture moves into a temporary directory, connect() starts the
// simulator and opens the driver on it, and record() then collects through the line source built
// on that driver. A test therefore calls connect() before record(), and writes an older profile
// first when it needs one to be replaced or kept.
struct SmoothCase {
  const char* name;
  std::vector<double> in;
  std::vector<double> out;
};

TEST(SmoothAgainstTrend, FlattensStepsOfMoreThan5mmAgainstTheOverallDirection) {
  // The first and last values give the direction, and each value is held against the smoothed one
  // before it. In the flat stretch, 110 and 112 lie 10 and 8 below 120 and become 120, while 116
  // is only 4 below and stays; compared with its raw neighbour 110, the 112 would have stayed too.
  const SmoothCase cases[] = {
      {"rising, 6 mm back", {100, 110, 104, 120}, {100, 110, 110, 120}},
      {"rising, 3 mm back stays", {100, 110, 107, 120}, {100, 110, 107, 120}},
      {"rising, exactly 5 mm back stays", {100, 110, 105, 120}, {100, 110, 105, 120}},
      {"falling, 7 mm up", {500, 490, 497, 480}, {500, 490, 490, 480}},
      {"flat stretch until within 5 mm", {100, 120, 110, 112, 116, 130}, {100, 120, 120, 120, 116, 130}},
      {"equal ends count as rising", {100, 90, 100}, {100, 100, 100}},
      {"one row", {42}, {42}},
  };
  for (const SmoothCase& c : cases) {
    std::vector<SpeedRow> rows;
    for (std::size_t i = 0; i < c.in.size(); ++i) rows.emplace_back(20.0 * static_cast<double>(i), c.in[i]);
    smooth_against_trend(rows);
    std::vector<double> got;
    for (const SpeedRow& r : rows) got.push_back(r.second);
    // Exact comparison of doubles works here because smoothing keeps a value or repeats an earlier
    // one, without arithmetic that could round.
    EXPECT_EQ(got, c.out) << c.name;
  }
}

// Each case runs in its own working directory, where the recorder writes ./config/speed.txt.
class SpeedCalibrationTest : public testing::Test {
 protected:
  // The old directory has to be saved before the change, since TearDown returns to it.
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Runs before the members are destroyed, so the process has already left dir_ when that goes
  // away.
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_), 0); }
  // Returns the number of rows written, or -1 with the reason in err.
  int record(double seconds, std::string& err) { return collect_speed_profile(lines_, seconds, err, c_, {}); }

  // Returns void because the ASSERT macros need a void function. With stream false the link is
  // opened but data is not enabled.
  void connect(std::vector<std::string> args, bool stream) {
    sim_ = std::make_unique<SimProcess>(PAVO2_SIM_BIN, std::move(args));
    ASSERT_TRUE(sim_->ready()) << sim_->output() << sim_->errors();
    ASSERT_TRUE(driver_.pavo2_open(sim_->address(), sim_->tcp_port(), 3000));
    if (stream) {
      ASSERT_TRUE(driver_.enable_data(true));
    }
  }

  TempDir dir_;
  char old_cwd_[4096] = {};
  std::unique_ptr<SimProcess> sim_;
  pavo2::pavo2_driver driver_;
  // Built from driver_, so it must be declared after it. In turn, driver_ follows sim_ and is
  // destroyed while the simulator object still exists.
  DriverLineSource lines_{driver_};
  const AppConfig c_;
};

TEST_F(SpeedCalibrationTest, RecedingTargetIsWrittenAsARisingProfileAndLoaded) {
  dir_.write("config/speed.txt", "0 0\n1000 5\n");  // an older profile, replaced as a whole
  connect({"--scene", std::string(PAVO2_SIM_SCENES) + "/receding-target.scene"}, true);
  // Lines that piled up before the recording are thrown away first, with their count.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Five waiting scans make sure there is a backlog to discard; the deadline keeps a silent
  // simulator from hanging the test.
  while (driver_.get_scans_available() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  // Starts non-empty so that the later check proves a successful recording clears it.
  std::string err = "stale";
  servicetest::StdoutTap tap;
  const int rows = record(1.5, err);
  // Released before the first check, so that failure messages reach the real output instead of the
  // pipe.
  const std::string out = tap.release();
  EXPECT_EQ(out.rfind("[ConfigureSpeed] 已丢弃积压扫描包 ", 0), 0u) << out;
  EXPECT_TRUE(out.find(" 个\n") != std::string::npos) << out;
  ASSERT_GT(rows, 40) << err;
  EXPECT_EQ(err, "");

  const std::string text = testsupport::read_file(dir_.file("config/speed.txt"));
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "# speed.txt - 变速运动z轴速度剖面(每行: 时间ms 距离mm; 可由ConfigureSpeed生成或手工编辑)");
  std::getline(in, line);
  EXPECT_EQ(line, "# 首行后请勿保留其他说明; 时间须递增。cfg.scan.z_speed_type=configuration 时生效,");
  std::getline(in, line);
  EXPECT_EQ(line, "# 识别时间超出表末按最后两行平均速度延伸。");
  std::vector<SpeedRow> written;
  // Whole milliseconds and exactly three decimals of distance. After the three header lines every
  // line must match, so a further comment or an empty line fails.
  const std::regex row(R"((\d+) (\d+\.\d{3}))");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << "row '" << line << "'";
    written.emplace_back(std::stod(m[1]), std::stod(m[2]));
  }
  ASSERT_EQ(static_cast<int>(written.size()), rows);
  for (std::size_t i = 1; i < written.size(); ++i) {
    EXPECT_GE(written[i].first, written[i - 1].first) << "row " << i;
    EXPECT_GE(written[i].second, written[i - 1].second) << "row " << i;  // the plate only recedes
  }
  // The last row may overrun the requested 1500 ms by 150 ms at most.
  EXPECT_LE(written.back().first, 1500.0 + 150.0);
  // The plate recedes at 10 cm/s: the profile's average speed is about 100 mm/s.
  const double speed = (written.back().second - written.front().second) /
                       ((written.back().first - written.front().first) / 1000.0);
  EXPECT_NEAR(speed, 100.0, 15.0);
  // What was written loads as the profile of profile mode.
  testing::internal::CaptureStdout();
  // Loaded after the tap is released, under its own capture, whose text is dropped.
  const SpeedProfile loaded = load_speed_profile(SPEED_PROFILE_PATH, 20.0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(loaded.loaded());
  EXPECT_NEAR(loaded.avg_velocity_mm_s(), speed, 5.0);
}

TEST_F(SpeedCalibrationTest, SilentDeviceGivesTooFewSamplesAndLeavesTheFileAlone) {
  dir_.write("config/speed.txt", "0 0\n1000 5\n");
  connect({"--silent"}, false);
  // Zero, negative and NaN durations must all end in the same error. A fresh err for each pass
  // keeps an earlier message from satisfying the check.
  for (double seconds : {0.0, -1.0, std::nan("")}) {
    std::string err;
    EXPECT_EQ(record(seconds, err), -1) << seconds;
    EXPECT_EQ(err, "采集样本过少(未收到有效雷达帧)");
  }
  EXPECT_EQ(testsupport::read_file(dir_.file("config/speed.txt")), "0 0\n1000 5\n");
}

TEST_F(SpeedCalibrationTest, MissingConfigFolderIsReportedAsNotWritable) {
  // No profile is written beforehand, so the temporary directory has no config folder and opening
  // the file fails even though samples arrive.
  connect({"--scene", std::string(PAVO2_SIM_SCENES) + "/receding-target.scene"}, true);
  std::string err;
  EXPECT_EQ(record(0.5, err), -1);
  EXPECT_EQ(testsupport::failure_text(err),
            testsupport::failure_text("无法写入 ./config/speed.txt: No such file or directory"));
}

}  // namespace
