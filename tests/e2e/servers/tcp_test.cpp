// The TCP command server end to end: pavo2-sim streams a scene, pavo2-measure serves in "tcp" mode,
// and the tests talk to it as a controlling system would.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "service_harness.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Clock;
using servers_e2e::reply_number;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;
using testsupport::CommandClient;
using testsupport::read_file;

// Each test starts its own Service, requires ready() before anything else, and judges it from
// outside: exact reply text from CommandClient connections, console lines awaited with
// wait_stdout, and in several tests the exit code from stop(). Tests that need a real load in the
// scan pace themselves by stream_on(), the moment the emulator's stream began, so slow start-up
// does not shift them against the scene. TcpCount runs once per stack size, while the TcpServer
// tests share a fixture that covers framing, scan ownership, timed stops and misbehaving clients.
constexpr auto REPLY_WAIT = 30s;  // a count or check of a full scan, under sanitizers too

// Builds the message without the closing '>', so send_raw callers must append it themselves. The
// task id goes in without JSON escaping, which lets GBK bytes through unchanged but rules out
// quotes and backslashes. A scan_time of 0 or less omits the field; 2.9 is sent as 2.900000, the
// fixed six decimals of std::to_string.
std::string count_start(const std::string& task_id, double scan_time = 0) {
  std::string m = R"({"function":"count","scan":"start","task_id":")" + task_id +
                  R"(","l":400,"w":300,"h":250,"maxPerLayer":6)";
  if (scan_time > 0) m += ",\"scanTime\":" + std::to_string(scan_time);
  return m + "}";
}
const std::string COUNT_STOP = R"({"function":"count","scan":"stop"})";
const std::string CHECK_STOP = R"({"function":"check","scan":"stop"})";
// An idle stop differs from a finished scan that found nothing: that one says "count done" and
// carries its task id. Comparing whole replies against these strings therefore also proves that no
// scan was running.
const std::string IDLE_COUNT = R"({"code":200,"message":"scan not running","count":0})";
const std::string IDLE_CHECK = R"({"code":200,"message":"scan not running"})";

struct StackCase {
  // Kept as text because it is passed straight to --boxes and also becomes part of the test name,
  // so it must stay plain digits.
  const char* boxes;
};

// GoogleTest finds this by argument-dependent lookup and uses it for the parameter in its
// messages; it must stay in the same namespace as StackCase.
void PrintTo(const StackCase& c, std::ostream* os) {
  *os << c.boxes << " boxes";
}

class TcpCount : public testing::TestWithParam<StackCase> {};

