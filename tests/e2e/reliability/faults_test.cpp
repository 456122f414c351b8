// The service against a faulty LiDAR, one row per fault of the emulator: what the service prints at
// bring-up, what a count over the faulty link replies (503 when the link was lost during it, never a
// clean 200 on what a dead link left), that other commands are still answered meanwhile, that a later
// check (a fresh start and stop) still answers, so no thread is stuck, and that the orderly stop still
// ends the process with 0.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "service_harness.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;

const std::string COUNT_START =
    R"({"function":"count","scan":"start","task_id":"f","l":400,"w":300,"h":250,"maxPerLayer":6})";
const std::string COUNT_ACK = R"({"code":200,"message":"scan start","function":"count","task_id":"f"})";
const std::string COUNT_STOP = R"({"function":"count","scan":"stop"})";
const std::string CONFIG = R"({"function":"config"})";
const std::string NOT_CONNECTED = R"({"code":503,"message":"lidar not connected"})";
const std::string STREAM_GAP_REPLY =
    R"({"code":503,"message":"lidar stream interrupted during the scan, result incomplete","count":)";
const std::string LINK_LOST_REPLY =
    R"({"code":503,"message":"lidar link lost during the scan, result incomplete","count":)";
// The identity lines that carry what the device answered (the SDK version is the driver's own).
const std::string IDENTITY[] = {"[信息] 设备SN: ", "[信息] 设备PN: ", "[信息] 固件版本: "};

// Which identity lines the bring-up prints.
enum class Identity {
  All,   // every read was answered
  None,  // no read got a usable answer
  Some,  // the link drops what a fault spoils, so some may be missing (not checked)
};

// What the count over the faulty link must give.
enum class Count {
  Truth,     // the emulator's box count
  Partial,   // some points; a count reply, whatever its number
  Gaps,      // a device that cannot keep its pace and skips lines: a count, or 503 for a gap too long
  LinkLost,  // the link was lost during the scan (closed, or no line for 3 s): 503, never a clean 200
};

struct FaultRow {
  const char* name;
  std::vector<std::string> sim_args;
  Identity identity;
  Count count;
};

std::ostream& operator<<(std::ostream& os, const FaultRow& r) {
  return os << r.name;
}

// The point count of a finished count, from its console line; -1 without one.
long points_of(const std::string& line) {
  const std::size_t p = line.find("点数=");
  if (p == std::string::npos) return -1;
  return std::strtol(line.c_str() + p + std::string("点数=").size(), nullptr, 10);
}

class FaultMatrix : public testing::TestWithParam<FaultRow> {};

