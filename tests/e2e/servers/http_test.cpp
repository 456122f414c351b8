// The HTTP front end end to end: a real HTTP client (curl) where requests are well formed, raw
// sockets for the malformed ones.

#include <gtest/gtest.h>

#include <thread>

#include "service_harness.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Clock;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;
using testsupport::HttpResponse;

// One response split into its parts. A status of 0 means that no HTTP/1.1 status line came back,
// for example because curl failed, so a comparison with an expected status then fails by itself.
struct CurlResult {
  int status = 0;
  std::string head;
  std::string body;
};

// The Windows build is tested under wine, where curl (a program of the build machine) is not at hand;
// the tests over raw sockets cover the front end there.
#if defined(_WIN32)
#define SKIP_WITHOUT_CURL() GTEST_SKIP() << "curl is not available to the Windows build"
#else
#define SKIP_WITHOUT_CURL() static_cast<void>(0)
#endif

// curl -i: the status line and headers, a blank line, the body.
CurlResult curl(std::uint16_t port, const std::vector<std::string>& args) {
  testsupport::ProcessOptions o;
  // The empty Expect header keeps curl from asking for a 100 Continue, whose interim head would
  // come first in the output and be taken for the response. Curl's own limit of 60 s runs out
  // before the 90 s given to the process.
  o.argv = {"curl", "-s", "-S", "-i", "--noproxy", "*", "--max-time", "60", "-H", "Expect:"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/cmd");
  const testsupport::RunResult r = testsupport::run_process(o, 90s);
  CurlResult c;
  const std::size_t end = r.out.find("\r\n\r\n");
  c.head = r.out.substr(0, end);
  if (end != std::string::npos) c.body = r.out.substr(end + 4);
  // The digits start after the 9 characters of the prefix and atoi stops at the blank behind them,
  // so "HTTP/1.1 405 Method Not Allowed" gives 405.
  if (c.head.rfind("HTTP/1.1 ", 0) == 0) c.status = std::atoi(c.head.c_str() + 9);
  return c;
}

CurlResult curl_post(std::uint16_t port, const std::string& body) {
  // The data option makes curl send a POST with the bytes unchanged, but a body that begins with @
  // would be read as a file name.
  return curl(port, {"-H", "Content-Type: application/json", "--data-binary", body});
}

// Each test gets its own emulator and service, since a fixture is built anew per test: a scan or
// configuration left by one does not reach the next.
class HttpServer : public testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_unique<Service>(ServiceSetup{"http", {"--repeat", "2000"}, "", true});
    ASSERT_TRUE(svc_->ready()) << svc_->out() << svc_->err();
  }
  std::unique_ptr<Service> svc_;
};

TEST_F(HttpServer, PostOfACommandGetsItsReplyAsTheBody) {
  SKIP_WITHOUT_CURL();
  const CurlResult r = curl_post(svc_->port(), R"({"function":"count","scan":"stop"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("\r\nContent-Type: application/json; charset=utf-8"), std::string::npos);
  EXPECT_NE(r.head.find("\r\nContent-Length: 51"), std::string::npos);
  EXPECT_NE(r.head.find("\r\nConnection: close"), std::string::npos);
  EXPECT_EQ(r.body, R"({"code":200,"message":"scan not running","count":0})");
  EXPECT_TRUE(svc_->wait_stdout("[HTTP] POST /cmd (34B): {\"function\":\"count\",\"scan\":\"stop\"}\n"));
  // The TCP terminator at the end of a body changes nothing.
  EXPECT_EQ(curl_post(svc_->port(), R"({"function":"check","scan":"stop"}>)").body,
            R"({"code":200,"message":"scan not running"})");
}

TEST_F(HttpServer, RefusalsCarryTheirStatusAndFixedBody) {
  SKIP_WITHOUT_CURL();
  const CurlResult get = curl(svc_->port(), {});
  EXPECT_EQ(get.status, 405);
  EXPECT_NE(get.head.find("HTTP/1.1 405 Method Not Allowed\r\n"), std::string::npos);
  EXPECT_EQ(get.body, R"({"code":405,"message":"use POST, body same as TCP protocol json"})");

  const CurlResult unknown = curl_post(svc_->port(), R"({"function":"reboot"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.head.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos);
  EXPECT_EQ(unknown.body, R"({"code":400,"message":"unknown command, see TCP protocol"})");

  // A valid command of 34 bytes follows each head below, so a refusal can only come from the head.
  const std::string stop = R"({"function":"count","scan":"stop"})";
  const std::string heads[] = {
      "POST /cmd HTTP/1.1\r\nHost: x\r\n\r\n",                           // no length
      "POST /cmd HTTP/1.1\r\nContent-Length: -34\r\n\r\n",               // negative
      "POST /cmd HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n",           // above 4 MiB
      "POST /cmd HTTP/1.1\r\nContent-Length : 34\r\n\r\n",               // blank before the colon
      "POST /cmd HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n22\r\n",  // chunked
  };
  for (const std::string& head : heads) {
    const std::optional<HttpResponse> r = testsupport::http_exchange(svc_->port(), head + stop, 10s);
    ASSERT_TRUE(r) << head;
    EXPECT_EQ(r->status, 411) << head;
    EXPECT_NE(r->head.find("HTTP/1.1 411 Length Required\r\n"), std::string::npos);
    EXPECT_EQ(r->body, R"({"code":411,"message":"missing/invalid Content-Length"})");
  }
  // A length that is no number reads as 0: an empty body, which is no command.
  const std::optional<HttpResponse> nan =
      testsupport::http_exchange(svc_->port(), "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n" + stop, 10s);
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->status, 400);
  // The header name in capitals is accepted.
  const std::optional<HttpResponse> caps =
      testsupport::http_exchange(svc_->port(), "POST / HTTP/1.1\r\nCONTENT-LENGTH: 34\r\n\r\n" + stop, 10s);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->status, 200);
}