// A full pass of the load: the stop comes 8.5 s after the stream started (the load passes from 3 s
// to 7 s). Halfway a second client reloads the configuration, which leaves the scan alone.
TEST_P(TcpCount, StartAndStopCountTheEmulatorsBoxes) {
  Service svc(ServiceSetup{"tcp", {"--boxes", GetParam().boxes}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  // The expected count comes from what the emulator announces, not from the parameter. The check
  // for more than 0 keeps an empty scene from matching a count of 0.
  const int truth = svc.sim().ground_truth().boxes;
  ASSERT_GT(truth, 0);
  auto client = svc.connect();
  EXPECT_EQ(client->request(count_start("stack"), 10s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"stack"})");
  EXPECT_TRUE(svc.wait_stdout("[TCP] 扫描开始: function=count, task_id=stack, 等待stop\n"));

  // 5 s is the middle of the 3 s to 7 s pass, so a reload that disturbed the scan would show up in
  // the final count.
  servers_e2e::sleep_until(svc.stream_on() + 5s);
  auto other = svc.connect();
  EXPECT_EQ(other->request(R"({"function":"config"})", 10s), R"({"code":200,"message":"config reloaded"})");
  EXPECT_TRUE(
      svc.wait_stdout("[TCP] 配置已重载: 采集=6s, 速度模式=uniformSpeed, 速度=20.000000cm/s, 插值=none, "
                      "保留=15天, 端口=" +
                      std::to_string(svc.port()) + "\n"));
  EXPECT_TRUE(
      svc.wait_stdout("[TCP]   count容差: 基准=50.000000mm + 每层20.000000mm, 地板高=1600.000000mm, "
                      "SparseCut=开(X±10.000000mm,同圈>=2,跨圈>=2), TailCut=关\n"));

  // 1.5 s after the load has passed at 7 s; an earlier stop could cut the last boxes out of the
  // count.
  servers_e2e::sleep_until(svc.stream_on() + 8500ms);
  EXPECT_EQ(client->request(COUNT_STOP, REPLY_WAIT), R"({"code":200,"message":"count done","count":)" +
                                                         std::to_string(truth) + R"(,"task_id":"stack"})");
  EXPECT_TRUE(svc.wait_stdout("[TCP] 收到stop: function=count, task_id=stack\n"));
  EXPECT_TRUE(svc.wait_stdout(", 结果=" + std::to_string(truth) + "\n"));
  // The files follow the reply on a background writer.
  EXPECT_TRUE(svc.wait_stdout("[count] 输出目录: data/"));
  EXPECT_EQ(svc.stop(), 0);
}

// A controller on a GBK system sends its task ids in GBK. "A路陆" in GBK (41 C2 B7 C2 BD) is also
// well-formed UTF-8 ("A·½"): with text.client_encoding "gbk" it is read as GBK everywhere, in the
// console lines, the task folder's name and log.txt; the reply echoes the bytes the client sent.
TEST(TcpTaskId, AGbkTaskIdNamesItsFolderAndItsLogLine) {
  // Five bytes here against seven for the UTF-8 id below (1 + 3 + 3), so a mix-up of the two
  // encodings cannot go unnoticed in the comparisons.
  const std::string gbk_id = "\x41\xC2\xB7\xC2\xBD";
  const std::string id = "A路陆";
  Service svc(ServiceSetup{"tcp", {}, R"("text": {"client_encoding": "gbk"})", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  EXPECT_EQ(
      client->request(count_start(gbk_id, 1), 10s),
      R"({"code":200,"message":"scan start","function":"count","task_id":")" + gbk_id + R"(","scanTime":1})");
  EXPECT_TRUE(svc.wait_stdout("[TCP] 扫描开始: function=count, task_id=" + id));
  // A start with scanTime needs no stop: the result arrives unasked on the same connection, so it
  // is read rather than requested.
  const std::optional<std::string> reply = client->read_reply(REPLY_WAIT);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"(,"task_id":")" + gbk_id + R"("})"), std::string::npos) << *reply;
  EXPECT_TRUE(svc.wait_stdout("[TCP] count结束: task_id=" + id));
  const std::string folder_line = svc.wait_line("[count] 输出目录: ");
  // Dropping everything before "data/" leaves a path relative to the service's working directory,
  // which is joined to that directory below to open log.txt.
  const std::string folder = folder_line.substr(folder_line.find("data/"));
  // Sizes are in bytes: the last 8 bytes of the folder name must be the underscore and the 7-byte
  // UTF-8 id.
  EXPECT_EQ(folder.substr(folder.size() - (id.size() + 1)), "_" + id) << folder_line;
  const std::string text = read_file(svc.dir().path() + "/" + folder + "/log.txt");
  EXPECT_NE(text.find("[count] task_id: " + id + "\n"), std::string::npos) << text;
  EXPECT_EQ(svc.stop(), 0);
}

// Ids with characters Windows refuses in names, or with a trailing space it would silently drop:
// each count keeps its files in a folder of its own, named as the build's file system keeps it, and
// the reply echoes the exact bytes the client sent.
TEST(TcpTaskId, IdsWindowsRefusesInNamesKeepTheirEvidence) {
  struct Case {
    std::string id;
    std::string windows_suffix;  // the folder name after HHMMSS
  };
  const Case cases[] = {{"a*b?c|d<e", "_a_b_c_d_e"}, {"A17 ", "_A17"}};
  Service svc(ServiceSetup{"tcp", {}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(
        client->request(count_start(c.id, 1), 10s),
        R"({"code":200,"message":"scan start","function":"count","task_id":")" + c.id + R"(","scanTime":1})");
    const std::optional<std::string> reply = client->read_reply(REPLY_WAIT);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"({"code":200,"message":"count done")"), std::string::npos) << *reply;
    EXPECT_NE(reply->find(R"(,"task_id":")" + c.id + R"("})"), std::string::npos) << *reply;
    // The last line of the writer: every file is in place by then.
    const std::string folder_line = svc.wait_line("[count] 输出目录: ", n++);
    ASSERT_NE(folder_line.find("data/"), std::string::npos) << folder_line;
    const std::string folder = folder_line.substr(folder_line.find("data/"));
#if defined(_WIN32)
    const std::string suffix = c.windows_suffix;
#else
    const std::string suffix = "_" + c.id;
#endif
    ASSERT_GE(folder.size(), suffix.size());
    EXPECT_EQ(folder.substr(folder.size() - suffix.size()), suffix) << folder_line;
    const std::string text = read_file(svc.dir().path() + "/" + folder + "/log.txt");
    EXPECT_NE(text.find("[count] task_id: " + c.id + "\n"), std::string::npos) << text;
    EXPECT_FALSE(read_file(svc.dir().path() + "/" + folder + "/count_data.pcd").empty()) << folder;
  }
  EXPECT_EQ(svc.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stacks, TcpCount, testing::Values(StackCase{"9"}, StackCase{"14"}, StackCase{"20"}),
                         [](const testing::TestParamInfo<StackCase>& p) {
                           // GoogleTest allows only letters, digits and underscores in a test name
                           // suffix; 14 boxes gives "boxes_14".
                           return std::string("boxes_") + p.param.boxes;
                         });

// SetUp runs before each test, so no scan, connection or configuration change carries over to the
// next. A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests may use svc_
// without checking it.
class TcpServer : public testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_unique<Service>(ServiceSetup{"tcp", {"--repeat", "2000"}, "", true});
    ASSERT_TRUE(svc_->ready()) << svc_->out() << svc_->err();
  }
  std::unique_ptr<Service> svc_;
};

