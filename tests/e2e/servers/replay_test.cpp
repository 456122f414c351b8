// Record, replay and re-analyse end to end: the service keeps the raw link bytes of a count and a check
// (log.record_raw), pavo2-analyze reruns the pipeline on them, and pavo2-sim --replay serves them to
// the service again.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Clock;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;
using testsupport::read_file;

namespace fs = std::filesystem;

constexpr auto REPLY_WAIT = 30s;
// The load (800 mm) passes the plane in 0.8 s at 100 cm/s, from 2.5 s after the stream starts, and
// again every 3 s; 250 lines a second of 900 samples keep the lines 4 mm apart.
const std::vector<std::string> FAST_LOAD = {"--speed", "100",    "--lead-in", "2500",         "--repeat",
                                            "3000",    "--rate", "250",       "--angle-step", "20"};
const std::string FAST_AXIS = R"("scan": {"z_speed": 100})";
const std::string BOX = "400,300,250,6";
const std::string POLYGON = R"("polygon": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]])";
const std::string NARROW_POLYGON = R"("polygon": [[-140, 0], [-140, 1650], [700, 1650], [700, 0]])";

std::string count_start(const std::string& task_id) {
  return R"({"function":"count","scan":"start","task_id":")" + task_id +
         R"(","l":400,"w":300,"h":250,"maxPerLayer":6})";
}
std::string check_start(const std::string& task_id) {
  return R"({"function":"check","scan":"start","task_id":")" + task_id + R"("})";
}

// The one task folder data/<day>/<time>_<task id> under `root`, or "" when there is none.
std::string task_folder(const std::string& root, const std::string& task_id) {
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(root + "/data", ec)) {
    for (const auto& task : fs::directory_iterator(day.path(), ec)) {
      const std::string name = task.path().filename().string();
      if (name.size() > task_id.size() &&
          name.compare(name.size() - task_id.size() - 1, std::string::npos, "_" + task_id) == 0) {
        return task.path().string();
      }
    }
  }
  return "";
}

testsupport::RunResult analyze(const std::vector<std::string>& args, const std::string& cwd = "") {
  testsupport::ProcessOptions o;
  o.argv = {PAVO2_ANALYZE_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  return testsupport::run_process(o, 60s);
}

// Starts a request at `start` after the stream came on, stops it at `stop`, and returns the result. A
// start that could only be sent late (a slow build still finishing the request before) keeps the
// window's length.
std::string scan_window(Service& svc, const std::string& start_msg, const std::string& stop_msg,
                        std::chrono::milliseconds start, std::chrono::milliseconds stop) {
  auto client = svc.connect();
  servers_e2e::sleep_until(svc.stream_on() + start);
  EXPECT_TRUE(client->request(start_msg, 10s));
  servers_e2e::sleep_until(std::max(svc.stream_on() + stop, Clock::now() + (stop - start)));
  return client->request(stop_msg, REPLY_WAIT).value_or("");
}

// The start of the next window around a pass of FAST_LOAD (the load passes 2.5 s after the stream
// started and every 3 s after that; a window opens 0.3 s before it), at least 100 ms from now.
std::chrono::milliseconds next_pass(Service& svc) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - svc.stream_on());
  std::chrono::milliseconds start = 2200ms;
  while (start < since + 100ms) start += 3000ms;
  return start;
}

const char* const COUNT_FILES[] = {"count_data.pcd", "count_points.jpg", "count_layer.jpg",
                                   "lidar_raw.p2rec"};
const char* const CHECK_FILES[] = {
    "lidar_data.pcd",        "lidar_data_shifted.pcd", "lidar_slice_start.pcd",    "lidar_slice_end.pcd",
    "lidar_slice_start.jpg", "lidar_slice_end.jpg",    "lidar_slice_combined.jpg", "lidar_raw.p2rec"};

void expect_same_files(const std::string& a, const std::string& b, const char* const* names, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(testsupport::file_exists(a + "/" + names[i])) << a;
    ASSERT_TRUE(testsupport::file_exists(b + "/" + names[i])) << b;
    EXPECT_TRUE(read_file(a + "/" + names[i]) == read_file(b + "/" + names[i]));
  }
}

