// The status page's endpoints over real sockets against the running service and the emulator: the
// JSON a page reads, the files it opens, what it refuses, many pages at once, and a port that is taken.
// The same tests run against the Windows build; there the memory figures (read from /proc) and the
// symbolic links (which wine does not make) are left out.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include "support/proc_status.h"
#endif
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;

// Growth of the service's resident memory allowed while twenty pages are subscribed. The sanitizers
// hold freed memory back (the address sanitizer's quarantine is 256 MiB), so their builds get room
// for that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long PAGES_RSS_MARGIN_KB = 320 * 1024;
#else
constexpr long PAGES_RSS_MARGIN_KB = 32 * 1024;
#endif
// Lines the driver keeps queued for a scan that nobody collects (older ones are dropped).
constexpr unsigned long DRIVER_QUEUE_LINES = 1000;
using testsupport::CommandClient;
using ui_e2e::header;
using ui_e2e::http_get;
using ui_e2e::PageService;

class UiEndpoints : public testing::Test {
 protected:
  void SetUp() override {
    page_ = std::make_unique<PageService>();
    ASSERT_NE(page_->ui_port, 0) << page_->svc->out() << page_->svc->err();
  }
  std::uint16_t port() const { return page_->ui_port; }
  servers_e2e::Service& svc() { return *page_->svc; }
  std::unique_ptr<PageService> page_;
};

