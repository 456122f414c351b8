// The page in a real browser (headless Chromium) against the service and the emulator: it plots the
// scan line's points, draws the polygon, says the link is connected, lists a count started over the
// command server with its picture loaded, draws the count's cloud in the side and top views with the
// level bands the count used, shows the settings in effect, suggests the floor of an empty belt, and
// marks its data stale when the emulator stops sending and live again when lines return; the browser's
// console stays free of errors throughout. Skipped where no Chromium is installed.
//
// With UI_SCREENSHOT_DIR set (scripts/ui-screenshots.sh sets it to docs/) each page state is also
// saved there as a PNG.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "page_browser.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using ui_e2e::attribute;
using ui_e2e::chromium_argv;
using ui_e2e::dump_dom;
using ui_e2e::find_chromium;
using ui_e2e::text_of;

// With UI_SCREENSHOT_DIR set, the page as the browser shows it, saved as `name` there.
void screenshot(const std::string& chromium, const std::string& url, const std::string& name) {
  const char* dir = std::getenv("UI_SCREENSHOT_DIR");
  if (!dir || !*dir) return;
  const testsupport::TempDir profile;
  testsupport::ProcessOptions o;
  o.argv = chromium_argv(chromium, profile.path());
  o.argv.push_back("--screenshot=" + (std::filesystem::absolute(dir) / name).string());
  o.argv.push_back("--hide-scrollbars");
  o.argv.push_back(url);
  o.extra_env = {"HOME=" + profile.path()};
  EXPECT_TRUE(testsupport::run_process(o, 60s).exit_code);
}

// The count's level bands as its log.txt lists them, as the page writes them: "k:lo-hi;...".
std::string log_levels(const std::string& log) {
  std::string out;
  const std::regex level("  层(\\d+): [^\n]*高度范围（(-?\\d+),(-?\\d+)）");
  for (std::sregex_iterator it(log.begin(), log.end(), level), end; it != end; ++it) {
    out += (out.empty() ? "" : ";") + (*it)[1].str() + ":" + (*it)[2].str() + "-" + (*it)[3].str();
  }
  return out;
}

// A service line `field` of /api/status or /api/suggest as a number (-1 when absent).
long json_number(const std::string& body, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + field + "\":(-?\\d+)"))) return -1;
  return std::stol(m[1]);
}

// Polls `path` of the page (as a browser does) until `done(body)`, for at most `limit`; the last body.
template <typename F>
std::string poll(std::uint16_t port, const std::string& path, F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string body;
  while (std::chrono::steady_clock::now() < until) {
    const auto r = ui_e2e::http_get(port, path);
    body = r ? r->body : "";
    if (done(body)) break;
    std::this_thread::sleep_for(50ms);
  }
  return body;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(UiBrowser, ThePageShowsTheLineTheLinkACountsPictureAndCloudWithItsLevelBandsAndACheckWithItsWindows) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (Debian package chromium): browser test skipped";
  // Two full layers of 250 mm boxes: wherever the load is, its top is 500 mm above the floor.
  ui_e2e::PageService page(R"("ui": {"port": 0})", {"--layers", "2", "--top-layer", "6", "--repeat", "1600"});
  ASSERT_NE(page.ui_port, 0) << page.svc->out() << page.svc->err();
  const auto truth = testsupport::parse_sim_ground_truth(page.svc->sim().output());
  ASSERT_TRUE(truth);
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

  // The side view: the highest points at the top of the scene; the bands at the levels the count logged,
  // its counting level marked. The top view drew the same cells.
  const double top_height = 1600.0 - truth->top_depth;
  EXPECT_NEAR(std::atof(attribute(dom, "id=\"side\"", "data-top-mm").c_str()), top_height, 3.0) << top_height;
  const std::string log = testsupport::read_file(page.svc->dir().file("data/" + folder + "/log.txt"));
  ASSERT_FALSE(log_levels(log).empty()) << log;
  EXPECT_EQ(attribute(dom, "id=\"side\"", "data-bands"), log_levels(log));
  std::smatch level;
  ASSERT_TRUE(std::regex_search(log, level, std::regex("计数层: 层(\\d+)"))) << log;
  EXPECT_EQ(attribute(dom, "id=\"side\"", "data-count-level"), level[1].str());
  EXPECT_GT(std::atoi(attribute(dom, "id=\"top\"", "data-cells").c_str()), 10);
  EXPECT_EQ(attribute(dom, "id=\"top\"", "data-cells"), attribute(dom, "id=\"side\"", "data-cells"));

  // The settings in effect, as numbers.
  EXPECT_EQ(attribute(dom, "id=\"set-floor\"", "data-mm"), "1600");
  EXPECT_EQ(text_of(dom, "id=\"set-polygon\""), "(-700, 0) (-700, 1650) (700, 1650) (700, 0)");
  EXPECT_EQ(text_of(dom, "id=\"set-lidar\"").rfind("127.0.0.1:", 0), 0u) << text_of(dom, "id=\"set-lidar\"");
  EXPECT_NE(text_of(dom, "id=\"set-device\"").find("SN 0012AB0C"), std::string::npos);
  screenshot(chromium, "http://127.0.0.1:" + std::to_string(page.ui_port) + "/", "status-page.png");

  // After a check the side view marks its start and end windows.
  auto client = page.svc->connect();
  ASSERT_TRUE(client->request(R"({"function":"check","scan":"start","task_id":"web2","scanTime":1})", 10s));
  const auto checked = client->read_reply(30s);
  ASSERT_TRUE(checked) << page.svc->out();
  ASSERT_NE(checked->find("\"code\":200"), std::string::npos) << *checked;
  poll(
      page.ui_port, "/api/cloud",
      [](const std::string& b) { return b.rfind(R"({"state":"done","function":"check")", 0) == 0; }, 5s);
  const std::string after =
      dump_dom(chromium, "http://127.0.0.1:" + std::to_string(page.ui_port) + "/", profile.path());
  EXPECT_EQ(attribute(after, "id=\"side\"", "data-windows"), "2");
  EXPECT_EQ(attribute(after, "id=\"side\"", "data-bands"), "") << "a check has no level bands";
}

