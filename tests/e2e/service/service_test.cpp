// The service executable against the LiDAR emulator, both as separate processes on loopback, each run
// in its own working directory: the automatic check from bring-up to exit code, the device traffic,
// failed connections, stop signals in every run mode, and a server that cannot listen.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
// g++ 12 reports a false maybe-uninitialized inside <regex> in the sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>

#include "support/process.h"
#include "support/sim_process.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::SimProcess;
using testsupport::TempDir;

constexpr const char* COVERING = R"("filter": {"polygon": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]]})";
const std::regex RESULT_LINE(
    R"(\[exe\] 检测完成: start白色占比=\d+\.\d{6}%, end白色占比=\d+\.\d{6}%, 输出目录=(data/\d{8}/\d{6}_)\n)");

// The configuration of one run: the emulator's port and the given groups' contents.
std::string config_for(std::uint16_t port, const std::string& radar_extra, const std::string& scan,
                       const std::string& server = R"("mode": "exe")") {
  return R"({"radar": {"ip": "127.0.0.1", "port": )" + std::to_string(port) + radar_extra +
         R"(}, "scan": {)" + testsupport::with_scan_gap(scan) + R"(}, "server": {)" + server + "}, " +
         COVERING + R"(, "ui": {"port": 0}})";
}

// The emulator with the box stack under the scan plane from the first line on, for a minute.
std::unique_ptr<SimProcess> start_sim(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--lead-in", "0", "--speed", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto sim = std::make_unique<SimProcess>(PAVO2_SIM_BIN, std::move(args));
  EXPECT_TRUE(sim->ready()) << sim->output() << sim->errors();
  return sim;
}

std::unique_ptr<Process> start_service(const TempDir& dir) {
  ProcessOptions o;
  o.argv = {PAVO2_MEASURE_BIN};
  o.cwd = dir.path();
  return std::make_unique<Process>(o);
}

testsupport::RunResult run_service(const TempDir& dir) {
  ProcessOptions o;
  o.argv = {PAVO2_MEASURE_BIN};
  o.cwd = dir.path();
  return testsupport::run_process(o, 60s);
}

// The lines after the banner, without the cleanup thread's schedule line (it may fall anywhere).
std::vector<std::string> lines_after_banner(const std::string& out) {
  std::vector<std::string> lines;
  bool after = false;
  for (const std::string& line : testsupport::split_lines(out)) {
    if (line.rfind("[清理] 下次定时清理: ", 0) == 0) continue;
    if (after) lines.push_back(line);
    if (line == "        Pavo2 Lidar 雷达数据采集程序 (模块化)") after = true;
  }
  if (!lines.empty()) lines.erase(lines.begin());  // the rule under the title
  return lines;
}

struct BringUpCase {
  const char* name;
  bool near_hr;
  std::vector<std::string> sim_args;
  std::vector<std::string> identity;  // the identity lines the service prints
};