TEST_F(TcpServer, CheckReportsStartAndEndFill) {
  auto client = svc_->connect();
  EXPECT_EQ(client->request(R"({"function":"check","scan":"start","task_id":"chk"})", 10s),
            R"({"code":200,"message":"scan start","function":"check","task_id":"chk"})");
  servers_e2e::sleep_until(svc_->stream_on() + 8500ms);
  const std::optional<std::string> reply = client->request(CHECK_STOP, REPLY_WAIT);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind(R"({"code":200,"message":"detect done","start":{"fill_pct":)", 0), 0u) << *reply;
  // Both halves use the same field names, so the reply is split at the "end" object and each half
  // is searched on its own.
  const std::size_t end = reply->find(R"(,"end":{"fill_pct":)");
  ASSERT_NE(end, std::string::npos) << *reply;
  for (const std::string& part : {reply->substr(0, end), reply->substr(end)}) {
    const std::optional<double> fill = reply_number(part, "fill_pct");
    ASSERT_TRUE(fill) << *reply;
    EXPECT_GE(*fill, 0.0);
    EXPECT_LE(*fill, 100.0);
    // A missing field becomes 0 through value_or and fails the comparison just as a zero height
    // would.
    EXPECT_GT(reply_number(part, "y_max").value_or(0), 0.0);
    EXPECT_GT(reply_number(part, "y_median").value_or(0), 0.0);
  }
  EXPECT_NE(reply->find(R"(,"task_id":"chk"})"), std::string::npos);
  EXPECT_TRUE(svc_->wait_stdout(", 检测有效\n"));
}