TEST_F(UiEndpoints, JsonShowsTheLinkTheLineTheRequestAndTheResults) {
  const auto status = http_get(port(), "/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(header(status->head, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(std::regex_search(
      status->body,
      std::regex(
          R"(^\{"link":\{"state":"up","since_ms":\d{13},"attempts":0,"losses":0,"next_retry_ms":-1\},)"
          R"("line_rate":\d+\.\d\d,)"
          R"("lines_received":\d+,"last_line_age_ms":\d{1,3},"device":\{"sn":"0012AB0C","pn":"20240315","sdk":"2\.1\.2",)"
          R"("firmware":"1\.2\.0\.7"\},"run_mode":"tcp","request":\{"state":"idle"\},)"
          R"("now_ms":\d{13}\}$)")))
      << status->body;

  const auto scan = http_get(port(), "/api/scanline");
  ASSERT_TRUE(scan);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      scan->body, m, std::regex(R"(^\{"seq":(\d+),"count":(\d+),"inside":(\d+),"points":\[-?\d+,)")))
      << scan->body.substr(0, 200);
  EXPECT_GT(std::stoul(m[2]), 100u);
  EXPECT_GT(std::stoul(m[3]), 0u);
  EXPECT_NE(scan->body.find(R"("polygon":[[-700.00,0.00],[-700.00,1650.00],[700.00,1650.00],[700.00,0.00]],)"
                            R"("floor_height":1600.00,"x_min":-700.00,"x_max":700.00})"),
            std::string::npos);

  EXPECT_EQ(http_get(port(), "/api/tasks")->body,
            R"({"tasks":[],"days":[],"day":"","page":0,"pages":1,"total":0})");

  // While a count runs the status names it; afterwards its folder is listed with its result and files.
  auto client = svc().connect();
  ASSERT_TRUE(client->request(
      R"({"function":"count","scan":"start","task_id":"ui1","scanTime":2,"l":400,"w":300,"h":250,"maxPerLayer":6})",
      10s));
  std::string running;
  for (int i = 0; i < 50; ++i) {  // polling the page as a browser does, until points have come
    running = http_get(port(), "/api/status")->body;
    if (running.find("\"state\":\"running\"") != std::string::npos &&
        running.find("\"points\":0,") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(std::regex_search(
      running,
      std::regex(R"("request":\{"state":"running","function":"count","task_id":"ui1","elapsed_s":\d+\.\d\d,)"
                 R"("remaining_s":\d+\.\d\d,"points":[1-9]\d*,"lines":[1-9]\d*\})")))
      << running;
  const auto result = client->read_reply(30s);
  ASSERT_TRUE(result);
  ASSERT_TRUE(svc().wait_stdout("[count] 输出目录: "));
  const std::string tasks = http_get(port(), "/api/tasks")->body;
  ASSERT_TRUE(std::regex_search(
      tasks, m,
      std::regex(
          R"re(^\{"tasks":\[\{"path":"(\d{8}/\d{6}_ui1)","function":"count","count":(-?\d+),)re"
          R"re("start_fill_pct":-1\.00,"end_fill_pct":-1\.00,"points":[1-9]\d*,"files":\["count_data\.pcd",)re"
          R"re(("count_layer\.jpg",)?"count_points\.jpg","log\.txt"\],"pictures":\[)re")))
      << tasks;
  EXPECT_NE(result->find("\"count\":" + m[2].str() + ","), std::string::npos) << *result;

  const auto jpg = http_get(port(), "/files/" + m[1].str() + "/count_points.jpg");
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpg->status, 200);
  EXPECT_EQ(header(jpg->head, "Content-Type"), "image/jpeg");
  EXPECT_EQ(jpg->body.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(jpg->body, testsupport::read_file(svc().dir().file("data/" + m[1].str() + "/count_points.jpg")));
  const auto log = http_get(port(), "/files/" + m[1].str() + "/log.txt");
  EXPECT_NE(log->body.find("[count] task_id: ui1\n"), std::string::npos);

  // The line as it came: asking makes the driver keep it, so a later ask has it. Every sample with a
  // return is there, each with its kind; for the same line the kept ones are the plotted line.
  const auto number = [](const std::string& body, const std::string& key) {
    std::smatch v;
    return std::regex_search(body, v, std::regex("\"" + key + "\":(\\d+)")) ? std::stol(v[1]) : -1L;
  };
  std::string raw;
  std::string line;
  for (int i = 0; i < 100; ++i) {  // until the raw line and the plotted line are the same line
    raw = http_get(port(), "/api/scanline?raw=1")->body;
    line = http_get(port(), "/api/scanline")->body;
    if (raw.rfind("{\"raw\":true,", 0) == 0 && number(raw, "seq") == number(line, "seq")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(raw.rfind("{\"raw\":true,", 0), 0u) << raw.substr(0, 200);
  ASSERT_EQ(number(raw, "seq"), number(line, "seq"));
  EXPECT_EQ(number(raw, "inside"), number(line, "inside"));
  EXPECT_EQ(number(raw, "inside") + number(raw, "outside"), number(line, "count"));
  EXPECT_EQ(number(raw, "count"), number(raw, "inside") + number(raw, "outside") + number(raw, "far_hr") +
                                      number(raw, "tail") + number(raw, "front"));
  // A kind 0 ... 4 and an intensity for every sample (checked by hand: a regular expression over
  // thousands of repeats overflows the stack of std::regex).
  const auto array = [&raw](const std::string& key) {
    const std::size_t open = raw.find("\"" + key + "\":[");
    const std::size_t first = open == std::string::npos ? open : open + key.size() + 4;
    return first == std::string::npos ? std::string() : raw.substr(first, raw.find(']', first) - first);
  };
  const std::string kinds = array("kind");
  EXPECT_EQ(kinds.find_first_not_of("01234,"), std::string::npos);
  EXPECT_EQ(static_cast<long>(std::count(kinds.begin(), kinds.end(), ',') + 1), number(raw, "count"));
  const std::string intensities = array("intensity");
  EXPECT_EQ(intensities.find_first_not_of("0123456789,"), std::string::npos);
  EXPECT_EQ(std::count(intensities.begin(), intensities.end(), ','),
            std::count(kinds.begin(), kinds.end(), ','));
  // At the default levels the tail filter thins the emulator's floor far out, where the rays graze it.
  EXPECT_GT(number(raw, "tail"), 0) << raw.substr(0, 200);
}

TEST_F(UiEndpoints, AnythingElseIsNotFoundAndNothingOutsideDataIsServed) {
  const testsupport::TempDir& dir = svc().dir();
  dir.write("data/20261221/120000_x/log.txt", "inside\n");
  dir.write("secret.txt", "outside\n");
#if !defined(_WIN32)
  std::filesystem::create_directory_symlink(dir.file("config"), dir.file("data/cfg"));
  std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("data/20261221/120000_x/s.txt"));
#endif
  EXPECT_EQ(http_get(port(), "/files/20261221/120000_x/log.txt")->body, "inside\n");
  EXPECT_EQ(http_get(port(), "/files/20261221%2F120000_x%2Flog.txt")->body, "inside\n");

  // The history by day and page; a day that is no day folder name lists nothing.
  struct Page {
    const char* query;
    const char* tail;  // the end of the reply
  };
  for (const Page& p : {
           Page{"?day=20261221", R"(],"days":["20261221"],"day":"20261221","page":0,"pages":1,"total":1})"},
           Page{"?day=20261221&page=1",
                R"(],"days":["20261221"],"day":"20261221","page":1,"pages":1,"total":1})"},
           Page{"?day=..%2F..&page=0",
                R"({"tasks":[],"days":["20261221"],"day":"","page":0,"pages":1,"total":0})"},
           Page{"?page=99999999999", R"(],"days":["20261221"],"day":"","page":0,"pages":1,"total":1})"},
       }) {
    const std::string body = http_get(port(), std::string("/api/tasks") + p.query)->body;
    EXPECT_TRUE(body.ends_with(p.tail)) << p.query << "\n" << body;
    EXPECT_EQ(body.find("120000_x") != std::string::npos,
              std::string(p.query).find("page=1") == std::string::npos &&
                  std::string(p.query).find("..") == std::string::npos)
        << p.query << "\n"
        << body;
  }
  const auto icon = http_get(port(), "/favicon.ico");
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(header(icon->head, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(icon->body.rfind("<svg ", 0), 0u);

  const char* const targets[] = {
      "/nope",
      "/api/statusx",
      "/api",
      "/index.html",
      "/files/",
      "/files/../config/config",
      "/files/..%2fconfig%2fconfig",
      "/files/%2e%2e/config/config",
      "/files/%2e%2e%2fsecret.txt",
      "/files/20261221/120000_x/../../../secret.txt",
      "/files/%2fetc%2fpasswd",
      "/files//etc/passwd",
      "/files/cfg/config",
      "/files/20261221/120000_x/s.txt",
      "/files/20261221",
      "/files/..%5csecret.txt",
      "/files/20261221/120000_x/log.txt%00.jpg",
      "/files/C:%2fWindows%2fwin.ini",
      "/files/20261221/120000_x/..%5c..%5c..%5csecret.txt",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    const auto r = http_get(port(), t);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, R"({"code":404,"message":"not found"})");
  }
  // Read-only: no method but GET (and HEAD) does anything.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto r = testsupport::http_exchange(
        port(),
        std::string(method) +
            " /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
        10s);
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 200);
  }
}