TEST(ServiceExe, AutomaticCheckFromBringUpToExitCode) {
  const BringUpCase cases[] = {
      {"configured identity, near mode on",
       true,
       {"--sn", "89ABCDEF", "--pn", "00C0FFEE", "--fw-ver", "3.4.5.6"},
       {"[信息] 设备SN: 89ABCDEF", "[信息] 设备PN: 00C0FFEE", "[信息] SDK版本: 2.1.2",
        "[信息] 固件版本: 3.4.5.6"}},
      {"unanswered part number read, near mode off",
       false,
       {"--ignore-reads", "CMD_PN"},
       {"[信息] 设备SN: 0012AB0C", "[信息] SDK版本: 2.1.2", "[信息] 固件版本: 1.2.0.7"}},
  };
  for (const BringUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto sim = start_sim(c.sim_args);
    const std::string port = std::to_string(sim->tcp_port());
    dir.write(
        "config/config",
        config_for(sim->tcp_port(), std::string(R"(, "near_hr_filter": )") + (c.near_hr ? "true" : "false"),
                   R"("collect_duration_s": 1)"));
    const testsupport::RunResult r = run_service(dir);
    ASSERT_TRUE(r.exit_code);
    EXPECT_EQ(*r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // Bring-up, settle, collection, check, shut-down, in this order.
    const std::vector<std::string> lines = lines_after_banner(r.out);
    std::vector<std::string> head = {"[连接] 正在连接雷达 127.0.0.1:" + port + " ...",
                                     "[连接] 雷达连接成功！"};
    head.insert(head.end(), c.identity.begin(), c.identity.end());
    for (const char* l : {"[信息] 雷达数据传输已开启。", "", "[等待] 等待雷达数据稳定（2秒）...", "",
                          "[exe] 自动检测开始: 采集 1 秒 ..."}) {
      head.emplace_back(l);
    }
    ASSERT_GE(lines.size(), head.size() + 4) << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(head.size())), head);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n\[exe\] 采集结束, 点数=(\d+)\n)"))) << r.out;
    EXPECT_GT(std::stoul(m[1]), 1000u);
    ASSERT_TRUE(std::regex_search(r.out, m, RESULT_LINE)) << r.out;
    const std::string folder = m[1];
    EXPECT_TRUE(r.out.ends_with(m[0].str() + "\n[关闭] 正在断开雷达连接...\n[完成] 程序运行结束。\n"))
        << r.out;

    // The check's files in the task folder, the log in UTF-8 with the check's lines.
    for (const char* f :
         {"lidar_data.pcd", "lidar_data_shifted.pcd", "lidar_slice_start.pcd", "lidar_slice_end.pcd",
          "lidar_slice_start.jpg", "lidar_slice_end.jpg", "lidar_slice_combined.jpg"}) {
      EXPECT_TRUE(testsupport::file_exists(dir.file(folder + "/" + f))) << f;
    }
    const std::string log = testsupport::read_file(dir.file(folder + "/log.txt"));
    EXPECT_NE(log.find("[截面-起点] 白色占比: "), std::string::npos) << log;
    EXPECT_NE(log.find("========== 截面检测摘要 =========="), std::string::npos);

    // What the device was sent, in order, and nothing after the data enable.
    const std::string near = c.near_hr ? "1" : "0";
    EXPECT_THAT(sim->command_texts(), ElementsAre("write CMD_UNLOCK 1", "write CMD_ENABLE_NEAR_HR " + near,
                                                  "read CMD_SN", "read CMD_PN", "read CMD_FW_VER",
                                                  "write CMD_UNLOCK 1", "write CMD_ENABLE_DATA 1"));
    EXPECT_TRUE(sim->wait_for_output("[sim] disconnected tcp lines=", 5s)) << "the service closed its link";
  }
}

TEST(ServiceExe, ZeroSecondsStillCheckInANewFolderAndAnUpperCaseModeIsTheCheck) {
  TempDir dir;
  auto sim = start_sim();
  dir.write("config/config",
            config_for(sim->tcp_port(), "", R"("collect_duration_s": 0)", R"("mode": "TCP")"));
  const testsupport::RunResult r = run_service(dir);
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("TCP服务端模式"), std::string::npos);
  EXPECT_NE(r.out.find("\n[exe] 自动检测开始: 采集 0 秒 ...\n"), std::string::npos) << r.out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.out, m, std::regex(R"(\[exe\] 检测完成: .*, 输出目录=(data/\d{8}/\d{6}_)\n)")))
      << r.out;
  EXPECT_TRUE(testsupport::file_exists(dir.file(m[1].str() + "/log.txt")));
  EXPECT_TRUE(r.out.ends_with("\n[关闭] 正在断开雷达连接...\n[完成] 程序运行结束。\n"));
}

// A refused connect fails at once; a device that never completes the connect (a full accept queue)
// fails after the 3 s limit. Either way the process ends with -1 before any shut-down line.
TEST(ServiceExe, FailedLidarConnectionEndsWith255WithoutTheFinalLine) {
  for (const char* fault : {"--refuse", "--no-accept"}) {
    SCOPED_TRACE(fault);
    TempDir dir;
    SimProcess failing(PAVO2_SIM_BIN, {fault});
    ASSERT_TRUE(failing.ready());
    dir.write("config/config", config_for(failing.tcp_port(), "", R"("collect_duration_s": 1)"));
    const testsupport::RunResult r = run_service(dir);
    ASSERT_TRUE(r.exit_code);
    EXPECT_EQ(*r.exit_code, testsupport::EXIT_MINUS_ONE);
    EXPECT_EQ(r.err, "[错误] 连接雷达失败！请检查IP和网络连接。\n");
    EXPECT_THAT(lines_after_banner(r.out),
                ElementsAre("[连接] 正在连接雷达 127.0.0.1:" + std::to_string(failing.tcp_port()) + " ..."));
    EXPECT_FALSE(testsupport::file_exists(dir.file("data")));
  }
}