// An empty belt: the page suggests the emulator's floor. Then the emulator stops sending: within two
// seconds the status says the newest line is old, and the page greys its plot, shows no line rate and
// says since when; when lines come again it is live again.
TEST(UiBrowser, AnEmptyBeltSuggestsItsFloorAndStaleDataIsMarkedUntilLinesReturn) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (Debian package chromium): browser test skipped";
  // The belt 1583 mm below the sensor between two side rails 100 mm high, their inner faces 600 mm
  // either side of the sensor.
  ui_e2e::PageService page(R"("ui": {"port": 0})", {"--boxes", "0", "--floor", "1583", "--solid",
                                                    "-650,-600,1483,1583,-9000000,9000000", "--solid",
                                                    "600,650,1483,1583,-9000000,9000000"});
  ASSERT_NE(page.ui_port, 0) << page.svc->out() << page.svc->err();
  const std::string url = "http://127.0.0.1:" + std::to_string(page.ui_port) + "/";
  const std::string suggest = poll(
      page.ui_port, "/api/suggest", [](const std::string& b) { return json_number(b, "lines") >= 10; }, 10s);
  ASSERT_GE(json_number(suggest, "lines"), 10) << suggest;
  EXPECT_GT(json_number(suggest, "samples"), 1000) << suggest;

  const testsupport::TempDir profile;
  std::string dom = dump_dom(chromium, url, profile.path());
  EXPECT_NEAR(std::atof(attribute(dom, "id=\"suggest-floor\"", "data-mm").c_str()), 1583.0, 5.0) << suggest;
  EXPECT_NE(dom.find(R"("count": {"floor_height": 158)"), std::string::npos) << "the line to paste";
  EXPECT_NEAR(std::atof(attribute(dom, "id=\"suggest-extent\"", "data-min").c_str()), -600.0, 10.0)
      << suggest;
  EXPECT_NEAR(std::atof(attribute(dom, "id=\"suggest-extent\"", "data-max").c_str()), 600.0, 10.0) << suggest;
  EXPECT_NE(dom.find(R"({"function":"config"}&gt;)"), std::string::npos) << "the reload command";
  EXPECT_EQ(attribute(dom, "id=\"plot\"", "data-stale"), "0");
  EXPECT_EQ(attribute(dom, "id=\"stale\"", "class"), "");
  EXPECT_NE(text_of(dom, "id=\"line-rate\""), "—");

  // The emulator stops (its connection stays open): no line comes any more.
  const std::int64_t stopped_ms = wall_ms();
  const auto stopped = std::chrono::steady_clock::now();
  page.svc->sim().process().send_signal(SIGSTOP);
  const std::string stale = poll(
      page.ui_port, "/api/status",
      [](const std::string& b) { return json_number(b, "last_line_age_ms") > 1000; }, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s) << stale;
  dom = dump_dom(chromium, url, profile.path());
  EXPECT_EQ(attribute(dom, "id=\"plot\"", "data-stale"), "1");
  EXPECT_EQ(attribute(dom, "id=\"stale\"", "class"), "show");
  EXPECT_EQ(text_of(dom, "id=\"line-rate\""), "—");
  EXPECT_NE(text_of(dom, "id=\"stale\"").find("No scan line 自 since "), std::string::npos)
      << text_of(dom, "id=\"stale\"");
  EXPECT_NEAR(static_cast<double>(std::atoll(attribute(dom, "id=\"stale\"", "data-since").c_str())),
              static_cast<double>(stopped_ms), 1000.0);
  screenshot(chromium, url, "status-page-stale.png");

  // Lines again (after a reconnect if the supervisor gave the silent link up meanwhile).
  page.svc->sim().process().send_signal(SIGCONT);
  const std::string live = poll(
      page.ui_port, "/api/status",
      [](const std::string& b) {
        const long age = json_number(b, "last_line_age_ms");
        return age >= 0 && age < 200 && b.find("\"state\":\"up\"") != std::string::npos;
      },
      30s);
  ASSERT_LT(json_number(live, "last_line_age_ms"), 200) << live;
  dom = dump_dom(chromium, url, profile.path());
  EXPECT_EQ(attribute(dom, "id=\"plot\"", "data-stale"), "0");
  EXPECT_EQ(attribute(dom, "id=\"stale\"", "class"), "");
  EXPECT_NE(text_of(dom, "id=\"line-rate\""), "—");
}

}  // namespace