TEST_P(FaultMatrix, TheServiceAnswersEveryCommandAndStopsInOrder) {
  const FaultRow& row = GetParam();
  Service svc(ServiceSetup{"tcp", row.sim_args, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();

  // Bring-up: the link is up and the stream is on; an identity read that got no usable answer only
  // leaves its line out.
  EXPECT_NE(svc.out().find("[连接] 雷达连接成功！\n"), std::string::npos) << svc.out();
  EXPECT_NE(svc.out().find("[信息] 雷达数据传输已开启。\n"), std::string::npos) << svc.out();
  EXPECT_NE(svc.out().find("[信息] SDK版本: "), std::string::npos) << svc.out();
  for (const std::string& line : IDENTITY) {
    if (row.identity == Identity::Some) break;
    EXPECT_EQ(svc.out().find(line) != std::string::npos, row.identity == Identity::All) << line << "\n"
                                                                                        << svc.out();
  }

  auto owner = svc.connect();
  const std::optional<std::string> ack = owner->request(COUNT_START, 10s);
  // A link that delivers no line is found lost 3 s after the bring-up; a start that comes only after
  // that (a slow machine) is refused at once, which is as honest.
  if (row.count == Count::LinkLost && ack == NOT_CONNECTED) {
    EXPECT_EQ(owner->request(COUNT_STOP, 10s), R"({"code":200,"message":"scan not running","count":0})");
  } else {
    ASSERT_EQ(ack, COUNT_ACK);
    // While the scan runs on the faulty link, another connection is served.
    auto other = svc.connect();
    EXPECT_EQ(other->request(CONFIG, 10s), R"({"code":200,"message":"config reloaded"})");
    // The load has passed the scan plane 8.5 s after the stream started (lead-in and boxes at 20 cm/s).
    servers_e2e::sleep_until(svc.stream_on() + 8500ms);
    const std::optional<std::string> result = owner->request(COUNT_STOP, 30s);
    ASSERT_TRUE(result);
    const long points = points_of(svc.wait_line("[TCP] count结束: task_id=f, "));
    std::printf("[fault] %s: %s, %ld points\n", row.name, result->c_str(), points);
    RecordProperty("reply", *result);
    RecordProperty("points", std::to_string(points));
    switch (row.count) {
      case Count::Truth:
        EXPECT_EQ(*result, R"({"code":200,"message":"count done","count":)" +
                               std::to_string(svc.sim().ground_truth().boxes) + R"(,"task_id":"f"})");
        EXPECT_GT(points, 0);
        break;
      case Count::Partial:
        EXPECT_EQ(result->rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << *result;
        EXPECT_GT(points, 0);
        break;
      case Count::Gaps: {
        const bool counted = result->rfind(R"({"code":200,"message":"count done","count":)", 0) == 0;
        const bool gap = result->rfind(STREAM_GAP_REPLY, 0) == 0;
        EXPECT_TRUE(counted || gap) << *result;
        EXPECT_GT(points, 0);
        break;
      }
      case Count::LinkLost:
        EXPECT_EQ(result->rfind(LINK_LOST_REPLY, 0), 0u) << *result;
        EXPECT_NE(svc.err().find("[lidar] 雷达连接中断: "), std::string::npos) << svc.err();
        break;
    }
  }

  // No thread is stuck: a fresh start and stop on a new connection answer (a start while the link is
  // down is refused at once), and an idle stop too.
  auto late = svc.connect();
  const std::optional<std::string> late_ack =
      late->request(R"({"function":"check","scan":"start","task_id":"after"})", 10s);
  if (row.count == Count::LinkLost && late_ack == NOT_CONNECTED) {
    EXPECT_EQ(late->request(R"({"function":"check","scan":"stop"})", 10s),
              R"({"code":200,"message":"scan not running"})");
  } else {
    EXPECT_EQ(late_ack, R"({"code":200,"message":"scan start","function":"check","task_id":"after"})");
    const std::optional<std::string> check = late->request(R"({"function":"check","scan":"stop"})", 30s);
    ASSERT_TRUE(check);
    const bool answered = check->rfind(R"({"code":200,"message":"detect done")", 0) == 0 ||
                          (row.count == Count::LinkLost && check->rfind(R"({"code":503,)", 0) == 0);
    EXPECT_TRUE(answered) << *check;
  }
  EXPECT_EQ(owner->request(COUNT_STOP, 10s), R"({"code":200,"message":"scan not running","count":0})");
  EXPECT_EQ(svc.err().find("[错误]"), std::string::npos) << svc.err();
  EXPECT_EQ(svc.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FaultMatrix,
    testing::Values(
        FaultRow{"identity_reads_never_answered", {"--ignore-reads", "ALL"}, Identity::None, Count::Truth},
        FaultRow{"reply_for_the_wrong_command", {"--wrong-reply", "code"}, Identity::None, Count::Truth},
        FaultRow{"replies_one_byte_short", {"--wrong-reply", "length"}, Identity::None, Count::Truth},
        FaultRow{"garbage_between_frames",
                 {"--garbage", "200", "--garbage-every", "2"},
                 Identity::Some,
                 Count::Truth},
        FaultRow{"garbage_before_every_frame",
                 {"--garbage", "200", "--garbage-every", "1"},
                 Identity::All,
                 Count::Truth},
        FaultRow{"frames_in_one_byte_writes", {"--split-writes", "1"}, Identity::All, Count::Gaps},
        FaultRow{"closes_the_link_mid_scan", {"--close-after", "150"}, Identity::All, Count::LinkLost},
        FaultRow{"floods_500_lines_a_second", {"--flood", "500"}, Identity::All, Count::Partial}),
    [](const testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

// Faults that end the service at bring-up: it says why and exits with -1 (255), serving nothing. A
// device that takes the connection but sends no scan line (silent, or only noise) is no working link
// either.
struct StartupRow {
  const char* name;
  std::vector<std::string> sim_args;
  std::string error;       // the whole of standard error
  bool connected = false;  // the connection itself was made
};

std::ostream& operator<<(std::ostream& os, const StartupRow& r) {
  return os << r.name;
}

class StartupFaults : public testing::TestWithParam<StartupRow> {};

const std::string CONNECT_FAILED = "[错误] 连接雷达失败！请检查IP和网络连接。\n";
const std::string NO_LINES = "[错误] 雷达未发送扫描数据！3秒内未收到扫描线，请检查雷达状态。\n";

TEST_P(StartupFaults, TheServiceSaysWhyAndExitsWithMinusOne) {
  testsupport::SimProcess sim(PAVO2_SIM_BIN, GetParam().sim_args);
  ASSERT_TRUE(sim.ready());
  testsupport::TempDir dir;
  dir.write("config/config",
            "{\"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim.tcp_port()) +
                "}, \"server\": {\"mode\": \"tcp\", \"port\": 0}}\n");
  testsupport::ProcessOptions o;
  o.argv = {PAVO2_MEASURE_BIN};
  o.cwd = dir.path();
  const testsupport::RunResult r = testsupport::run_process(o, 60s);
  ASSERT_TRUE(r.exit_code) << r.out << r.err;
  EXPECT_EQ(*r.exit_code, 255);
  EXPECT_NE(r.out.find("[连接] 正在连接雷达 127.0.0.1:" + std::to_string(sim.tcp_port()) + " ...\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, GetParam().error);
  EXPECT_EQ(r.out.find("[连接] 雷达连接成功！") != std::string::npos, GetParam().connected) << r.out;
  EXPECT_EQ(r.out.find("[TCP]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[完成]"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartupFaults,
    testing::Values(StartupRow{"connection_refused", {"--refuse"}, CONNECT_FAILED},
                    StartupRow{"connect_never_completes", {"--no-accept"}, CONNECT_FAILED},
                    StartupRow{"accepts_and_stays_silent", {"--silent"}, NO_LINES, true},
                    StartupRow{"random_bytes_instead_of_frames", {"--random-bytes"}, NO_LINES, true}),
    [](const testing::TestParamInfo<StartupRow>& info) { return std::string(info.param.name); });

// A child that prints `line` on its standard error and ends well.
void run_child_printing(const std::string& line) {
  testsupport::ProcessOptions o;
  o.argv = {"sh", "-c", "echo before; echo '" + line + "' >&2; exit 0"};
  testsupport::Process p(o);
  EXPECT_EQ(p.wait_exit(10s), 0);
}

// The harness's own guard: a sanitizer report that a child prints fails the test that started it,
// whatever the child's exit code.
TEST(ChildSanitizerReports, FailTheRunningTest) {
  const std::string reports[] = {
      "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020",
      "app/core/count.cpp:42:7: runtime error: signed integer overflow",
      "WARNING: ThreadSanitizer: data race (pid=7)",
      "==7==ERROR: LeakSanitizer: detected memory leaks",
  };
  for (const std::string& report : reports) EXPECT_NONFATAL_FAILURE(run_child_printing(report), report);
  run_child_printing("runtime is fine");
}

}  // namespace
