// The evidence a request leaves, when the disk does not cooperate: a full file system, a read-only
// data folder, a plain file where today's day folder belongs, a task id too long for a folder name,
// control characters in a task id, and a stop signal twice while a count's files are being written.
// Every row asserts the reply, the console lines and what is on disk: no final name holds a file cut
// short (a PCD's data lines match its POINTS header, a JPEG ends with its end marker). Also the
// configuration diagnostics, with the service in an empty network namespace.
//
// The file-system rows mount a small tmpfs on data/ inside a private mount namespace (unshare -m), so
// nothing outside the test sees it; the test reads the files through /proc/<pid>/root while the
// service runs. Where mounting is not allowed those rows are skipped with a message.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;
using testsupport::CommandClient;

const std::string BOX = R"(,"l":400,"w":300,"h":250,"maxPerLayer":6)";

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

bool can_mount_private_tmpfs() {
  static const bool allowed = [] {
    testsupport::TempDir dir;
    testsupport::ProcessOptions o;
    o.argv = {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"", dir.path()};
    const testsupport::RunResult r = testsupport::run_process(o, 10s);
    return r.exit_code && *r.exit_code == 0;
  }();
  return allowed;
}

// The service with a tmpfs of `options` mounted on data/ in its own mount namespace.
std::vector<std::string> with_data_mount(const std::string& options) {
  return {"unshare", "-m", "sh", "-c",
          "mkdir -p data && mount -t tmpfs -o " + options + " tmpfs data && exec \"$0\""};
}

// The data folder as the service sees it (inside its mount namespace).
std::string data_seen_by(Service& svc) {
  return "/proc/" + std::to_string(svc.process().pid()) + "/root" + svc.dir().path() + "/data";
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a reader of the evidence would stumble over: a file cut short or a temporary left behind.
struct Evidence {
  std::vector<std::string> files;     // final names, relative to data/
  std::vector<std::string> problems;  // one line each
  std::vector<std::string> temporaries;
};

Evidence inspect(const std::string& data_dir) {
  Evidence e;
  std::error_code ec;
  if (!fs::exists(data_dir, ec)) return e;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = entry.path().lexically_relative(data_dir).string();
    const std::string name = entry.path().filename().string();
    if (name.front() == '.' && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
      e.temporaries.push_back(rel);
      continue;
    }
    e.files.push_back(rel);
    const std::string bytes = read_all(entry.path());
    const std::string ext = entry.path().extension().string();
    if (ext == ".pcd") {
      const std::size_t p = bytes.find("\nPOINTS ");
      const std::size_t d = bytes.find("DATA ascii\n");
      if (p == std::string::npos || d == std::string::npos) {
        e.problems.push_back(rel + ": no PCD header");
        continue;
      }
      const long points = std::strtol(bytes.c_str() + p + 8, nullptr, 10);
      const std::string body = bytes.substr(d + 11);
      const long lines = static_cast<long>(std::count(body.begin(), body.end(), '\n'));
      if (lines != points || (!body.empty() && body.back() != '\n')) {
        e.problems.push_back(rel + ": POINTS " + std::to_string(points) + " but " + std::to_string(lines) +
                             " lines");
      }
    } else if (ext == ".jpg") {
      if (bytes.size() < 4 || bytes.substr(0, 2) != "\xFF\xD8" ||
          bytes.substr(bytes.size() - 2) != "\xFF\xD9") {
        e.problems.push_back(rel + ": JPEG without its end marker (" + std::to_string(bytes.size()) +
                             " bytes)");
      }
    } else if (name == "log.txt") {
      if (bytes.empty() || bytes.back() != '\n') e.problems.push_back(rel + ": log.txt cut short");
    }
  }
  return e;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "\n";
  return s;
}