TEST_F(TcpServer, MessagesAreCutAtTheTerminatorWhateverThePackets) {
  auto client = svc_->connect();
  // Start and stop in one packet: two commands, handled in order.
  ASSERT_TRUE(client->send_raw(count_start("pair") + ">" + COUNT_STOP + ">"));
  EXPECT_EQ(client->read_reply(10s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"pair"})");
  // The stop follows the start at once, so nothing is counted, yet this is a completed scan with
  // its task id and not the idle reply.
  EXPECT_EQ(client->read_reply(REPLY_WAIT),
            R"({"code":200,"message":"count done","count":0,"task_id":"pair"})");
  // One message over three packets is handled once its terminator arrives.
  ASSERT_TRUE(client->send_raw(R"({"function":)"));
  // The cuts fall inside the JSON, once in the middle of a key. Silence after each part shows that
  // a fragment is neither parsed nor rejected early.
  EXPECT_FALSE(client->read_reply(300ms));
  ASSERT_TRUE(client->send_raw(R"("check","sc)"));
  EXPECT_FALSE(client->read_reply(300ms));
  ASSERT_TRUE(client->send_raw(R"(an":"stop"}>)"));
  EXPECT_EQ(client->read_reply(10s), IDLE_CHECK);
  // Not commands: no reply (the next reply is the stop's), and the connection stays open.
  ASSERT_TRUE(client->send_raw(R"(>{"function":"reboot"}>{"function":"CONFIG"}>{"function":"count"}>  >)"));
  // The ignored input was an empty message, an unknown function, a wrongly cased one, a count
  // without "scan", and blanks. A reply to one of them would be read here in place of the idle
  // reply, or remain in pending() below.
  EXPECT_EQ(client->request(COUNT_STOP, 10s), IDLE_COUNT);
  EXPECT_EQ(client->pending(), "");
}

TEST_F(TcpServer, TimedStartStopsItselfAndPushesTheResultToItsOwner) {
  auto owner = svc_->connect();
  // Taken before the request is sent, so network delay can only lengthen the measured time and
  // never breaks the lower bound.
  const auto t0 = Clock::now();
  // The acknowledgement shows 2.9 cut to the whole number 2, while the scan itself must still last
  // the full 2.9 s, as checked below.
  EXPECT_EQ(owner->request(count_start("timed", 2.9), 10s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"timed","scanTime":2})");
  EXPECT_TRUE(svc_->wait_stdout("[TCP] 扫描开始: function=count, task_id=timed, 到时自动停止\n"));
  const std::optional<std::string> result = owner->read_reply(REPLY_WAIT);
  EXPECT_GE(Clock::now() - t0, 2900ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << *result;
  EXPECT_TRUE(svc_->wait_stdout("[TCP] 扫描到时自动停止: function=count, task_id=timed\n"));
  // The scan has ended by itself, so a late stop finds nothing running and does not deliver the
  // result a second time.
  EXPECT_EQ(owner->request(COUNT_STOP, 10s), IDLE_COUNT);
}

// One scan runs at a time for the whole server, not one per connection: B's start replaces A, and
// the result goes to whoever sends the stop.
TEST_F(TcpServer, ASecondStartDiscardsTheFirstAndAnyClientMayStop) {
  auto first = svc_->connect();
  auto second = svc_->connect();
  auto third = svc_->connect();
  ASSERT_TRUE(first->request(count_start("A"), 10s));
  ASSERT_TRUE(second->request(R"({"function":"check","scan":"start","task_id":"B"})", 10s));
  EXPECT_TRUE(svc_->wait_stdout("[TCP] 扫描运行中被新命令强制重启: function=check, task_id=B\n"));
  // The stop from a third client gets B's result (a check, whatever the stop names).
  const std::optional<std::string> result = third->request(COUNT_STOP, REPLY_WAIT);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind(R"({"code":200,"message":"detect done")", 0), 0u) << *result;
  EXPECT_NE(result->find(R"("task_id":"B"})"), std::string::npos) << *result;
  // Neither starter hears more than its acknowledgement.
  EXPECT_FALSE(first->read_reply(500ms));
  // A shorter wait is enough, because the 500 ms spent on the first client has already given a
  // stray message time to arrive.
  EXPECT_FALSE(second->read_reply(100ms));
}

TEST_F(TcpServer, OwnerGoneBeforeItsDeadlineLeavesTheResultOnTheConsole) {
  {
    // The inner scope matters: its end destroys the client and drops the connection well before
    // the 1.5 s deadline.
    auto owner = svc_->connect();
    ASSERT_TRUE(owner->request(count_start("left", 1.5), 10s));
  }  // disconnected
  // The expected text breaks off before the number, since the count depends on what passed in
  // those 1.5 s; the task id after it is matched separately.
  EXPECT_TRUE(svc_->wait_stdout(
      "[HTTP] scanTime到时自动停止, 无连接可推送, 结果: {\"code\":200,\"message\":\"count done\",\"count\":"));
  EXPECT_TRUE(svc_->wait_stdout(R"(,"task_id":"left"})"));
  auto next = svc_->connect();
  EXPECT_EQ(next->request(COUNT_STOP, 10s), IDLE_COUNT);
}

TEST_F(TcpServer, StopWhileIdleNamesTheCountOnlyForCount) {
  auto client = svc_->connect();
  EXPECT_EQ(client->request(COUNT_STOP, 10s), IDLE_COUNT);
  EXPECT_EQ(client->request(CHECK_STOP, 10s), IDLE_CHECK);
}

TEST_F(TcpServer, ConfigWithTheFileMissingKeepsServingOnTheOldConfiguration) {
  auto client = svc_->connect();
  ASSERT_TRUE(client->request(count_start("kept"), 10s));
  // Removed while a scan is running, so the failed reload is tested against both the old
  // configuration and the active scan.
  std::remove(svc_->dir().file("config/config").c_str());
  EXPECT_EQ(client->request(R"({"function":"config"})", 10s),
            R"({"code":400,"message":"config reload failed"})");
  EXPECT_TRUE(svc_->wait_stderr("[WARN] 未找到配置文件: ./config/config\n"));
  // The scan went on; the service still runs and answers.
  const std::optional<std::string> result = client->request(COUNT_STOP, REPLY_WAIT);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << *result;
  EXPECT_TRUE(svc_->process().running());
  EXPECT_EQ(svc_->stop(), 0);
  // Searched only after stop(), when the process can print nothing more, so the absence of the
  // success line is final.
  EXPECT_EQ(svc_->out().find("[TCP] 配置已重载"), std::string::npos);
}

TEST_F(TcpServer, OverlongMessageClosesOnlyThatConnection) {
  auto scanner = svc_->connect();
  ASSERT_TRUE(scanner->request(count_start("bystander"), 10s));
  auto flood = svc_->connect();
  const std::string block(1 << 16, 'x');
  // 64 blocks of 65,536 bytes make 4,194,304 without a single '>'. The limit is exceeded only by
  // the next byte, the "y" below.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(flood->send_raw(block));  // exactly 4 MiB: still open
  EXPECT_FALSE(flood->wait_closed(500ms));
  flood->send_raw("y");
  EXPECT_TRUE(flood->wait_closed(10s));
  EXPECT_TRUE(svc_->wait_stdout("[TCP] 客户端消息超过4MiB仍无'>'结尾，断开连接\n"));
  // The other client's scan was running throughout the flood and must still finish under its own
  // task id.
  const std::optional<std::string> result = scanner->request(COUNT_STOP, REPLY_WAIT);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find(R"("task_id":"bystander"})"), std::string::npos) << *result;
}