// A second service counting against the emulator replaying `recording` gets `live_reply`: the replay
// starts 3 s after the data-enable write, inside the count's window.
void expect_replay_gives(const std::string& recording, const std::string& live_reply) {
  Service svc(ServiceSetup{"tcp", {"--replay", recording, "--replay-delay", "3"}, FAST_AXIS, true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  servers_e2e::sleep_until(svc.stream_on() + 2200ms);
  ASSERT_TRUE(client->request(count_start("rec"), 10s));
  ASSERT_TRUE(svc.sim().wait_for_output("[sim] replay end", 20s)) << svc.sim().output();
  // The last bytes are on their way: a line's worth of time for the collector to take them.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client->request(R"({"function":"count","scan":"stop"})", REPLY_WAIT).value_or(""), live_reply);
}

// Ten analyses of one recording write the same bytes (log.txt names its own folder).
void expect_deterministic(const std::string& recording, const testsupport::TempDir& out) {
  std::string first_reply;
  for (int i = 0; i < 10; ++i) {
    const std::string dir = out.file("run" + std::to_string(i));
    const testsupport::RunResult r =
        analyze({"count", "--box", BOX, recording, "--task-id", "rec", "--out", dir});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (i == 0) {
      first_reply = r.out;
      continue;
    }
    EXPECT_EQ(r.out, first_reply);
    expect_same_files(out.file("run0"), dir, COUNT_FILES, std::size(COUNT_FILES));
    std::string log = read_file(dir + "/log.txt");
    for (std::size_t p = log.find(dir); p != std::string::npos; p = log.find(dir))
      log.replace(p, dir.size(), "DIR");
    std::string log0 = read_file(out.file("run0") + "/log.txt");
    const std::string dir0 = out.file("run0");
    for (std::size_t p = log0.find(dir0); p != std::string::npos; p = log0.find(dir0))
      log0.replace(p, dir0.size(), "DIR");
    EXPECT_EQ(log, log0);
  }
}

// A recording cut short, or with a damaged head or record, gets a clear error, exit code 1 and no
// folder, from the analysis and from the emulator alike.
void expect_broken_recordings_refused(const std::string& good, const testsupport::TempDir& out) {
  struct Broken {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::string bad_magic = good;
  bad_magic[1] = 'X';
  // The first record follows the 26 fixed bytes and the sections (their count at byte 24; each a tag,
  // a 4-byte length and its text); its head is the time (8 bytes), then the byte count (4).
  std::size_t pos = 26;
  const int sections = static_cast<unsigned char>(good[24]) << 8 | static_cast<unsigned char>(good[25]);
  for (int i = 0; i < sections; ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(good.data() + pos + 2);
    pos += 6 + (std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3]);
  }
  std::string bad_length = good;
  bad_length.replace(pos + 8, 4, "\xFF\xFF\xFF\xFF");
  const std::string bad_length_error =
      "corrupt recording: record of 4294967295 bytes at byte " + std::to_string(pos);
  const Broken cases[] = {
      {"cut inside a record", good.substr(0, good.size() - 7), "truncated recording: record at byte"},
      {"cut inside the header", good.substr(0, 20), "truncated recording: header"},
      {"not a recording", bad_magic, "not a recording"},
      {"record longer than a receive unit", bad_length, bad_length_error.c_str()},
  };
  for (const Broken& b : cases) {
    SCOPED_TRACE(b.name);
    out.write("broken.p2rec", b.bytes);
    const std::string dir = out.file(std::string("broken_") + std::to_string(&b - cases));
    const testsupport::RunResult r = analyze({"count", "--box", BOX, out.file("broken.p2rec"), "--out", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("[错误] 无法使用输入: ") + out.file("broken.p2rec") + ": " + b.error),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir));
    testsupport::ProcessOptions o;
    o.argv = {PAVO2_SIM_BIN, "--replay", out.file("broken.p2rec")};
    const testsupport::RunResult sim = testsupport::run_process(o, 20s);
    EXPECT_EQ(sim.exit_code, 1);
    EXPECT_NE(sim.err.find(b.error), std::string::npos) << sim.err;
  }
}

// A live count and check with recording on, each analysed again from its task folder with the
// recorded settings: the same reply and byte-identical clouds and pictures. Then the polygon is
// narrowed: the recording analysed with it gives the count a fresh live scan with it gives.
TEST(Replay, AnalysisOfARecordingGivesTheLiveReplyAndFiles) {
  ServiceSetup setup{"tcp", FAST_LOAD, FAST_AXIS, true};
  setup.record_raw = true;
  Service svc(setup);
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();

  const std::string count_reply =
      scan_window(svc, count_start("rec"), R"({"function":"count","scan":"stop"})", 2200ms, 3600ms);
  ASSERT_NE(count_reply.find("\"code\":200"), std::string::npos) << count_reply;
  ASSERT_FALSE(svc.wait_line("[count] 输出目录: ").empty());
  const std::string check_reply =
      scan_window(svc, check_start("chk"), R"({"function":"check","scan":"stop"})", 3800ms, 4600ms);
  ASSERT_NE(check_reply.find("\"code\":200"), std::string::npos) << check_reply;

  const std::string count_dir = task_folder(svc.dir().path(), "rec");
  const std::string check_dir = task_folder(svc.dir().path(), "chk");
  ASSERT_FALSE(count_dir.empty());
  ASSERT_FALSE(check_dir.empty());

  testsupport::TempDir out;
  const testsupport::RunResult c =
      analyze({"count", "--box", BOX, count_dir, "--task-id", "rec", "--out", out.file("count")});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(c.out, count_reply + "\n") << c.err;
  expect_same_files(count_dir, out.file("count"), COUNT_FILES, std::size(COUNT_FILES));

  const testsupport::RunResult k =
      analyze({"check", check_dir, "--task-id", "chk", "--out", out.file("check")});
  ASSERT_EQ(k.exit_code, 0) << k.err;
  EXPECT_EQ(k.out, check_reply + "\n") << k.err;
  expect_same_files(check_dir, out.file("check"), CHECK_FILES, std::size(CHECK_FILES));

  // A folder without a recording is analysed from its cloud, which the analysis says is rounded.
  out.write("cloud_only/lidar_data.pcd", read_file(check_dir + "/lidar_data.pcd"));
  const testsupport::RunResult pcd =
      analyze({"check", out.file("cloud_only"), "--out", out.file("from_pcd")});
  ASSERT_EQ(pcd.exit_code, 0) << pcd.err;
  EXPECT_NE(pcd.err.find("坐标已四舍五入到 0.1 mm"), std::string::npos) << pcd.err;
  EXPECT_EQ(pcd.out.rfind(R"({"code":200,"message":"detect done","start":{"fill_pct":)", 0), 0u) << pcd.out;
  EXPECT_EQ(read_file(out.file("from_pcd") + "/lidar_data.pcd"), read_file(check_dir + "/lidar_data.pcd"));

  // Offline tuning: the narrowed polygon on the recording, and a fresh pass of the load with it.
  out.write("narrow.json", "{\"filter\": {" + NARROW_POLYGON + "}}");
  const testsupport::RunResult tuned =
      analyze({"count", "--box", BOX, count_dir, "--task-id", "tuned", "--config", out.file("narrow.json"),
               "--out", out.file("tuned")});
  ASSERT_EQ(tuned.exit_code, 0) << tuned.err;
  EXPECT_NE(tuned.err.find("[分析] 配置不同于记录: filter.polygon = "), std::string::npos) << tuned.err;

  std::string conf = svc.config_text();
  const std::size_t p = conf.find(POLYGON);
  ASSERT_NE(p, std::string::npos);
  conf.replace(p, POLYGON.size(), NARROW_POLYGON);
  svc.dir().write("config/config", conf);
  auto admin = svc.connect();
  ASSERT_TRUE(admin->request(R"({"function":"config"})", 10s));
  const std::chrono::milliseconds pass = next_pass(svc);
  const std::string live_tuned =
      scan_window(svc, count_start("tuned"), R"({"function":"count","scan":"stop"})", pass, pass + 1400ms);
  EXPECT_EQ(tuned.out, live_tuned + "\n");
  const std::string recording = count_dir + "/lidar_raw.p2rec";
  expect_replay_gives(recording, count_reply);
  expect_deterministic(recording, out);
  expect_broken_recordings_refused(read_file(recording), out);

  EXPECT_LT(servers_e2e::reply_number(tuned.out, "count").value_or(99),
            servers_e2e::reply_number(count_reply, "count").value_or(0))
      << "the narrowed polygon leaves boxes out";
}

}  // namespace