// A scan of `function` with `task_id`, stopped after `collect`; the stop's reply.
std::string scan(CommandClient& client, const std::string& function, const std::string& task_id,
                 std::chrono::milliseconds collect) {
  const std::string start = R"({"function":")" + function + R"(","scan":"start","task_id":")" + task_id +
                            "\"" + (function == "count" ? BOX : "") + "}";
  const std::optional<std::string> ack = client.request(start, 10s);
  EXPECT_TRUE(ack && ack->rfind(R"({"code":200,"message":"scan start")", 0) == 0) << ack.value_or("(none)");
  std::this_thread::sleep_for(collect);  // the emulator streams meanwhile
  return client.request(R"({"function":")" + function + R"(","scan":"stop"})", 30s).value_or("(no reply)");
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// ---- The task folder cannot be made: both commands answer 500, measured fields kept, nothing saved.

struct FolderRow {
  const char* name;
  bool needs_mount;
  std::string mount_options;  // a tmpfs on data/ when needs_mount
  bool day_folder_is_a_file;
  std::string task_id;
  std::string reason;  // how the level that failed is reported, after its path
};

std::ostream& operator<<(std::ostream& os, const FolderRow& r) {
  return os << r.name;
}

class TaskFolderFaults : public testing::TestWithParam<FolderRow> {};