TEST_F(TcpServer, AClientThatVanishesMidReplyCostsNothing) {
  for (int i = 0; i < 3; ++i) {
    auto starter = svc_->connect();
    ASSERT_TRUE(starter->request(count_start("vanish" + std::to_string(i)), 10s));
    auto quitter = svc_->connect();
    // send_message does not wait for the answer as request would, which leaves room to reset the
    // connection first.
    ASSERT_TRUE(quitter->send_message(COUNT_STOP));
    quitter->close(true);  // reset before the result is written
    // Proves the count finished although its reader was gone, and makes sure the next round starts
    // on an idle service.
    EXPECT_TRUE(svc_->wait_stdout("[TCP] count结束: task_id=vanish" + std::to_string(i)));
  }
  auto after = svc_->connect();
  for (int i = 0; i < 20; ++i) after->send_message(CHECK_STOP);
  after->close(true);  // twenty replies nobody reads
  auto next = svc_->connect();
  EXPECT_EQ(next->request(COUNT_STOP, 10s), IDLE_COUNT);
  EXPECT_TRUE(svc_->process().running());
  EXPECT_EQ(svc_->stop(), 0);
}

// The listening socket's queue as the system reports it (ss: Send-Q of a listener is its backlog).
TEST(ServerListenBacklog, TheQueueOfNewConnectionsIsTheConfiguredOne) {
#if defined(_WIN32)
  GTEST_SKIP() << "the listen queue is read from Linux's /proc/net/tcp";
#endif
  struct Case {
    const char* mode;
    const char* server_config;
    int expected;
  };
  for (const Case& c : {Case{"tcp", "", 5}, Case{"http", "\"listen_backlog\": 64", 64}}) {
    ServiceSetup setup;
    setup.mode = c.mode;
    servers_e2e::ServiceExtras extras;
    extras.server_config = c.server_config;
    Service svc(setup, {}, extras);
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    testsupport::ProcessOptions o;
    // The options ask for listening TCP sockets, numeric and without a header, and the filter
    // keeps only this service's port. It is a single argument because ss takes its filter as one
    // expression.
    o.argv = {"ss", "-ltnH", "sport = :" + std::to_string(svc.port())};
    const testsupport::RunResult r = testsupport::run_process(o, 10s);
    // "LISTEN 0 64 0.0.0.0:port 0.0.0.0:*"
    std::istringstream fields(r.out);
    std::string state;
    // If ss prints nothing, the extractions fail and both numbers stay at -1, which matches no
    // expected backlog.
    int queued = -1;
    int backlog = -1;
    fields >> state >> queued >> backlog;
    EXPECT_EQ(state, "LISTEN") << c.mode << ": " << r.out << r.err;
    EXPECT_EQ(backlog, c.expected) << c.mode << ": " << r.out;
  }
}

}  // namespace