// The driver's queue of 1000 lines fills while the service is idle, about 22 kB a line: the memory
// baseline is taken once it is full, so that what grows afterwards is the pages' cost only. At 200
// lines a second it is full within seconds.
class UiEventStream : public UiEndpoints {
 protected:
  void SetUp() override {
    page_ = std::make_unique<PageService>(R"("ui": {"port": 0})",
                                          std::vector<std::string>{"--repeat", "1600", "--rate", "200"});
    ASSERT_NE(port(), 0) << svc().out() << svc().err();
    unsigned long received = 0;
    for (int i = 0; i < 300 && received <= DRIVER_QUEUE_LINES; ++i) {
      std::this_thread::sleep_for(100ms);
      const auto status = http_get(port(), "/api/status");
      std::smatch m;
      if (status && std::regex_search(status->body, m, std::regex(R"("lines_received":(\d+))")))
        received = std::stoul(m[1]);
    }
    ASSERT_GT(received, DRIVER_QUEUE_LINES);
  }
};

// Pages on /events up to the limit of 24, half of them reading and half stalled: a page beyond the
// limit is told so, every reader keeps getting updates, and the service's memory stays bounded.
TEST_F(UiEventStream, TwentyPagesOnTheEventStreamCostBoundedMemory) {
#if !defined(_WIN32)
  const auto before = testsupport::proc_status(svc().process().pid());
  ASSERT_TRUE(before);
#endif
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // A page counts once its stream has begun; the stalled ones read nothing after that.
  auto subscribe = [&] {
    auto page = std::make_unique<CommandClient>(port());
    EXPECT_TRUE(page->send_raw(request));
    for (int i = 0; i < 500 && page->pending().rfind("HTTP/1.1 200 OK\r\n", 0) != 0; ++i)
      page->wait_closed(20ms);
    EXPECT_EQ(page->pending().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page->pending().substr(0, 200);
    return page;
  };
  std::vector<std::unique_ptr<CommandClient>> pages;
  for (int i = 0; i < 24; ++i) pages.push_back(subscribe());
  // Checked before a stalled page could be dropped for not reading (after 5 s), so the places are
  // all taken.
  const auto refused = http_get(port(), "/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"code":503,"message":"too many pages subscribed"})");

  // The readers drain their streams for three seconds, the stalled ones never read.
  std::vector<std::thread> readers;
  for (int i = 0; i < 12; ++i) readers.emplace_back([&page = *pages[i]] { page.wait_closed(3s); });
  for (auto& t : readers) t.join();
#if !defined(_WIN32)
  const auto during = testsupport::proc_status(svc().process().pid());
  ASSERT_TRUE(during);
#endif
  for (int i = 0; i < 12; ++i) {
    const std::string& got = pages[i]->pending();
    SCOPED_TRACE(i);
    EXPECT_EQ(header(got.substr(0, got.find("\r\n\r\n")), "Content-Type"), "text/event-stream");
    std::size_t updates = 0;
    for (std::size_t p = 0; (p = got.find("event: status\ndata: {", p)) != std::string::npos; ++p) ++updates;
    // About 30 in three seconds; a loaded two-core machine under a sanitizer gets far fewer, and the
    // point here is that every page keeps getting them, not their rate.
    EXPECT_GE(updates, 2u);
    EXPECT_NE(got.find("event: scanline\ndata: {\"seq\":"), std::string::npos);
  }
#if !defined(_WIN32)
  // Each page holds a socket and a connection thread, never a queue of updates.
  EXPECT_LT(during->rss_kb - before->rss_kb, PAGES_RSS_MARGIN_KB)
      << before->rss_kb << " -> " << during->rss_kb;
#endif

  pages.clear();  // the pages go; their places are free again
  for (int i = 0; i < 100; ++i) {
    CommandClient c(port());
    c.send_raw(request);
    c.wait_closed(300ms);
    if (c.pending().rfind("HTTP/1.1 200 OK\r\n", 0) == 0) break;
    ASSERT_LT(i, 99) << "the stream places were not given back";
  }
}

// The page outlives the LiDAR link: when the device drops it the status says so (since when, how
// often), the line rate falls to zero, and when the link is back it says that too.
TEST(UiLink, ALostLinkAndItsRecoveryShowOnThePage) {
  // 150 lines (3 s) after the stream started the emulator drops the link and keeps its port closed 2.5 s.
  PageService page(R"("ui": {"port": 0})", {"--restart-after", "150", "--down-ms", "2500"});
  ASSERT_NE(page.ui_port, 0) << page.svc->out() << page.svc->err();
  const std::regex lost(
      R"re(^\{"link":\{"state":"(down|reconnecting)","since_ms":\d{13},"attempts":\d+,"losses":1,)re"
      R"re("next_retry_ms":-?\d+\},"line_rate":0\.00,"lines_received":\d+,"last_line_age_ms":([5-9]\d\d|[1-9]\d{3,}),)re");
  const std::regex back(
      R"re(^\{"link":\{"state":"up","since_ms":\d{13},"attempts":[1-9]\d*,"losses":1,"next_retry_ms":-1\},)re"
      R"re("line_rate":[1-9]\d*\.\d\d,"lines_received":\d+,"last_line_age_ms":\d{1,3},)re");
  bool saw_lost = false;
  bool saw_back = false;
  std::string status;
  for (int i = 0; i < 300 && !saw_back; ++i) {  // polling as a page does, for at most 30 s
    status = http_get(page.ui_port, "/api/status")->body;
    saw_lost = saw_lost || std::regex_search(status, lost);
    saw_back = saw_lost && std::regex_search(status, back);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(saw_lost) << status;
  EXPECT_TRUE(saw_back) << status << page.svc->out();
  EXPECT_EQ(http_get(page.ui_port, "/")->status, 200);
}

// A page port that is taken gets a warning and the service runs on; two services on one machine both run.
TEST(UiPort, ATakenPortWarnsAndTheServiceRunsOn) {
  PageService first;
  ASSERT_NE(first.ui_port, 0);
  PageService second(R"("ui": {"port": )" + std::to_string(first.ui_port) + "}");
  ASSERT_TRUE(second.svc->ready()) << second.svc->out() << second.svc->err();
  EXPECT_EQ(second.ui_port, 0);
  EXPECT_TRUE(second.svc->wait_stderr("[WARN] 状态页无法监听 127.0.0.1:" + std::to_string(first.ui_port) +
                                      "，服务继续运行（无状态页）\n"));
  auto client = second.svc->connect();
  EXPECT_EQ(client->request(R"({"function":"count","scan":"stop"})", 10s),
            R"({"code":200,"message":"scan not running","count":0})");

  PageService off(R"("ui": {"enable": false})");
  ASSERT_TRUE(off.svc->ready());
  EXPECT_EQ(off.ui_port, 0);
  EXPECT_EQ(off.svc->out().find("[UI]"), std::string::npos);
}

}  // namespace
