// Start-up of the real service executable in a temporary working directory: the configuration, the
// first retention pass, the settings printout and the banner, then the LiDAR bring-up.

#include <gtest/gtest.h>

// g++ 12 reports a false maybe-uninitialized inside <regex> in the sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>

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

constexpr const char* SCHEDULE = "[清理] 下次定时清理: ";

// The output without the cleanup thread's schedule line, which the thread prints whenever it starts
// and so may fall between any two lines of the main thread.
std::string without_schedule_line(const std::string& out) {
  std::string kept;
  for (const std::string& line : testsupport::split_lines(out)) {
    if (line.rfind(SCHEDULE, 0) != 0) kept += line + "\n";
  }
  return kept;
}

int count_schedule_lines(const std::string& out) {
  int n = 0;
  for (const std::string& line : testsupport::split_lines(out)) {
    if (std::regex_match(line, std::regex(R"(\[清理\] 下次定时清理: 每天 01:00:00 \(等待 \d+ 分钟\))"))) ++n;
  }
  return n;
}

// Runs that keep the built-in LiDAR address need an empty network namespace (never on Windows); the
// others name a refusing port on loopback and run everywhere.
#define REQUIRE_ISOLATION()                                                                           \
  do {                                                                                                \
    if (!testsupport::can_isolate_network()) GTEST_SKIP() << "no network namespaces on this machine"; \
  } while (false)

class StartupTest : public testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(StartupTest, MissingConfigurationEndsWith255BeforeAnySettingsLine) {
  const RunResult r = run_service(dir_, false);  // it never gets as far as the LiDAR
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, testsupport::EXIT_MINUS_ONE);
  EXPECT_EQ(r.err, "[WARN] 未找到配置文件: ./config/config\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(StartupTest, EmptyObjectPrintsTheBuiltInDefaults) {
  REQUIRE_ISOLATION();
  dir_.write("config/config", "// nothing but defaults\n{}\n");
  const RunResult r = run_service(dir_, true);
  ASSERT_TRUE(r.exit_code);
  const std::string rule(54, '=');
  const std::string out = without_schedule_line(r.out);
  EXPECT_EQ(
      out.substr(0, out.find(rule + "\n" + rule + "\n        Pavo2")),
      "========== 配置已加载 ==========\n"
      "雷达: 192.168.1.100:2368  帧率: 50Hz  拖尾滤波: 2  前冲滤波: 2\n"
      "扫描默认时长: 6s  Z速度模式: uniformSpeed  Z速度: 20cm/s(0=时间)  日志保留: 15天  每日清理: 01:00:00\n"
      "运行模式: exe\n"
      "分层冗余: 基准50 + 每层20  膨胀: 8  插值模式: none\n"
      "过滤多边形(4点): (-650,0) (-650,670) (650,670) (650,0)\n"
      "拖影过滤: SparseCut=开(X±10mm,同圈>=2,跨圈>=2)  TailCut=关\n"
      "================================\n"
      "[清理] 定时检查过期日志目录 (保留最近 15 天)\n"
      "[清理] data 目录不存在, 跳过\n"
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
  EXPECT_NE(out.find(rule + "\n" + rule + "\n        Pavo2 Lidar 雷达数据采集程序 (模块化)\n" + rule + "\n"),
            std::string::npos);
}

// After the banner the service brings the LiDAR up. In an empty network namespace the built-in
// address cannot be reached: the connect error ends the process with -1, before any shut-down line.
TEST_F(StartupTest, UnreachableBuiltInLidarEndsWith255AfterTheConnectError) {
  REQUIRE_ISOLATION();
  dir_.write("config/config", "{}\n");
  const RunResult r = run_service(dir_, true);
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, testsupport::EXIT_MINUS_ONE);
  EXPECT_EQ(r.err, "[错误] 连接雷达失败！请检查IP和网络连接。\n");
  const std::string rule(54, '=');
  const std::string banner_end = "        Pavo2 Lidar 雷达数据采集程序 (模块化)\n" + rule + "\n";
  const std::string out = without_schedule_line(r.out);
  ASSERT_NE(out.find(banner_end), std::string::npos) << r.out;
  EXPECT_EQ(out.substr(out.find(banner_end) + banner_end.size()),
            "[连接] 正在连接雷达 192.168.1.100:2368 ...\n");
  // The cleanup thread ran (and was stopped while it waited for 01:00:00).
  EXPECT_EQ(count_schedule_lines(r.out), 1) << r.out;
  EXPECT_EQ(r.out.find("[完成] 程序运行结束。"), std::string::npos);
}

