// An orderly stop request (SIGINT or SIGTERM in the service) seen by the service's own waits: the
// automatic check stops collecting and checks what it has, a speed recording is abandoned without
// touching the profile. Every case here requests the stop, which lasts for the whole process, so this
// program holds nothing else.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
// g++ 12 reports a false maybe-uninitialized inside <regex> in the sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "exe_check.h"
#include "line_source.h"
#include "platform/signals.h"
#include "speed_calibration.h"
#include "stdout_tap.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::SimProcess;
using testsupport::TempDir;

class StopRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    sim_ = std::make_unique<SimProcess>(
        PAVO2_SIM_BIN,
        std::vector<std::string>{"--scene", std::string(PAVO2_SIM_SCENES) + "/receding-target.scene"});
    ASSERT_TRUE(sim_->ready()) << sim_->errors();
    ASSERT_TRUE(driver_.pavo2_open(sim_->address(), sim_->tcp_port(), 3000));
    ASSERT_TRUE(driver_.enable_data(true));
    ASSERT_TRUE(platform::install_stop_handler());
    platform::request_stop();
  }
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_), 0); }

  TempDir dir_;
  char old_cwd_[4096] = {};
  std::unique_ptr<SimProcess> sim_;
  pavo2::pavo2_driver driver_;
  DriverLineSource lines_{driver_};
};

TEST_F(StopRequestTest, WaitEndsAtOnce) {
  EXPECT_TRUE(wait_or_stop(10 * 60 * 1000));
}

TEST_F(StopRequestTest, SpeedRecordingIsAbandonedAndTheProfileKept) {
  dir_.write("config/speed.txt", "0 0\n1000 5\n");
  std::string err;
  EXPECT_EQ(collect_speed_profile(lines_, 600.0, err, AppConfig{}, {}), -1);
  EXPECT_EQ(err, "采集被中断(程序正在退出)");
  EXPECT_EQ(testsupport::read_file(dir_.file("config/speed.txt")), "0 0\n1000 5\n");
}

TEST_F(StopRequestTest, AutomaticCheckEndsItsCollectionAndStillChecks) {
  AppConfig c;
  c.scan.collect_duration_s = 600;
  SteadyLink link;
  servicetest::StdoutTap tap;
  EXPECT_EQ(run_exe_check(lines_, link, std::make_shared<const AppConfig>(c)), 0);
  const std::string out = tap.release();
  EXPECT_NE(out.find("\n[exe] 自动检测开始: 采集 600 秒 ...\n"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex(R"(\[exe\] 检测完成: .*, 输出目录=(data/\d{8}/\d{6}_)\n)")))
      << out;
  EXPECT_TRUE(testsupport::file_exists(dir_.file(m[1].str() + "/log.txt")));
}

}  // namespace
