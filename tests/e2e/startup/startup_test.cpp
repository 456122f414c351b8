// Start-up of the real service executable in a temporary working directory.

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ProcessOptions;
using testsupport::RunResult;
using testsupport::TempDir;

// Runs the service in `dir`. Built-in defaults point at a LiDAR address outside this machine, so those
// runs go into an empty network namespace where nothing can be reached.
RunResult run_service(const TempDir& dir, bool isolate) {
  ProcessOptions o;
  o.argv = {PAVO2_MEASURE_BIN};
  o.cwd = dir.path();
  o.isolate_network = isolate;
  return testsupport::run_process(o, 20s);
}

class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::can_isolate_network()) GTEST_SKIP() << "no network namespaces on this machine";
  }
  TempDir dir_;
};

TEST_F(StartupTest, MissingConfigurationEndsWith255BeforeAnySettingsLine) {
  const RunResult r = run_service(dir_, true);
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, 255);
  EXPECT_EQ(r.err, "[WARN] 未找到配置文件: ./config/config\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(StartupTest, EmptyObjectPrintsTheBuiltInDefaults) {
  dir_.write("config/config", "// nothing but defaults\n{}\n");
  const RunResult r = run_service(dir_, true);
  ASSERT_TRUE(r.exit_code);
  const std::string rule(54, '=');
  EXPECT_EQ(r.out.substr(0, r.out.find(rule + "\n" + rule + "\n        Pavo2")),
            "========== 配置已加载 ==========\n"
            "雷达: 192.168.1.100:2368  帧率: 50Hz  拖尾滤波: 2  前冲滤波: 2\n"
            "扫描默认时长: 6s  Z速度模式: uniformSpeed  Z速度: 20cm/s(0=时间)  日志保留: 15天  每日清理: 01:00:00\n"
            "运行模式: exe\n"
            "分层冗余: 基准50 + 每层20  膨胀: 8  插值模式: none\n"
            "过滤多边形(4点): (-650,0) (-650,670) (650,670) (650,0)\n"
            "拖影过滤: SparseCut=开(X±10mm,同圈>=2,跨圈>=2)  TailCut=关\n"
            "================================\n"
            "==================== 配置文件内容 ====================\n"
            "雷达IP: 192.168.1.100 : 2368\n"
            "运行模式: exe (tcp=TCP服务端, http=HTTP服务端, 其他=自动检测)\n"
            "TCP/HTTP端口: 9601\n"
            "采集时长: 6 秒\n"
            "Z轴模式: uniformSpeed (uniformSpeed=匀速, configuration=config/speed.txt变速)\n"
            "移动速度: 20 cm/s (0=时间模式, >0=距离模式)\n"
            "Z范围: 50 mm | Y范围: 80 mm | 雷达频率: 50 Hz\n"
            "z空隙插值模式: none\n"
            "日志保留天数: 15\n");
  EXPECT_NE(r.out.find(rule + "\n" + rule + "\n        Pavo2 Lidar 雷达数据采集程序 (模块化)\n" + rule + "\n"),
            std::string::npos);
}

TEST_F(StartupTest, HttpModeShowsItsPortInTheSummary) {
  dir_.write("config/config", R"({"radar": {"ip": "127.0.0.1", "port": 1}, "server": {"mode": "http"}})");
  const RunResult r = run_service(dir_, true);
  EXPECT_NE(r.out.find("\n运行模式: http (端口 9601)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n运行模式: http (tcp=TCP服务端, http=HTTP服务端, 其他=自动检测)\n"), std::string::npos);
}

}  // namespace