// The first retention pass runs before the settings printout and removes expired day folders only.
TEST_F(StartupTest, FirstRetentionPassRemovesExpiredDayFoldersBeforeTheSettings) {
  dir_.write("config/config", R"({"radar": {"ip": "127.0.0.1", "port": 1}, "log": {"retain_days": 3}})");
  dir_.write("data/20000101/093000_/log.txt", "old\n");
  dir_.write("data/99999999/keep.txt", "future\n");
  dir_.write("data/notes.txt", "kept\n");
  const RunResult r = run_service(dir_, false);
  ASSERT_TRUE(r.exit_code);
  const std::string out = without_schedule_line(r.out);
  EXPECT_NE(out.find("================================\n"
                     "[清理] 定时检查过期日志目录 (保留最近 3 天)\n"
                     "[清理] 已删除过期日志目录: data/20000101\n"
                     "[清理] 完成: 本次共删除 1 个过期目录\n"
                     "==================== 配置文件内容 ====================\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(testsupport::file_exists(dir_.file("data/20000101")));
  EXPECT_EQ(testsupport::read_file(dir_.file("data/99999999/keep.txt")), "future\n");
  EXPECT_EQ(testsupport::read_file(dir_.file("data/notes.txt")), "kept\n");
}

TEST_F(StartupTest, HttpModeShowsItsPortInTheSummary) {
  dir_.write("config/config", R"({"radar": {"ip": "127.0.0.1", "port": 1}, "server": {"mode": "http"}})");
  const RunResult r = run_service(dir_, false);
  EXPECT_NE(r.out.find("\n运行模式: http (端口 9601)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n运行模式: http (tcp=TCP服务端, http=HTTP服务端, 其他=自动检测)\n"),
            std::string::npos);
}

// Started as a service manager starts it with a stream to the journal: JOURNAL_STREAM names the
// device and inode of that stream. Only the lines of the stream it names carry their priority.
TEST_F(StartupTest, UnderAJournalStreamEachLineOfThatStreamCarriesItsPriority) {
#ifdef _WIN32
  GTEST_SKIP() << "the journal is the Linux build's";
#endif
  REQUIRE_ISOLATION();
  dir_.write("config/config", R"({"radar": {"ip": "127.0.0.1", "port": 1}})");
  for (const int fd : {1, 2}) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c",
              "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/" + std::to_string(fd) + ") exec \"$0\"",
              PAVO2_MEASURE_BIN};
    o.cwd = dir_.path();
    o.isolate_network = true;
    const RunResult r = testsupport::run_process(o, 20s);
    ASSERT_TRUE(r.exit_code) << r.out << r.err;
    EXPECT_EQ(*r.exit_code, testsupport::EXIT_MINUS_ONE);
    const std::string journal = fd == 1 ? r.out : r.err;
    const std::string plain = fd == 1 ? r.err : r.out;
    for (const std::string& line : testsupport::split_lines(journal)) {
      EXPECT_TRUE(line.rfind("<3>[错误]", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<6>", 0) == 0)
          << line;
    }
    EXPECT_EQ(plain.find('<'), std::string::npos) << plain;
    if (fd == 1) {
      EXPECT_NE(r.out.find("<6>[连接] 正在连接雷达 127.0.0.1:1 ...\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "[错误] 连接雷达失败！请检查IP和网络连接。\n");
    } else {
      EXPECT_EQ(r.err, "<3>[错误] 连接雷达失败！请检查IP和网络连接。\n");
      EXPECT_NE(r.out.find("\n[连接] 正在连接雷达 127.0.0.1:1 ...\n"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