TEST_F(HttpServer, ALongBodyIsPreviewedButHandledWhole) {
  SKIP_WITHOUT_CURL();
  // 41 characters up to the opening quote of the pad value, 157 of filling and 2 to close make
  // 200.
  const std::string body = R"({"function":"check","scan":"stop","pad":")" + std::string(157, 'p') + "\"}";
  ASSERT_EQ(body.size(), 200u);
  const CurlResult r = curl_post(svc_->port(), body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":200,"message":"scan not running"})");
  // The preview is the first 120 bytes, that is the 41 before the filling and 79 of it, then three
  // dots; the size shown is still the full 200.
  EXPECT_TRUE(svc_->wait_stdout("[HTTP] POST /cmd (200B): " + body.substr(0, 120) + "...\n"));
}

TEST_F(HttpServer, ControlCharactersInThePathAreShownEscaped) {
  // A request path is the client's text: on the console it must not be able to send terminal
  // escapes or start a line of its own.
  const std::string stop = R"({"function":"check","scan":"stop"})";
  // The literal is split after \x01 because a hex escape takes in the hex digits that follow it:
  // unsplit, \x01b would be the single character 0x1b.
  const std::optional<HttpResponse> r =
      testsupport::http_exchange(svc_->port(),
                                 "POST /a\x1b[2J\x01"
                                 "b HTTP/1.1\r\nContent-Length: " +
                                     std::to_string(stop.size()) + "\r\n\r\n" + stop,
                                 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(svc_->wait_stdout("[HTTP] POST /a\\x1b[2J\\x01b (34B): " + stop + "\n"));
  EXPECT_EQ(svc_->out().find("\x1b"), std::string::npos);
}

TEST_F(HttpServer, ATimedStartShowsItsResultOnTheConsole) {
  SKIP_WITHOUT_CURL();
  // Read before the request is sent, so the two seconds of the scan lie wholly after it and the
  // lower bound below holds.
  const auto t0 = Clock::now();
  const CurlResult r = curl_post(
      svc_->port(),
      R"({"function":"count","scan":"start","task_id":"web","scanTime":2,"l":400,"w":300,"h":250,"max":6})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":200,"message":"scan start","function":"count","task_id":"web","scanTime":2})");
  // The request was already answered with the start, so the result is looked for on the console.
  // The count depends on the scan, so the texts before and after it are awaited separately.
  EXPECT_TRUE(svc_->wait_stdout(
      "[HTTP] scanTime到时自动停止, 无连接可推送, 结果: {\"code\":200,\"message\":\"count done\",\"count\":"));
  EXPECT_GE(Clock::now() - t0, 2000ms);
  EXPECT_TRUE(svc_->wait_stdout(R"(,"task_id":"web"})"));
}

TEST_F(HttpServer, AStartAndItsStopOverSeparateRequests) {
  SKIP_WITHOUT_CURL();
  EXPECT_EQ(curl_post(svc_->port(), R"({"function":"check","scan":"start","task_id":"h1"})").body,
            R"({"code":200,"message":"scan start","function":"check","task_id":"h1"})");
  const CurlResult stop = curl_post(svc_->port(), R"({"function":"check","scan":"stop"})");
  EXPECT_EQ(stop.status, 200);
  // The stop request names no task, yet its reply carries h1: the running scan belongs to the
  // service and not to a connection. The measured values in between are not compared.
  EXPECT_EQ(stop.body.rfind(R"({"code":200,"message":"detect done")", 0), 0u) << stop.body;
  EXPECT_NE(stop.body.find(R"("task_id":"h1"})"), std::string::npos) << stop.body;
  EXPECT_EQ(curl_post(svc_->port(), R"({"function":"config"})").body,
            R"({"code":200,"message":"config reloaded"})");
}

TEST_F(HttpServer, AStalledClientIsDroppedAfterTenSilentSeconds) {
  SKIP_WITHOUT_CURL();
  testsupport::CommandClient stalled(svc_->port());
  // The text ends inside a header name, so the request stays incomplete and the service has to
  // wait for more.
  ASSERT_TRUE(stalled.send_raw("POST /cmd HTTP/1.1\r\nContent-Le"));
  const auto t0 = Clock::now();
  EXPECT_TRUE(stalled.wait_closed(30s));
  // The service may start counting the silence before t0 is read, as the bytes are sent first; 9 s
  // instead of 10 leaves room for that.
  EXPECT_GE(Clock::now() - t0, 9s);
  EXPECT_EQ(stalled.pending(), "");  // closed without a response
  // The service goes on serving.
  EXPECT_EQ(curl_post(svc_->port(), R"({"function":"count","scan":"stop"})").status, 200);
  // An empty result, which stop() gives when it had to kill the process, is unequal to 0 and fails
  // here too.
  EXPECT_EQ(svc_->stop(), 0);
}

}  // namespace
