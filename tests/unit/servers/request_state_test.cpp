// The scan request state in one process and without sockets: starts, stops, the auto-stop and its push
// to the owner connection, forced restarts and racing stops. The collector runs on a line source that stays
// silent, so every request finishes with no points (count 0) and writes no files; the stream's own bound is
// set out of reach here, its tests are elsewhere.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "support/console_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Peer = std::shared_ptr<servers_test::MemoryPeer>;
Peer connect_peer() {
  return std::make_shared<servers_test::MemoryPeer>();
}

const std::string COUNT_DONE = R"({"code":200,"message":"count done","count":0})";

std::string start_msg(const char* task_id, double scan_time) {
  return std::string(
             R"({"function":"count","scan":"start","l":400,"w":300,"h":250,"maxPerLayer":6,"task_id":")") +
         task_id + "\",\"scanTime\":" + std::to_string(scan_time) + "}";
}

bool wait_idle(RequestCoordinator& requests, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (requests.scan_request_active()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RequestState : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(requests().start_auto_stop()); }
  void TearDown() override { requests().shutdown(); }
  // A command as the TCP server handles it for the connection of `peer`.
  void tcp(const std::string& msg, const Peer& peer) {
    servers_test::PeerReply reply(peer);
    ASSERT_TRUE(service_.protocol.dispatch(msg, reply));
  }
  // A command as the HTTP front end handles it; returns the reply text.
  std::string http(const std::string& msg) { return service_.text_reply(msg); }
  RequestCoordinator& requests() { return service_.requests; }

  servers_test::Service service_;
};

TEST_F(RequestState, StopReturnsTheResultOfTheRunningRequestsFunction) {
  EXPECT_EQ(
      http(R"({"function":"count","scan":"start","task_id":"T1","l":400,"w":300,"h":250,"maxPerLayer":6})"),
      R"({"code":200,"message":"scan start","function":"count","task_id":"T1"})");
  // The stop names "check", but a count is running: the count's result comes back.
  EXPECT_EQ(http(R"({"function":"check","scan":"stop"})"),
            R"({"code":200,"message":"count done","count":0,"task_id":"T1"})");
  EXPECT_EQ(http(R"({"function":"check","scan":"stop"})"), R"({"code":200,"message":"scan not running"})");
}

TEST_F(RequestState, TimedStartPushesItsResultToTheOwnerConnection) {
  Peer owner = connect_peer();
  const auto t0 = Clock::now();
  tcp(start_msg("A", 0.4), owner);
  EXPECT_EQ(owner->read_reply(2s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"A","scanTime":0})");
  EXPECT_EQ(owner->read_reply(5s), R"({"code":200,"message":"count done","count":0,"task_id":"A"})");
  EXPECT_GE(Clock::now() - t0, 400ms);
  // Stopped: a stop now finds nothing.
  EXPECT_EQ(http(R"({"function":"count","scan":"stop"})"),
            R"({"code":200,"message":"scan not running","count":0})");
}

TEST_F(RequestState, TheOwnerGetsTheAcknowledgementBeforeTheResultOfAnInstantTimedScan) {
  // A scanTime of 0.0001 s is due at once: the auto-stop races the start's own acknowledgement.
  Peer owner = connect_peer();
  for (int round = 0; round < 40; ++round) {
    tcp(start_msg("quick", 0.0001), owner);
    const std::optional<std::string> first = owner->read_reply(5s);
    const std::optional<std::string> second = owner->read_reply(5s);
    ASSERT_EQ(first,
              R"({"code":200,"message":"scan start","function":"count","task_id":"quick","scanTime":0})")
        << "round " << round;
    ASSERT_EQ(second, R"({"code":200,"message":"count done","count":0,"task_id":"quick"})")
        << "round " << round;
  }
}

