// The Windows build's status page in a real browser: pavo2-measure.exe as a service under wine in
// "tcp" mode against the Linux emulator, a count over TCP, and the page loaded by headless Chromium
// on this side (wine's sockets are the machine's; the Windows test programs cannot start a Linux
// browser). The page plots the scan line, says the link is connected and lists the count with its
// picture loaded, its console free of errors; the service then stops in order. Runs when
// $PAVO2_WINDOWS_BUILD names a Windows build (`make test-windows`) and Chromium is on PATH; skips
// otherwise.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "page_browser.h"
#include "support/net_client.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "wine_runner.h"

namespace {

using namespace std::chrono_literals;
using ui_e2e::attribute;
using wine_e2e::eventually;
using wine_e2e::service_log;

class WindowsStatusPage : public testing::Test {
 protected:
  void SetUp() override {
    build_ = wine_e2e::windows_build();
    if (build_.empty())
      GTEST_SKIP() << "PAVO2_WINDOWS_BUILD names no Windows build (make test-windows runs this)";
    chromium_ = ui_e2e::find_chromium();
    if (chromium_.empty()) GTEST_SKIP() << "no chromium on PATH (Debian package chromium)";
    prefix_ = std::make_unique<wine_e2e::ServicePrefix>(build_);
    ASSERT_TRUE(prefix_->ready());
  }
  // The service goes (stopped and removed) before its working folder does.
  void TearDown() override { prefix_.reset(); }

  testsupport::RunResult wine(const std::vector<std::string>& argv) { return prefix_->wine(argv); }

  std::string build_;
  std::string chromium_;
  std::unique_ptr<wine_e2e::ServicePrefix> prefix_;
  testsupport::TempDir tmp_;
  // The load passes again every 1600 mm, so a count always sees boxes.
  testsupport::SimProcess sim_{PAVO2_SIM_BIN, {"--repeat", "1600"}};
};

TEST_F(WindowsStatusPage, ThePagePlotsTheLineShowsTheLinkAndListsACountWithItsPicture) {
  ASSERT_TRUE(sim_.ready());
  const std::string folder = tmp_.file("work");
  const std::uint16_t tcp_port = testsupport::pick_free_port();
  tmp_.write("work/config/config",
             "{\n  \"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim_.tcp_port()) +
                 "},\n  \"server\": {\"mode\": \"tcp\", \"port\": " + std::to_string(tcp_port) +
                 "},\n  \"filter\": {\"polygon\": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]]},\n"
                 "  \"ui\": {\"port\": 0}\n}\n");
  const testsupport::RunResult install =
      wine({build_ + "/app/pavo2-measure.exe", "--install-service", wine_e2e::windows_path(folder)});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  ASSERT_EQ(wine({"sc", "start", "pavo2-measure"}).exit_code, 0);
  ASSERT_TRUE(
      eventually([&] { return service_log(folder).find("[TCP] 初始化完成") != std::string::npos; }, 60s))
      << service_log(folder);

  // Port 0: the page's address is the one its line prints.
  std::smatch ui;
  const std::string log = service_log(folder);
  ASSERT_TRUE(std::regex_search(log, ui, std::regex(R"(\[UI\] 状态页已开启: (http://127\.0\.0\.1:\d+/))")))
      << log;
  const std::string url = ui[1];

  testsupport::CommandClient client(tcp_port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.request(R"({"function":"count","scan":"start","task_id":"web1","l":400,"w":300,)"
                             R"("h":250,"maxPerLayer":6,"scanTime":1})",
                             10s));
  const std::optional<std::string> done = client.read_reply(30s);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << *done;
  client.close();
  // The files are written after the reply; the folder line comes last.
  ASSERT_TRUE(
      eventually([&] { return service_log(folder).find("[count] 输出目录: ") != std::string::npos; }, 30s))
      << service_log(folder);

  const testsupport::TempDir profile;  // a fresh, empty browser profile
  const std::string dom = ui_e2e::dump_dom(chromium_, url, profile.path());
  ASSERT_NE(dom.find("id=\"plot\""), std::string::npos) << dom.substr(0, 2000);
  EXPECT_GT(std::atoi(attribute(dom, "id=\"plot\"", "data-points").c_str()), 100) << "points plotted";
  EXPECT_EQ(attribute(dom, "id=\"plot\"", "data-polygon"), "4") << "polygon drawn";
  EXPECT_EQ(attribute(dom, "id=\"link-state\"", "data-state"), "up");
  EXPECT_NE(dom.find(">已连接 connected</div>"), std::string::npos);
  std::smatch task;
  ASSERT_TRUE(
      std::regex_search(dom, task, std::regex(R"re(<tr class="task" data-path="(\d{8}/\d{6}_web1)">)re")))
      << dom;
  const std::string task_path = task[1];
  EXPECT_EQ(attribute(dom, "id=\"last-task\"", "data-path"), task_path);
  EXPECT_EQ(attribute(dom, "src=\"/files/" + task_path + "/count_points.jpg\"", "data-loaded"), "1")
      << "the picture was not loaded";
  EXPECT_NE(dom.find("计数 Count: "), std::string::npos);

  // Stopped in order: the program's last line, then the service's end with exit code 0.
  ASSERT_EQ(wine({"sc", "stop", "pavo2-measure"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return prefix_->state() == "STOPPED"; }, 60s));
  const std::string end = "\n[完成] 程序运行结束。\n[服务] 服务结束, 退出码 0\n";
  const std::string stopped = service_log(folder);
  EXPECT_EQ(stopped.size() >= end.size() ? stopped.substr(stopped.size() - end.size()) : "", end) << stopped;
}

}  // namespace