// The automatic check's own failure codes, on every build: 3 when it measured but could not keep
// its files (a plain file holds the name of the data folder), 4 when the LiDAR link was lost during
// the collection (the emulator closes it 200 lines in, inside the 3 s collection).
TEST(ServiceExe, ExitCodeThreeForFilesNotSavedAndFourForALostLink) {
  struct Case {
    const char* name;
    std::vector<std::string> sim_args;
    bool data_is_a_file;
    const char* collect;  // the scan group's collection time
    int exit_code;
    const char* error;
  };
  const Case cases[] = {
      {"files not saved", {}, true, R"("collect_duration_s": 1)", 3, " 项), 退出码 3\n"},
      {"link lost",
       {"--close-after", "200"},
       false,
       R"("collect_duration_s": 3)",
       4,
       "[WARN] 采集期间雷达连接中断, 检测只基于已收到的数据, 退出码 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto sim = start_sim(c.sim_args);
    dir.write("config/config", config_for(sim->tcp_port(), "", c.collect));
    if (c.data_is_a_file) dir.write("data", "not a folder");
    const testsupport::RunResult r = run_service(dir);
    ASSERT_TRUE(r.exit_code) << r.out << r.err;
    EXPECT_EQ(*r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("[exe] 检测完成: "), std::string::npos) << r.out;  // measured all the same
  }
}

// A stop signal during the collection ends it early; the check still runs on what was collected.
TEST(ServiceExe, StopSignalDuringTheCollectionStillYieldsACheck) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    auto sim = start_sim();
    dir.write("config/config", config_for(sim->tcp_port(), "", R"("collect_duration_s": 600)"));
    auto service = start_service(dir);
    // The collector has drained the lines of the settle wait and is collecting.
    ASSERT_TRUE(service->wait_for_stdout("[lidar] 已丢弃积压扫描包 ", 30s)) << service->stdout_text();
    service->send_signal(sig);
    const std::optional<int> rc = service->wait_exit(30s);
    ASSERT_TRUE(rc) << "the stop did not end the collection";
    EXPECT_EQ(*rc, 0) << service->stderr_text();
    const std::string out = service->stdout_text();
    std::smatch m;
    EXPECT_TRUE(
        std::regex_search(out, m, std::regex(R"(\[exe\] 检测完成: .*, 输出目录=data/\d{8}/\d{6}_\n)")))
        << out;
    EXPECT_TRUE(out.ends_with("\n[关闭] 正在断开雷达连接...\n[完成] 程序运行结束。\n")) << out;
  }
}

// In a server mode the stop signal ends the server; the service then shuts down in order with 0.
TEST(ServiceServers, StopSignalShutsTheServerDownInOrder) {
  const std::pair<const char*, const char*> modes[] = {{"tcp", "[TCP] 初始化完成"},
                                                       {"http", "[HTTP] 初始化完成"}};
  for (const auto& [mode, ready] : modes) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto sim = start_sim();
    dir.write("config/config", config_for(sim->tcp_port(), "", R"("collect_duration_s": 1)",
                                          std::string(R"("mode": ")") + mode + R"(", "port": 0)"));
    auto service = start_service(dir);
    ASSERT_TRUE(service->wait_for_stdout(ready, 30s)) << service->stdout_text() << service->stderr_text();
    service->send_signal(SIGTERM);
    const std::optional<int> rc = service->wait_exit(30s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0) << service->stderr_text();
    EXPECT_TRUE(service->stdout_text().ends_with("\n[关闭] 正在断开雷达连接...\n[完成] 程序运行结束。\n"))
        << service->stdout_text();
  }
}

// A server that cannot listen has not served: the service shuts down and reports the failure with -1.
TEST(ServiceServers, PortInUseEndsWith255AfterTheShutDownLines) {
  TempDir dir;
  auto sim = start_sim();
  const std::string busy = std::to_string(sim->tcp_port());  // the emulator listens there
  dir.write("config/config", config_for(sim->tcp_port(), "", R"("collect_duration_s": 1)",
                                        R"("mode": "tcp", "port": )" + busy));
  const testsupport::RunResult r = run_service(dir);
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, testsupport::EXIT_MINUS_ONE) << r.out;
  EXPECT_EQ(r.err, "[错误] 绑定端口 " + busy + " 失败!\n");
  EXPECT_TRUE(r.out.ends_with("\n[关闭] 正在断开雷达连接...\n[完成] 程序运行结束。\n")) << r.out;
}

}  // namespace