TEST_F(RequestState, WithoutOwnerTheTimedResultGoesToTheConsole) {
  Peer owner = connect_peer();
  tcp(start_msg("gone", 0.3), owner);
  ASSERT_TRUE(owner->read_reply(2s));
  // The connection ends before the deadline.
  requests().release_owner(owner.get());
  owner->hang_up();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(wait_idle(requests(), 5s));
  // Joining the auto-stop thread lets it finish its console lines first.
  requests().shutdown();
  const std::string out = testsupport::captured_stdout();
  EXPECT_NE(out.find("[TCP] 扫描到时自动停止: function=count, task_id=gone\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[HTTP] scanTime到时自动停止, 无连接可推送, 结果: "
                     R"({"code":200,"message":"count done","count":0,"task_id":"gone"})"
                     "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(owner->unread(), 0u);  // nothing was pushed
  EXPECT_EQ(owner->refused(), 0u);
}

TEST_F(RequestState, ASecondStartDiscardsTheFirstWithoutReply) {
  Peer a = connect_peer();
  Peer b = connect_peer();
  testing::internal::CaptureStdout();
  tcp(start_msg("A", 0.3), a);
  const auto b_start = Clock::now();
  tcp(start_msg("B", 1.0), b);
  const std::string out = testsupport::captured_stdout();
  EXPECT_NE(out.find("[TCP] 扫描运行中被新命令强制重启: function=count, task_id=B\n"), std::string::npos)
      << out;
  ASSERT_TRUE(a->read_reply(2s));  // A's acknowledgement only
  ASSERT_TRUE(b->read_reply(2s));
  // B stops itself a full second after its own start; A's deadline does nothing.
  EXPECT_EQ(b->read_reply(5s), R"({"code":200,"message":"count done","count":0,"task_id":"B"})");
  EXPECT_GE(Clock::now() - b_start, 1000ms);
  EXPECT_FALSE(a->read_reply(300ms));
}

TEST_F(RequestState, AManualStopBeforeTheDeadlineLeavesNothingForTheTimer) {
  Peer owner = connect_peer();
  tcp(start_msg("M", 0.5), owner);
  ASSERT_TRUE(owner->read_reply(2s));
  Peer other = connect_peer();
  tcp(R"({"function":"count","scan":"stop"})", other);
  // The stop's sender gets the result, the starter only its acknowledgement.
  EXPECT_EQ(other->read_reply(5s), R"({"code":200,"message":"count done","count":0,"task_id":"M"})");
  EXPECT_FALSE(owner->read_reply(1000ms));
}

TEST_F(RequestState, ATimedClaimWaitsForTheRequestsOwnDeadline) {
  http(start_msg("D", 30));
  SessionState snap;
  std::vector<CountPoint> pts;
  EXPECT_FALSE(requests().claim_stop_and_fetch(true, &snap, &pts));  // not yet due
  EXPECT_TRUE(requests().claim_stop_and_fetch(false, &snap, &pts));
  EXPECT_EQ(snap.task_id, "D");
  EXPECT_EQ(snap.function, "count");
  EXPECT_TRUE(snap.auto_stop);
  EXPECT_FALSE(requests().claim_stop_and_fetch(false, &snap, &pts));
}

TEST_F(RequestState, OfManyRacingStopsExactlyOneGetsTheResult) {
  for (int round = 0; round < 3; ++round) {
    http(start_msg("R", round == 0 ? 0.0 : 0.2));  // rounds 1 and 2 race the auto-stop too
    if (round > 0) std::this_thread::sleep_for(190ms);
    std::atomic<int> results{0};
    std::atomic<int> idle{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 8; ++i) {
      stoppers.emplace_back([&] {
        const std::string out = http(R"({"function":"count","scan":"stop"})");
        if (out == R"({"code":200,"message":"count done","count":0,"task_id":"R"})") ++results;
        if (out == R"({"code":200,"message":"scan not running","count":0})") ++idle;
      });
    }
    for (std::thread& t : stoppers) t.join();
    EXPECT_LE(results.load(), 1) << round;
    EXPECT_EQ(results.load() + idle.load(), 8) << round;
    if (round == 0) {
      EXPECT_EQ(results.load(), 1);
    }
  }
}

TEST_F(RequestState, ShutdownDiscardsARunningRequestWithoutReply) {
  Peer owner = connect_peer();
  tcp(start_msg("S", 0.5), owner);
  ASSERT_TRUE(owner->read_reply(2s));
  requests().shutdown();
  EXPECT_FALSE(owner->read_reply(1000ms));
  EXPECT_EQ(http(R"({"function":"count","scan":"stop"})"),
            R"({"code":200,"message":"scan not running","count":0})");
  // A late start fails rather than reading a link that is closing.
  EXPECT_EQ(http(start_msg("late", 0)), R"({"code":400,"message":"scan start failed"})");
}

// A speed calibration holds the LiDAR for its whole recording (here 1.5 s on a source that sends no
// line, so it ends with "configure speed failed"). Meanwhile a start, a stop and another
// ConfigureSpeed from other connections are refused at once, while the recording still runs, and
// touch nothing; once it has ended a start works again.
TEST_F(RequestState, WhileASpeedCalibrationRecordsOtherCommandsAreRefusedAtOnce) {
  Peer owner = connect_peer();
  tcp(start_msg("before", 0), owner);
  ASSERT_TRUE(owner->read_reply(2s));
  std::string calibration_reply;
  std::thread calibration(
      [&] { calibration_reply = http(R"({"function":"ConfigureSpeed","scanTime":1.5})"); });
  const auto t0 = Clock::now();
  while (!requests().speed_calibration_running() && Clock::now() - t0 < 5s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(requests().speed_calibration_running());
  EXPECT_FALSE(
      requests().scan_request_active());  // the running scan was interrupted, without a reply of its own

  const std::string refused = REPLY_CALIBRATING;
  EXPECT_EQ(refused, R"({"code":409,"message":"speed calibration running"})");
  Peer other = connect_peer();
  for (const std::string& msg : {start_msg("during", 2), std::string(R"({"function":"count","scan":"stop"})"),
                                 std::string(R"({"function":"check","scan":"stop"})"),
                                 std::string(R"({"function":"configurespeed","scanTime":1})")}) {
    EXPECT_EQ(http(msg), refused) << msg;
    tcp(msg, other);
    EXPECT_EQ(other->read_reply(2s), refused) << msg;
    EXPECT_TRUE(requests().speed_calibration_running()) << "answered only after the recording: " << msg;
  }
  EXPECT_FALSE(requests().scan_request_active());
  calibration.join();
  EXPECT_EQ(calibration_reply, R"({"code":400,"message":"configure speed failed"})");
  EXPECT_FALSE(requests().speed_calibration_running());
  EXPECT_FALSE(owner->read_reply(100ms));  // the interrupted scan got no result
  EXPECT_EQ(http(start_msg("after", 0)),
            R"({"code":200,"message":"scan start","function":"count","task_id":"after"})");
}

TEST_F(RequestState, ACountStartWithABoxThatCannotBeCountedIsRefusedAndLeavesTheRunningScanAlone) {
  EXPECT_EQ(http(start_msg("running", 0)),
            R"({"code":200,"message":"scan start","function":"count","task_id":"running"})");
  const char* const boxes[] = {
      R"("l":0,"w":300,"h":250,"maxPerLayer":6)",
      R"("w":300,"h":250,"maxPerLayer":6)",
      R"("l":400,"w":-1,"h":250,"maxPerLayer":6)",
      R"("l":400,"w":300,"h":0,"maxPerLayer":6)",
      R"("l":400,"w":300,"h":250,"maxPerLayer":0)",
      R"("l":400,"w":300,"h":250,"maxPerLayer":0.9)",
      R"("l":400,"w":300,"h":250)",
      R"("l":"400","w":300,"h":250,"maxPerLayer":6)",
  };
  for (const char* box : boxes) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        http(std::string(R"({"function":"count","scan":"start","task_id":"bad",)") + box + "}"),
        R"({"code":400,"message":"count start refused: l, w and h must be above 0 and maxPerLayer at least 1"})")
        << box;
    const std::string out = testsupport::captured_stdout();
    EXPECT_EQ(out.rfind("[TCP] 计数箱体参数无效, 拒绝开始扫描: task_id=bad, l=", 0), 0u) << out;
    EXPECT_TRUE(requests().scan_request_active()) << box;  // nothing was discarded or started
  }
  // The count that was running is the one a stop finishes.
  EXPECT_EQ(http(R"({"function":"count","scan":"stop"})"),
            R"({"code":200,"message":"count done","count":0,"task_id":"running"})");
}

TEST_F(RequestState, WhileTheLinkIsDownAStartIsRefusedAndLeavesTheRunningScanAlone) {
  EXPECT_EQ(http(start_msg("running", 0)),
            R"({"code":200,"message":"scan start","function":"count","task_id":"running"})");
  service_.link.set_up(false);
  EXPECT_EQ(http(R"({"function":"check","scan":"start"})"), REPLY_LIDAR_NOT_CONNECTED);
  EXPECT_EQ(http(R"({"function":"configurespeed","scanTime":1})"), REPLY_LIDAR_NOT_CONNECTED);
  EXPECT_TRUE(requests().scan_request_active());
  // The running count ends, and the link it lost makes its result a failure, not a count of 0.
  EXPECT_EQ(http(R"({"function":"count","scan":"stop"})").rfind(R"({"code":503,)", 0), 0u);
}

}  // namespace
