// The page in a real browser (headless Chromium) against the service and the emulator: it plots the
// scan line's points, draws the polygon, says the link is connected, and lists a count started over
// the command server with its picture loaded. Skipped where no Chromium is installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;

// The chromium executable on PATH, or empty.
std::string find_chromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::filesystem::path p = std::filesystem::path(dir) / name;
      if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return "";
}

// The page's DOM after its scripts ran, as the browser serialises it.
std::string dump_dom(const std::string& chromium, const std::string& url, const std::string& profile) {
  testsupport::ProcessOptions o;
  o.argv = {chromium,
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + profile,
            "--timeout=5000",
            "--dump-dom"};
  if (geteuid() == 0) o.argv.emplace_back("--no-sandbox");  // the sandbox refuses to run as root
  o.argv.push_back(url);
  o.extra_env = {"HOME=" + profile};
  const testsupport::RunResult r = testsupport::run_process(o, 60s);
  EXPECT_TRUE(r.exit_code) << "the browser did not finish: " << r.err;
  return r.out;
}

// The value of `attr` on the first element whose opening tag contains `marker`.
std::string attribute(const std::string& dom, const std::string& marker, const std::string& attr) {
  const std::size_t p = dom.find(marker);
  if (p == std::string::npos) return "";
  const std::size_t open = dom.rfind('<', p);
  const std::string tag = dom.substr(open, dom.find('>', p) - open);
  std::smatch m;
  if (!std::regex_search(tag, m, std::regex(" " + attr + "=\"([^\"]*)\""))) return "";
  return m[1];
}

TEST(UiBrowser, ThePageShowsTheLiveLineTheLinkAndACountWithItsPicture) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (Debian package chromium): browser test skipped";
  ui_e2e::PageService page;
  ASSERT_NE(page.ui_port, 0) << page.svc->out() << page.svc->err();
  ui_e2e::run_count(*page.svc, "web1", 2);

  const testsupport::TempDir profile;  // a fresh, empty browser profile
  const std::string dom =
      dump_dom(chromium, "http://127.0.0.1:" + std::to_string(page.ui_port) + "/", profile.path());
  ASSERT_NE(dom.find("id=\"plot\""), std::string::npos) << dom.substr(0, 2000);

  EXPECT_GT(std::atoi(attribute(dom, "id=\"plot\"", "data-points").c_str()), 100) << "points plotted";
  EXPECT_GT(std::atoi(attribute(dom, "id=\"plot\"", "data-inside").c_str()), 0);
  EXPECT_EQ(attribute(dom, "id=\"plot\"", "data-polygon"), "4") << "polygon drawn";
  EXPECT_EQ(attribute(dom, "id=\"link-state\"", "data-state"), "up");
  EXPECT_NE(dom.find(">已连接 connected</div>"), std::string::npos);
  EXPECT_NE(dom.find(">空闲 idle</div>"), std::string::npos);

  // The count is the newest row of the task list and the last result, its top view loaded.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(dom, m, std::regex(R"re(<tr class="task" data-path="(\d{8}/\d{6}_web1)">)re")))
      << dom;
  const std::string folder = m[1];
  EXPECT_EQ(attribute(dom, "id=\"last-task\"", "data-path"), folder);
  const std::string img = "src=\"/files/" + folder + "/count_points.jpg\"";
  EXPECT_EQ(attribute(dom, img, "data-loaded"), "1") << "the picture was not loaded";
  EXPECT_NE(dom.find("计数 Count: "), std::string::npos);
}

}  // namespace
