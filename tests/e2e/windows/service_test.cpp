// The Windows build as a Windows service under wine, driven from this side over real sockets (wine's
// sockets are the machine's): installed with its working folder (Chinese characters and a space in
// its path), started by the service manager, a count over TCP, stopped in order; started again in
// HTTP mode, a request over HTTP, stopped; without a configuration in the default folder (the
// ProgramData known folder) a failed start with its service-specific exit code; removed.
// Runs when $PAVO2_WINDOWS_BUILD names a Windows build (`make test-windows`); skips otherwise.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/net_client.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "wine_runner.h"

namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
namespace fs = std::filesystem;

using wine_e2e::eventually;
using wine_e2e::service_log;

class WindowsService : public testing::Test {
 protected:
  void SetUp() override {
    build_ = wine_e2e::windows_build();
    if (build_.empty())
      GTEST_SKIP() << "PAVO2_WINDOWS_BUILD names no Windows build (make test-windows runs this)";
    prefix_ = std::make_unique<wine_e2e::ServicePrefix>(build_);
    ASSERT_TRUE(prefix_->ready());
  }
  void TearDown() override { prefix_.reset(); }

  testsupport::RunResult wine(const std::vector<std::string>& argv) { return prefix_->wine(argv); }
  std::string state(std::string* text = nullptr) { return prefix_->state(text); }
  void write_config(const std::string& folder, const std::string& mode, std::uint16_t port) {
    tmp_.write(fs::relative(folder, tmp_.path()).string() + "/config/config",
               "{\n  \"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim_.tcp_port()) +
                   "},\n  \"server\": {\"mode\": \"" + mode + "\", \"port\": " + std::to_string(port) +
                   "},\n  \"filter\": {\"polygon\": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]]},\n"
                   "  \"ui\": {\"port\": 0}\n}\n");
  }

  std::string build_;
  std::unique_ptr<wine_e2e::ServicePrefix> prefix_;
  testsupport::TempDir tmp_;
  testsupport::SimProcess sim_{PAVO2_SIM_BIN, {}};
};

TEST_F(WindowsService, InstalledStartedDrivenFromLinuxStoppedInOrderAndRemoved) {
  ASSERT_TRUE(sim_.ready());
  const std::string folder = tmp_.file("工作 目录");
  const std::uint16_t tcp_port = testsupport::pick_free_port();
  write_config(folder, "tcp", tcp_port);

  const testsupport::RunResult install =
      wine({build_ + "/app/pavo2-measure.exe", "--install-service", wine_e2e::windows_path(folder)});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_EQ(state(), "STOPPED");

  // TCP: started, a count, stopped in order with its files complete.
  ASSERT_EQ(wine({"sc", "start", "pavo2-measure"}).exit_code, 0);
  ASSERT_TRUE(
      eventually([&] { return service_log(folder).find("[TCP] 初始化完成") != std::string::npos; }, 60s))
      << service_log(folder);
  EXPECT_EQ(state(), "RUNNING");
  testsupport::CommandClient client(tcp_port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.request(R"({"function":"count","scan":"start","task_id":"svc","l":400,"w":300,"h":250,)"
                           R"("maxPerLayer":6,"scanTime":1})",
                           10s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"svc","scanTime":1})");
  const std::optional<std::string> done = client.read_reply(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << *done;
  client.close();
  ASSERT_EQ(wine({"sc", "stop", "pavo2-measure"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return state() == "STOPPED"; }, 60s));
  std::string log = service_log(folder);
  EXPECT_NE(log.find("[服务] 以 Windows 服务运行, 工作目录: " + wine_e2e::windows_path(folder)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[count] 输出目录: data/"), std::string::npos) << log;
  EXPECT_NE(log.find("\n[完成] 程序运行结束。\n[服务] 服务结束, 退出码 0\n"), std::string::npos) << log;
  std::string query;
  state(&query);
  EXPECT_NE(query.find("WIN32_EXIT_CODE    : 0"), std::string::npos) << query;
  bool files = false;
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(folder + "/data", ec)) {
    for (const auto& task : fs::directory_iterator(day.path(), ec)) {
      if (task.path().filename().string().find("_svc") == std::string::npos) continue;
      files =
          testsupport::file_exists(task.path().string() + "/count_data.pcd") &&
          read_file(task.path().string() + "/log.txt").find("[count] task_id: svc\n") != std::string::npos;
    }
  }
  EXPECT_TRUE(files) << "the count's files";

  // HTTP: the same service started again on the changed configuration.
  const std::uint16_t http_port = testsupport::pick_free_port();
  write_config(folder, "http", http_port);
  ASSERT_EQ(wine({"sc", "start", "pavo2-measure"}).exit_code, 0);
  ASSERT_TRUE(
      eventually([&] { return service_log(folder).find("[HTTP] 初始化完成") != std::string::npos; }, 60s))
      << service_log(folder);
  const std::optional<testsupport::HttpResponse> reply =
      testsupport::http_post(http_port, R"({"function":"check","scan":"stop"})", 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"code":200,"message":"scan not running"})");
  ASSERT_EQ(wine({"sc", "stop", "pavo2-measure"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return state() == "STOPPED"; }, 60s));
  log = service_log(folder);
  EXPECT_EQ(log.rfind("[完成] 程序运行结束。\n[服务] 服务结束, 退出码 0\n"),
            log.size() - std::string("[完成] 程序运行结束。\n[服务] 服务结束, 退出码 0\n").size())
      << log;

  // Removed: configuration and data stay.
  const testsupport::RunResult removed = wine({build_ + "/app/pavo2-measure.exe", "--remove-service"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(state(), "");
  EXPECT_TRUE(testsupport::file_exists(folder + "/config/config"));
}

// Installed without a folder, the service works in the shared program data folder (never in
// system32, where the service manager starts it); with no configuration there its start fails with
// the start-up failure's code, -1, as the service-specific exit code.
TEST_F(WindowsService, TheDefaultFolderIsProgramDataAndAFailedStartGivesItsCode) {
  const std::string program_data = prefix_->drive_c() + "/ProgramData/pavo2-measure";
  std::error_code ec;
  fs::remove_all(program_data, ec);
  ASSERT_EQ(wine({build_ + "/app/pavo2-measure.exe", "--install-service"}).exit_code, 0);
  wine({"sc", "start", "pavo2-measure"});
  ASSERT_TRUE(eventually([&] { return state() == "STOPPED"; }, 60s));
  std::string query;
  state(&query);
  EXPECT_NE(query.find("WIN32_EXIT_CODE    : 1066"), std::string::npos) << query;  // service-specific
  EXPECT_NE(query.find("SERVICE_EXIT_CODE  : 4294967295  (0xffffffff)"), std::string::npos) << query;
  const std::string log = service_log(program_data);
  EXPECT_NE(log.find("[服务] 以 Windows 服务运行, 工作目录: C:\\ProgramData\\pavo2-measure\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[服务] 服务结束, 退出码 -1\n"), std::string::npos) << log;
  fs::remove_all(program_data, ec);
}

}  // namespace