namespace {

// A live result that was not whole (cut at scan.max_points, or measured across a stall of the stream)
// is not whole when its recording is analysed either: the recording carries what made it so, and the
// analysis answers the live code and message.
TEST(Replay, AnIncompleteLiveResultIsIncompleteInItsAnalysisToo) {
  struct Case {
    const char* name;
    std::vector<std::string> sim_args;
    std::string scan_config;
    const char* code;
  };
  std::vector<std::string> stalled = FAST_LOAD;
  stalled.insert(stalled.end(), {"--pause-after", "700", "--pause-ms", "800"});  // 2.8 s after the stream
  const Case cases[] = {
      {"cut at the bound", FAST_LOAD, R"("scan": {"z_speed": 100, "max_points": 20000})",
       R"({"code":413,"message":"scan cut at scan.max_points, result measured on the points kept","count":)"},
      {"across a stall", stalled, R"("scan": {"z_speed": 100, "max_line_gap_ms": 200})",
       R"({"code":503,"message":"lidar stream interrupted during the scan, result incomplete","count":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSetup setup{"tcp", c.sim_args, c.scan_config, true};
    setup.record_raw = true;
    Service svc(setup);
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    const std::string live =
        scan_window(svc, count_start("part"), R"({"function":"count","scan":"stop"})", 2200ms, 4200ms);
    EXPECT_EQ(live.rfind(c.code, 0), 0u) << live;
    ASSERT_FALSE(svc.wait_line("[count] 输出目录: ").empty());
    testsupport::TempDir out;
    const testsupport::RunResult r = analyze({"count", "--box", BOX, task_folder(svc.dir().path(), "part"),
                                              "--task-id", "part", "--out", out.file("again")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, live + "\n") << r.err;
    EXPECT_NE(r.err.find("[分析] 记录的现场结果: "), std::string::npos) << r.err;
  }
}

}  // namespace