TEST_P(TaskFolderFaults, CountAndCheckAnswer500WithTheirResultsAndSaveNothing) {
  const FolderRow& row = GetParam();
  if (row.needs_mount && !can_mount_private_tmpfs()) {
    GTEST_SKIP() << "mounting a tmpfs in a private mount namespace (unshare -m) is not allowed here";
  }
  Service svc(ServiceSetup{"tcp", {}, "", true}, {},
              servers_e2e::ServiceExtras{
                  "", row.needs_mount ? with_data_mount(row.mount_options) : std::vector<std::string>{}});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const std::string day = today();
  if (row.day_folder_is_a_file) svc.dir().write("data/" + day, "not a folder\n");

  auto client = svc.connect();
  const std::string count = scan(*client, "count", row.task_id, 1200ms);
  EXPECT_TRUE(starts_with(count, R"({"code":500,"message":"result files not saved: task folder data/)" + day))
      << count;
  EXPECT_NE(count.find(row.reason + R"(","count":)"), std::string::npos) << count;
  EXPECT_NE(count.find(R"(,"task_id":")" + row.task_id + "\"}"), std::string::npos) << count;
  EXPECT_TRUE(svc.wait_stderr("[错误] 无法创建任务目录, 计数结果文件未保存: data/" + day)) << svc.err();

  const std::string check = scan(*client, "check", row.task_id, 1200ms);
  EXPECT_TRUE(starts_with(check, R"({"code":500,"message":"result files not saved: task folder data/)" + day))
      << check;
  EXPECT_NE(check.find(row.reason), std::string::npos) << check;
  EXPECT_NE(check.find(R"(,"start":{"fill_pct":)"), std::string::npos) << check;  // measured all the same
  EXPECT_TRUE(svc.wait_stderr("[错误] 无法创建任务目录, 检测结果文件未保存: data/" + day)) << svc.err();

  // Nothing claims to be saved, and nothing is.
  EXPECT_EQ(svc.out().find("已保存"), std::string::npos) << svc.out();
  const Evidence e = inspect(row.needs_mount ? data_seen_by(svc) : svc.dir().file("data"));
  EXPECT_EQ(joined(e.files), row.day_folder_is_a_file ? day + "\n" : "");
  EXPECT_EQ(joined(e.temporaries), "");
  EXPECT_EQ(svc.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TaskFolderFaults,
    testing::Values(FolderRow{"data_read_only", true, "ro", false, "ro", ": Read-only file system"},
                    FolderRow{"plain_file_as_day_folder", false, "", true, "pf", ": Not a directory"},
                    FolderRow{"task_id_of_250_bytes", false, "", false, std::string(250, 'T'),
                              ": File name too long"}),
    [](const testing::TestParamInfo<FolderRow>& info) { return std::string(info.param.name); });

// ---- A full file system: what fits is whole, what does not is named on stderr and never appears.

TEST(DiskFull, FilesThatDoNotFitAreReportedAndNoFinalNameIsCutShort) {
  if (!can_mount_private_tmpfs()) {
    GTEST_SKIP() << "mounting a tmpfs in a private mount namespace (unshare -m) is not allowed here";
  }
  Service svc(ServiceSetup{"tcp", {}, "", true}, {},
              servers_e2e::ServiceExtras{"", with_data_mount("size=512k")});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();

  // The count answers before its files exist; the writer reports what failed.
  const std::string count = scan(*client, "count", "full", 2500ms);
  EXPECT_TRUE(starts_with(count, R"({"code":200,"message":"count done","count":)")) << count;
  EXPECT_TRUE(svc.wait_stderr("[错误] 计数结果文件未全部保存: data/" + today())) << svc.err();
  EXPECT_NE(svc.err().find("/count_data.pcd: No space left on device\n"), std::string::npos) << svc.err();
  EXPECT_EQ(svc.out().find("[count] 点云已保存"), std::string::npos) << svc.out();

  // The check writes first, so its reply says which files are missing and keeps its measurement.
  const std::string check = scan(*client, "check", "full", 2500ms);
  EXPECT_TRUE(starts_with(check, R"({"code":500,"message":"result files not saved: data/)")) << check;
  EXPECT_NE(check.find("/lidar_data.pcd: No space left on device"), std::string::npos) << check;
  EXPECT_NE(check.find(R"(,"start":{"fill_pct":)"), std::string::npos) << check;
  EXPECT_NE(svc.err().find("[错误] 文件写入失败: data/"), std::string::npos) << svc.err();
  EXPECT_EQ(svc.out().find("[文件] 原始点云已保存"), std::string::npos) << svc.out();

  const Evidence e = inspect(data_seen_by(svc));
  EXPECT_EQ(joined(e.problems), "");
  EXPECT_EQ(joined(e.temporaries), "");  // a failed file leaves no temporary taking up the space
  for (const std::string& f : e.files) {
    EXPECT_EQ(f.find("count_data.pcd"), std::string::npos) << f;
    EXPECT_EQ(f.find("lidar_data.pcd"), std::string::npos) << f;
    // A log.txt that fitted lists only what is there, and names what is not with its reason.
    if (f.size() < 8 || f.substr(f.size() - 8) != "/log.txt") continue;
    const std::string log = read_all(data_seen_by(svc) + "/" + f);
    if (log.find("[count] 输出文件:") != std::string::npos) {
      EXPECT_NE(log.find("/count_data.pcd (未保存: No space left on device)\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("/count_data.pcd\n"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("/lidar_data.pcd: No space left on device\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("[文件] 原始点云已保存"), std::string::npos) << log;
    }
  }
  EXPECT_EQ(svc.stop(), 0);
}

// ---- The same task id again within one second: a folder of its own, named in the reply.

TEST(RepeatedTaskId, EveryRequestKeepsItsOwnFolderAndTheReplyNamesARenamedOne) {
  Service svc(ServiceSetup{"tcp", {}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  // Quick checks with one id until two of them share a second (a handful at most).
  std::string renamed_reply;
  int requests = 0;
  for (; requests < 20 && renamed_reply.empty(); ++requests) {
    const std::string reply = scan(*client, "check", "dup", 60ms);
    EXPECT_TRUE(starts_with(reply, R"({"code":200,"message":"detect done")")) << reply;
    if (reply.find(R"("task_dir":)") != std::string::npos) renamed_reply = reply;
  }
  ASSERT_FALSE(renamed_reply.empty()) << svc.out();
  const std::string key = R"("task_dir":")";
  const std::size_t p = renamed_reply.find(key) + key.size();
  const std::string folder = renamed_reply.substr(p, renamed_reply.find('"', p) - p);
  EXPECT_TRUE(starts_with(folder, "data/" + today() + "/")) << folder;
  EXPECT_EQ(folder.substr(folder.size() - 6), "_dup_2") << folder;
  EXPECT_NE(svc.out().find("[WARN] 任务目录已存在: " + folder.substr(0, folder.size() - 2) +
                           ", 本次结果写入 " + folder + "\n"),
            std::string::npos)
      << svc.out();
  // One folder a request, each with its own whole files: nothing was written over.
  std::vector<std::string> logs;
  const Evidence e = inspect(svc.dir().file("data"));
  EXPECT_EQ(joined(e.problems), "");
  for (const std::string& f : e.files) {
    if (f.size() > 8 && f.substr(f.size() - 8) == "/log.txt") logs.push_back(f);
  }
  EXPECT_EQ(logs.size(), static_cast<std::size_t>(requests)) << joined(e.files);
  EXPECT_EQ(svc.stop(), 0);
}

// ---- Control characters in a task id: harmless on the console, in log.txt and in the folder name.

TEST(TaskIdText, ControlCharactersAreEscapedOnTheConsoleAndInTheLogAndReplacedInTheFolderName) {
  Service svc(ServiceSetup{"tcp", {}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  const std::string id = "A\x1b[2J\nB";
  const std::string count = scan(*client, "count", id, 1200ms);
  EXPECT_TRUE(starts_with(count, R"({"code":200,"message":"count done","count":)")) << count;
  EXPECT_NE(count.find(R"(,"task_id":"A\u001b[2J\nB"})"), std::string::npos) << count;  // JSON-escaped echo
  ASSERT_TRUE(svc.wait_stdout("[count] 输出目录: data/")) << svc.out();
  EXPECT_NE(svc.out().find("[TCP] 扫描开始: function=count, task_id=A\\x1b[2J\\x0aB, 等待stop\n"),
            std::string::npos)
      << svc.out();
  EXPECT_NE(svc.out().find("[TCP] count结束: task_id=A\\x1b[2J\\x0aB, "), std::string::npos) << svc.out();
  EXPECT_EQ(svc.out().find('\x1b'), std::string::npos);
  EXPECT_EQ(svc.err().find('\x1b'), std::string::npos);

  const Evidence e = inspect(svc.dir().file("data"));
  EXPECT_EQ(joined(e.problems), "");
  std::string log;
  for (const std::string& f : e.files) {
    if (f.size() > 8 && f.substr(f.size() - 8) == "/log.txt") log = f;
  }
  ASSERT_FALSE(log.empty()) << joined(e.files);
  EXPECT_NE(log.find("_A_[2J_B/log.txt"), std::string::npos) << log;  // the folder name
  EXPECT_NE(read_all(svc.dir().file("data/" + log)).find("[count] task_id: A\\x1b[2J\\x0aB\n"),
            std::string::npos);
  EXPECT_EQ(svc.stop(), 0);
}

// ---- A stop signal, and another 150 ms later, while a large count's files are being written.

TEST(StopSignals, TwiceWhileWritingLeaveOnlyWholeFilesAndSayWhatHappened) {
  // Ten times the usual line rate, so the cloud is large enough that writing it takes a while.
  // A forced exit leaves the writer's threads running, by design: ThreadSanitizer would report them as
  // leaked and put its own exit code in place of the signal's, so its leak report is off here.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  servers_e2e::ServiceExtras extras;
  extras.launcher = {
      "env", std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + ":" : "") + "report_thread_leaks=0"};
  Service svc(ServiceSetup{"tcp", {"--rate", "500"}, "", true}, {}, extras);
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  ASSERT_TRUE(client->request(R"({"function":"count","scan":"start","task_id":"sig")" + BOX + "}", 10s));
  servers_e2e::sleep_until(svc.stream_on() + 5000ms);
  const std::optional<std::string> count = client->request(R"({"function":"count","scan":"stop"})", 30s);
  ASSERT_TRUE(count);
  EXPECT_TRUE(starts_with(*count, R"({"code":200,"message":"count done","count":)")) << *count;
  // The writer has just started on a cloud of about a million points.
  svc.process().send_signal(SIGTERM);
  std::this_thread::sleep_for(150ms);
  svc.process().send_signal(SIGTERM);
  const std::optional<int> rc = svc.process().wait_exit(20s);
  ASSERT_TRUE(rc);

  const Evidence e = inspect(svc.dir().file("data"));
  EXPECT_EQ(joined(e.problems), "");
  const bool forced = *rc == 128 + SIGTERM;
  std::printf("[signals] exit %d, files: %zu, temporaries: %zu\n", *rc, e.files.size(), e.temporaries.size());
  if (forced) {
    // Ended at once by the second signal: the console says so. Where the writer was still busy, what it
    // had not finished has no final name (checked above: every final name holds a whole file). The
    // second signal may also come after the orderly stop had finished its work (a slow exit under a
    // sanitizer): the same answer.
    EXPECT_NE(
        svc.err().find("[关闭] 再次收到停止信号, 立即退出: 未写完的结果文件已放弃, 不会以正式文件名保存\n"),
        std::string::npos)
        << svc.err();
  } else {
    // The files were done before the second signal: an orderly end with every file in place.
    EXPECT_EQ(*rc, 0) << svc.err();
    EXPECT_NE(svc.out().find("[完成] 程序运行结束。"), std::string::npos);
    EXPECT_EQ(joined(e.temporaries), "");
  }
  // Every "saved" line names a file that is there (and whole, above). A file may be there without its
  // line when the process ended between the rename and the line.
  for (const std::string f : {"count_data.pcd", "count_points.jpg"}) {
    const bool said = svc.out().find(std::string("/") + f + " (") != std::string::npos;
    bool there = false;
    for (const std::string& name : e.files) there = there || name.find(f) != std::string::npos;
    EXPECT_TRUE(!said || there) << f << "\n" << svc.out();
  }
}

// ---- The automatic check: a check whose files cannot be written ends the process with exit code 3.

struct ExeRow {
  const char* name;
  std::string mount_options;  // the tmpfs on data/
  std::string reason;         // on stderr
};

std::ostream& operator<<(std::ostream& os, const ExeRow& r) {
  return os << r.name;
}

class ExeEvidence : public testing::TestWithParam<ExeRow> {};

TEST_P(ExeEvidence, ACheckWhoseFilesAreMissingExitsWith3) {
  if (!can_mount_private_tmpfs()) {
    GTEST_SKIP() << "mounting a tmpfs in a private mount namespace (unshare -m) is not allowed here";
  }
  const ExeRow& row = GetParam();
  testsupport::SimProcess sim(PAVO2_SIM_BIN, {});
  ASSERT_TRUE(sim.ready());
  testsupport::TempDir dir;
  dir.write("config/config",
            "{\"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim.tcp_port()) +
                "}, \"scan\": {" + testsupport::with_scan_gap("\"collect_duration_s\": 1") +
                "},"
                " \"filter\": {\"polygon\": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]]}}\n");
  testsupport::ProcessOptions o;
  o.argv = with_data_mount(row.mount_options);
  o.argv.push_back(PAVO2_MEASURE_BIN);
  o.cwd = dir.path();
  const testsupport::RunResult r = testsupport::run_process(o, 30s);
  ASSERT_TRUE(r.exit_code) << r.out << r.err;
  EXPECT_EQ(*r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" 项), 退出码 3\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("[exe] 检测完成: start白色占比="), std::string::npos)
      << r.out;  // measured all the same
  EXPECT_EQ(r.out.find("[文件] 原始点云已保存"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[完成] 程序运行结束。\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExeEvidence,
    testing::Values(ExeRow{"data_read_only", "ro", "[错误] 无法创建任务目录, 检测结果文件未保存: data/"},
                    ExeRow{"data_full", "size=64k", "/lidar_data.pcd: No space left on device\n"}),
    [](const testing::TestParamInfo<ExeRow>& info) { return std::string(info.param.name); });

// ---- Configuration diagnostics: the start-up in an empty network namespace (the LiDAR is never reached).

struct ConfigRow {
  const char* name;
  std::string config;  // "<dir>", "<zero>" and "<17MiB>" make that instead of a file
  std::string speed;   // "<zero>": config/speed.txt as a link to /dev/zero; empty: none
  std::string out;     // lines expected on standard output (in this order, among others)
  std::string err;     // expected standard error, whole
};

std::ostream& operator<<(std::ostream& os, const ConfigRow& r) {
  return os << r.name;
}

class ConfigDiagnostics : public testing::TestWithParam<ConfigRow> {};

TEST_P(ConfigDiagnostics, SayWhatIsWrongWithTheFile) {
  if (!testsupport::can_isolate_network()) GTEST_SKIP() << "no network namespaces on this machine";
  const ConfigRow& row = GetParam();
  testsupport::TempDir dir;
  if (row.config == "<dir>") {
    fs::create_directories(dir.file("config/config"));
  } else if (row.config == "<zero>") {
    fs::create_directories(dir.file("config"));
    fs::create_symlink("/dev/zero", dir.file("config/config"));
  } else if (row.config == "<17MiB>") {
    dir.write("config/config", "{}" + std::string(17 * 1024 * 1024, ' '));
  } else {
    dir.write("config/config", row.config);
  }
  if (row.speed == "<zero>") fs::create_symlink("/dev/zero", dir.file("config/speed.txt"));

  testsupport::ProcessOptions o;
  o.argv = {PAVO2_MEASURE_BIN};
  o.cwd = dir.path();
  o.isolate_network = true;
  const testsupport::RunResult r = testsupport::run_process(o, 20s);
  ASSERT_TRUE(r.exit_code) << r.out << r.err;
  EXPECT_EQ(*r.exit_code, 255);
  EXPECT_EQ(r.err, row.err);
  std::size_t at = 0;
  for (const std::string& line : testsupport::split_lines(row.out)) {
    const std::size_t p = r.out.find(line + "\n", at);
    EXPECT_NE(p, std::string::npos) << line << "\n---\n" << r.out;
    if (p != std::string::npos) at = p + line.size();
  }
}

const std::string NO_CONFIG = "[WARN] 未找到配置文件: ./config/config\n";
const std::string NO_LIDAR = "[错误] 连接雷达失败！请检查IP和网络连接。\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigDiagnostics,
    testing::Values(
        ConfigRow{"empty_file", "", "", "[WARN] 配置文件为空: ./config/config (各项保持原值)\n", NO_LIDAR},
        ConfigRow{"only_comments", "// nothing\n  // else\n", "",
                  "[WARN] 配置文件为空: ./config/config (各项保持原值)\n", NO_LIDAR},
        ConfigRow{"not_an_object", "[{\"server\": {\"port\": 9700}}]\n", "",
                  "[WARN] 配置文件不是JSON对象: ./config/config (仍按字段读取)\n", NO_LIDAR},
        ConfigRow{"a_directory", "<dir>", "", "",
                  "[WARN] 配置文件是目录, 已拒绝: ./config/config\n" + NO_CONFIG},
        ConfigRow{"link_to_dev_zero", "<zero>", "", "",
                  "[WARN] 配置文件不是普通文件, 已拒绝: ./config/config\n" + NO_CONFIG},
        ConfigRow{"larger_than_16_MiB", "<17MiB>", "", "",
                  "[WARN] 配置文件超过 16 MiB, 已拒绝: ./config/config\n" + NO_CONFIG},
        ConfigRow{"values_out_of_range",
                  R"({"radar": {"port": 0, "hz": -1}, "scan": {"z_speed": -2}, "count": {"floor_height": -5},
                      "server": {"port": 70000}})",
                  "",
                  "[WARN] radar.port 超出范围 1-65535: 0, 实际使用 0\n"
                  "[WARN] server.port 超出范围 1-65535: 70000, 实际使用 4464\n"
                  "[WARN] count.floor_height 不应为负数: -5, 实际使用 -5\n"
                  "[WARN] radar.hz 不应为负数: -1, 实际使用 -1\n"
                  "[WARN] scan.z_speed 不应为负数: -2, 实际使用 -2\n"
                  "========== 配置已加载 ==========\n",
                  NO_LIDAR},
        ConfigRow{"speed_txt_linked_to_dev_zero", R"({"scan": {"z_speed_type": "configuration"}})", "<zero>",
                  "[WARN] speed.txt 不是普通文件, 已拒绝: ./config/speed.txt\n"
                  "[speed] 剖面无效，回退匀速 z_speed=20cm/s(0=时间)\n",
                  NO_LIDAR}),
    [](const testing::TestParamInfo<ConfigRow>& info) { return std::string(info.param.name); });

}  // namespace
