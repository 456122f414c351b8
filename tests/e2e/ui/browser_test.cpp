// The page in a real browser (headless Chromium) against the service and the emulator: it plots the
// scan line's points, draws the polygon, says the link is connected, lists a count started over the
// command server with its picture loaded, draws the count's cloud in the side and top views with the
// level bands the count used, shows the settings in effect, suggests the floor of an empty belt, and
// marks its data stale when the emulator stops sending (on a page already open as on one loaded then)
// and live again when lines return, and its raw view draws each sample by its kind as the service's
// raw line gives them; the browser's console stays free of errors throughout. Skipped where no
// Chromium is installed.
//
// With UI_SCREENSHOT_DIR set (scripts/ui-screenshots.sh sets it to docs/) each page state is also
// saved there as a PNG.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "page_browser.h"
#include "support/slow_build.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using ui_e2e::attribute;
using ui_e2e::chromium_argv;
using ui_e2e::dump_dom;
using ui_e2e::expect_quiet_console;
using ui_e2e::find_chromium;
using ui_e2e::text_of;

// A page kept open in the browser, read while it runs: the browser is driven over its DevTools pipe
// (file descriptors 3 and 4, one JSON message per NUL), since --dump-dom prints a page at its load
// event, before anything the page's scripts fetch or wait for has happened.
class OpenPage {
 public:
  OpenPage(const std::string& chromium, const std::string& url, const std::string& profile)
      : err_path_(profile + "/browser.err") {
    signal(SIGPIPE, SIG_IGN);  // a browser that died fails a write, not the test program
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    // No --timeout: the page stays open until the test is done with it.
    std::vector<std::string> args = chromium_argv(chromium, profile);
    std::erase_if(args, [](const std::string& a) { return a.rfind("--timeout=", 0) == 0; });
    args.emplace_back("--remote-debugging-pipe");
    args.emplace_back("about:blank");
    std::vector<std::string> env = {"HOME=" + profile};
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Moved above the numbers they go to first, so that no dup2 overwrites another's source.
    const int r = fcntl(to[0], F_DUPFD_CLOEXEC, 10), w = fcntl(from[1], F_DUPFD_CLOEXEC, 10);
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls from here to exec
      dup2(r, 3);
      dup2(w, 4);
      dup2(null, 1);
      dup2(err, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    for (const int fd : {to[0], from[1], r, w, err, null}) close(fd);
    out_ = to[1];
    in_ = from[0];
    const std::string target = call("Target.createTarget", R"({"url":")" + url + R"("})");
    std::smatch m;
    if (!std::regex_search(target, m, std::regex(R"re("targetId":"([^"]+)")re"))) return;
    const std::string attached =
        call("Target.attachToTarget", R"({"targetId":")" + m[1].str() + R"(","flatten":true})");
    if (std::regex_search(attached, m, std::regex(R"re("sessionId":"([^"]+)")re"))) session_ = m[1];
  }
  ~OpenPage() {
    if (pid_ <= 0) return;
    session_.clear();  // a command to the browser itself
    if (out_ >= 0) call("Browser.close", "{}");
    const auto until = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  OpenPage(const OpenPage&) = delete;
  OpenPage& operator=(const OpenPage&) = delete;

  bool ready() const { return !session_.empty(); }

  // The value of the JavaScript expression `js` (a string) in the page.
  std::string eval(const std::string& js) {
    std::string quoted;
    for (const char c : js) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    const std::string r =
        call("Runtime.evaluate", R"({"expression":")" + quoted + R"(","returnByValue":true})");
    const std::string key = R"("value":")";
    const std::size_t p = r.find(key);
    return p == std::string::npos ? "" : unescape(r, p + key.size());
  }
  // The page's DOM as it is now.
  std::string dom() { return eval("document.documentElement.outerHTML"); }
  // What the browser wrote to its standard error so far (its console messages among it).
  std::string err() const { return testsupport::read_file(err_path_); }

 private:
  // Sends a command and returns its reply (events in between are skipped); "" when none comes.
  std::string call(const std::string& method, const std::string& params) {
    const int id = ++id_;
    std::string msg = "{\"id\":" + std::to_string(id) +
                      (session_.empty() ? "" : ",\"sessionId\":\"" + session_ + "\"") + ",\"method\":\"" +
                      method + "\",\"params\":" + params + "}";
    msg.push_back('\0');
    if (write(out_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
    const std::string mark = "{\"id\":" + std::to_string(id) + ",";
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      for (std::size_t nul; (nul = buf_.find('\0')) != std::string::npos;) {
        std::string one = buf_.substr(0, nul);
        buf_.erase(0, nul + 1);
        if (one.rfind(mark, 0) == 0) return one;
      }
      pollfd pfd{in_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(in_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return "";
  }
  // The JSON string starting at `p` of `s` (after its opening quote), unescaped to UTF-8.
  static std::string unescape(const std::string& s, std::size_t p) {
    std::string out;
    for (; p < s.size() && s[p] != '"'; ++p) {
      if (s[p] != '\\') {
        out += s[p];
        continue;
      }
      const char e = s[++p];
      if (e == 'n')
        out += '\n';
      else if (e == 't')
        out += '\t';
      else if (e == 'r')
        out += '\r';
      else if (e == 'u') {
        unsigned cp = static_cast<unsigned>(std::stoul(s.substr(p + 1, 4), nullptr, 16));
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && s.compare(p + 1, 2, "\\u") == 0) {
          cp = 0x10000 + ((cp - 0xD800) << 10) +
               (static_cast<unsigned>(std::stoul(s.substr(p + 3, 4), nullptr, 16)) - 0xDC00);
          p += 6;
        }
        if (cp < 0x80)
          out += static_cast<char>(cp);
        else if (cp < 0x800)
          out += {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
        else if (cp < 0x10000)
          out += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                  static_cast<char>(0x80 | (cp & 0x3F))};
        else
          out += {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
                  static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      } else
        out += e;  // \" \\ \/
    }
    return out;
  }

  std::string err_path_;
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int id_ = 0;
  std::string session_;
  std::string buf_;
};

// Reads the open `page` until `done(dom)` or `until`; the last DOM read.
template <typename F>
std::string poll_page(OpenPage& page, F done, std::chrono::steady_clock::time_point until) {
  std::string dom = page.dom();
  while (!done(dom) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    dom = page.dom();
  }
  return dom;
}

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

// An empty belt: the page suggests the emulator's floor. Then the emulator stops sending while a page
// with its raw view on is open: within two seconds the status says the newest line is old, and that
// page greys its plot, shows no line rate and says since when, and still draws the last line as it
// came, each sample by its kind as /api/scanline?raw=1 gives them; a page loaded then says the same;
// when lines come again it is live again.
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

  // A page opened while lines flow, its raw view on: live, the line drawn as it came.
  std::int64_t stopped_ms = 0;
  auto stopped = std::chrono::steady_clock::now();
  std::string open_dom;
  std::string open_err;
  std::string raw;
  {
    const testsupport::TempDir open_profile;
    OpenPage open(chromium, url + "#raw", open_profile.path());
    ASSERT_TRUE(open.ready()) << open.err();
    const std::string shown = poll_page(
        open,
        [](const std::string& d) {
          return attribute(d, "id=\"plot\"", "data-stale") == "0" &&
                 attribute(d, "id=\"plot\"", "data-raw") == "1";
        },
        std::chrono::steady_clock::now() + (testsupport::SLOW_BUILD ? 60s : 20s));
    ASSERT_EQ(attribute(shown, "id=\"plot\"", "data-raw"), "1") << shown.substr(0, 2000);
    ASSERT_EQ(attribute(shown, "id=\"plot\"", "data-stale"), "0");
    EXPECT_NE(text_of(shown, "id=\"line-rate\""), "—");

    // The emulator stops (its connection stays open): no line comes any more.
    stopped_ms = wall_ms();
    stopped = std::chrono::steady_clock::now();
    page.svc->sim().process().send_signal(SIGSTOP);
    const std::string stale = poll(
        page.ui_port, "/api/status",
        [](const std::string& b) { return json_number(b, "last_line_age_ms") > 1000; }, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s) << stale;
    // The service's last line as it came (no other comes now), and the open page until it is stale and
    // draws that line, for at most two seconds after the stop.
    const auto last = ui_e2e::http_get(page.ui_port, "/api/scanline?raw=1");
    raw = last ? last->body : "";
    const std::string seq = std::to_string(json_number(raw, "seq"));
    open_dom = poll_page(
        open,
        [&seq](const std::string& d) {
          return attribute(d, "id=\"stale\"", "class") == "show" &&
                 attribute(d, "id=\"plot\"", "data-raw-seq") == seq;
        },
        stopped + 2s);
    open_err = open.err();
  }
  expect_quiet_console(open_dom, open_err);
  EXPECT_EQ(attribute(open_dom, "id=\"plot\"", "data-stale"), "1");
  EXPECT_EQ(attribute(open_dom, "id=\"stale\"", "class"), "show");
  EXPECT_EQ(text_of(open_dom, "id=\"line-rate\""), "—");
  EXPECT_NE(text_of(open_dom, "id=\"stale\"").find("No scan line 自 since "), std::string::npos)
      << text_of(open_dom, "id=\"stale\"");
  EXPECT_NEAR(static_cast<double>(std::atoll(attribute(open_dom, "id=\"stale\"", "data-since").c_str())),
              static_cast<double>(stopped_ms), 1000.0);
  // Its raw view: the samples the driver's filters removed in their own colours, the legend shown, as
  // many of each kind as in the service's raw line.
  ASSERT_EQ(raw.rfind("{\"raw\":true,", 0), 0u) << raw.substr(0, 200);
  EXPECT_EQ(attribute(open_dom, "id=\"plot\"", "data-raw"), "1");
  EXPECT_EQ(attribute(open_dom, "id=\"plot\"", "data-raw-seq"), std::to_string(json_number(raw, "seq")));
  std::string kinds;
  for (const char* kind : {"inside", "outside", "far_hr", "tail", "front"}) {
    kinds += (kinds.empty() ? "" : ",") + std::to_string(json_number(raw, kind));
  }
  EXPECT_EQ(attribute(open_dom, "id=\"plot\"", "data-kinds"), kinds) << raw.substr(0, 200);
  EXPECT_GT(json_number(raw, "tail"), 0) << "the tail filter thins the belt far out: " << raw.substr(0, 200);
  EXPECT_EQ(attribute(open_dom, "id=\"legend-raw\"", "style").find("none"), std::string::npos);
  for (const char* colour : {"#e879f9", "#fb923c", "#22d3ee"}) {
    EXPECT_NE(open_dom.find("<i style=\"background:" + std::string(colour) + "\"></i>"), std::string::npos)
        << colour;
  }
  EXPECT_NE(
      text_of(open_dom, "id=\"plot-info\"").find("拖尾 tail " + std::to_string(json_number(raw, "tail"))),
      std::string::npos)
      << text_of(open_dom, "id=\"plot-info\"");

  // A page loaded now says the same.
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
