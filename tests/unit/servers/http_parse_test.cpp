// The HTTP front end on memory: the head reader, Content-Length, the request line, the response
// bytes, the console preview, and whole requests through serve_http_request.

#include "http_parse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "platform/net.h"
#include "service_fixture.h"
#include "support/console_capture.h"
#include "support/net_client.h"

namespace {

// A connection over loopback: the peer's side and the accepted socket (NO_SOCKET when it failed).
struct Loopback {
  std::unique_ptr<testsupport::CommandClient> peer;
  platform::SOCKET server = platform::NO_SOCKET;
};
Loopback connect_loopback() {
  Loopback link;
  const platform::SOCKET ls = platform::tcp_socket();
  if (platform::bind_ipv4(ls, "127.0.0.1", 0) && platform::listen_socket(ls, 1)) {
    link.peer = std::make_unique<testsupport::CommandClient>(platform::local_port(ls));
    link.server = platform::accept_socket(ls);
  }
  platform::close_socket(ls);
  return link;
}

TEST(HttpReadHead, SplitsHeadAndTheBytesAfterTheBlankLine) {
  MemorySource src("POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody+more");
  std::string head, rest;
  ASSERT_TRUE(http_read_head(src, head, rest));
  EXPECT_EQ(head, "POST /x HTTP/1.1\r\nContent-Length: 4");
  EXPECT_EQ(rest, "body+more");
}

TEST(HttpReadHead, FindsTheBlankLineAcrossReadsOfAnySize) {
  const std::string request = "POST / HTTP/1.1\r\nA: b\r\n\r\n{}";
  for (std::size_t chunk = 1; chunk <= request.size(); ++chunk) {
    MemorySource src(request, {chunk});
    std::string head, rest;
    ASSERT_TRUE(http_read_head(src, head, rest)) << chunk;
    EXPECT_EQ(head, "POST / HTTP/1.1\r\nA: b") << chunk;
    // `rest` holds what came with the last read of the head; the body reader completes it.
    EXPECT_EQ(http_read_body(src, rest, 2), "{}") << chunk;
  }
}

TEST(HttpReadHead, FailsWhenThePeerClosesFirst) {
  for (const char* bytes : {"", "POST / HTTP/1.1\r\n", "POST / HTTP/1.1\r\n\r", "GET / HTTP/1.1\n\n"}) {
    MemorySource src(bytes);
    std::string head = "old", rest = "old";
    EXPECT_FALSE(http_read_head(src, head, rest)) << bytes;
  }
}

TEST(HttpReadHead, StopsReadingOnceTheHeadPassesItsLimit) {
  // A megabyte without a blank line: refused after a little over 65535 bytes, not read to the end.
  MemorySource endless(std::string(1 << 20, 'a'));
  std::string head, rest;
  EXPECT_FALSE(http_read_head(endless, head, rest));
  EXPECT_LE(endless.reads(), static_cast<int>(HTTP_HEAD_LIMIT / HTTP_RECV_CHUNK) + 1);

  // The blank line arriving only after 65536 bytes is too late ...
  MemorySource late(std::string(70000, 'a') + "\r\n\r\n", {1000});
  EXPECT_FALSE(http_read_head(late, head, rest));
  // ... while a head of 65000 bytes is read.
  MemorySource big(std::string(65000, 'a') + "\r\n\r\n", {1000});
  EXPECT_TRUE(http_read_head(big, head, rest));
  EXPECT_EQ(head.size(), 65000u);
}

struct LengthCase {
  const char* head;
  long expected;
};

TEST(HttpFindContentLength, ReadsTheHeaderAsStrtolDoes) {
  const LengthCase cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 40", 40},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 40", 40},  // the name is compared in lower case
      {"POST / HTTP/1.1\r\ncontent-length:40\r\nX: 1", 40},
      {"POST / HTTP/1.1\nContent-Length: 7\n", 7},     // bare line feeds split lines too
      {"POST / HTTP/1.1\r\nContent-Length : 40", -1},  // a blank before the colon: not this header
      {"POST / HTTP/1.1\r\n Content-Length: 40", -1},  // nor a blank before the name
      {"POST / HTTP/1.1\r\nHost: x", -1},
      {"POST /content-length:5 HTTP/1.1", -1},  // the request line never matches
      {"POST / HTTP/1.1\r\nContent-Length: 4194304", 4194304},
      {"POST / HTTP/1.1\r\nContent-Length: 4194305", 4194305},
      {"POST / HTTP/1.1\r\nContent-Length: -5", -5},
      {"POST / HTTP/1.1\r\nContent-Length: abc", 0},  // no digits
      {"POST / HTTP/1.1\r\nContent-Length:", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 12abc", 12},
      {"POST / HTTP/1.1\r\nContent-Length: \t+9", 9},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", LONG_MAX},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5", 3},  // the first one counts
  };
  for (const LengthCase& c : cases) EXPECT_EQ(http_find_content_length(c.head), c.expected) << c.head;
}

TEST(HttpRequestLine, TakesTheFirstTwoWords) {
  EXPECT_EQ(http_request_line("POST /cmd HTTP/1.1\r\nHost: x").method, "POST");
  EXPECT_EQ(http_request_line("POST /cmd HTTP/1.1\r\nHost: x").path, "/cmd");
  EXPECT_EQ(http_request_line("GET").method, "GET");
  EXPECT_EQ(http_request_line("GET").path, "");
  EXPECT_EQ(http_request_line("").method, "");
}

TEST(HttpResponseBytes, StatusFixedHeadersAndBody) {
  EXPECT_EQ(http_response_bytes(200, "OK", "{\"a\":1}"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 7\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{\"a\":1}");
  // The length is in bytes, also for text that is not ASCII.
  EXPECT_NE(http_response_bytes(400, "Bad Request", "\xE4\xB8\xAD").find("Content-Length: 3\r\n"),
            std::string::npos);
}

TEST(HttpBodyPreview, ShowsTheTrimmedBodyUpTo120Characters) {
  EXPECT_EQ(http_body_preview("  {\"function\":\"config\"}\r\n"), "{\"function\":\"config\"}");
  const std::string exact(120, 'a');
  EXPECT_EQ(http_body_preview(exact), exact);
  const std::string long_body(200, 'b');
  EXPECT_EQ(http_body_preview(long_body), std::string(120, 'b') + "...");
  // A cut inside a three-byte character backs off to the character's start.
  const std::string wide = std::string(119, 'c') + "\xE4\xB8\xAD" + "tail";
  EXPECT_EQ(http_body_preview(wide), std::string(119, 'c') + "...");
}

// ---- whole requests ----

struct Response {
  int code = 0;
  std::string reason;
  std::string body;
  int count = 0;
};

// One request through serve_http_request on a service of its own.
Response serve_from(ByteSource& src) {
  servers_test::Service service;
  Response r;
  serve_http_request(
      src,
      [&r](int code, const char* reason, const std::string& body) {
        r.code = code;
        r.reason = reason;
        r.body = body;
        ++r.count;
      },
      service.protocol);
  return r;
}

Response serve(const std::string& request, std::vector<std::size_t> chunks = {}) {
  MemorySource src(request, std::move(chunks));
  return serve_from(src);
}

std::string post(const std::string& length_header, const std::string& body) {
  return "POST /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length_header + "\r\n\r\n" + body;
}

const std::string STOP_COUNT = R"({"function":"count","scan":"stop"})";
const std::string NOT_RUNNING_COUNT = R"({"code":200,"message":"scan not running","count":0})";

TEST(ServeHttpRequest, RefusesWhatIsNotAPostWithALength) {
  struct Case {
    const char* name;
    std::string request;
    int code;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 405, HTTP_BODY_405},
      {"post in lower case", "post / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405, HTTP_BODY_405},
      {"no length", post("X-Length: 34", STOP_COUNT), 411, HTTP_BODY_411},
      {"negative length", post("Content-Length: -1", STOP_COUNT), 411, HTTP_BODY_411},
      {"length above 4 MiB", post("Content-Length: 4194305", STOP_COUNT), 411, HTTP_BODY_411},
      {"blank before the colon", post("Content-Length : 34", STOP_COUNT), 411, HTTP_BODY_411},
      {"chunked without length", post("Transfer-Encoding: chunked", "22\r\n" + STOP_COUNT + "\r\n0\r\n\r\n"),
       411, HTTP_BODY_411},
      {"length not a number: empty body", post("Content-Length: many", STOP_COUNT), 400, HTTP_BODY_400},
      {"not a command", post("Content-Length: 18", R"({"function":"nop"})"), 400, HTTP_BODY_400},
  };
  for (const Case& c : cases) {
    const Response r = serve(c.request);
    EXPECT_EQ(r.count, 1) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  EXPECT_EQ(serve("GET / HTTP/1.1\r\n\r\n").reason, "Method Not Allowed");
  EXPECT_EQ(serve(post("Content-Length: -1", "")).reason, "Length Required");
  EXPECT_EQ(serve(post("Content-Length: 0", "")).reason, "Bad Request");
}

TEST(ServeHttpRequest, AnIncompleteHeadGetsNoResponse) {
  EXPECT_EQ(serve("POST / HTTP/1.1\r\nContent-Length: 3\r\n").count, 0);
  EXPECT_EQ(serve(std::string(100000, 'h')).count, 0);
}

TEST(ServeHttpRequest, HandlesTheBodyAsTheTcpProtocolDoes) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {"in one piece", post("Content-Length: 34", STOP_COUNT), {}},
      {"with the TCP terminator", post("Content-Length: 35", STOP_COUNT + ">"), {}},
      {"length header in capitals", post("CONTENT-LENGTH: 34", STOP_COUNT), {}},
      {"body in small pieces", post("Content-Length: 34", STOP_COUNT), {5}},
      {"a second request behind it is ignored",
       post("Content-Length: 34", STOP_COUNT) + "GET / HTTP/1.1\r\n\r\n",
       {}},
      {"cut short by the peer", post("Content-Length: 90", STOP_COUNT), {}},
      {"largest body", post("Content-Length: 4194304", STOP_COUNT + std::string(4194304 - 34, ' ')), {8192}},
  };
  for (const Case& c : cases) {
    const Response r = serve(c.request, c.chunks);
    EXPECT_EQ(r.code, 200) << c.name;
    EXPECT_EQ(r.reason, "OK") << c.name;
    EXPECT_EQ(r.body, NOT_RUNNING_COUNT) << c.name;
  }
}

TEST(ServeHttpRequest, PrintsPathLengthAndPreviewButDispatchesTheWholeBody) {
  // 200 characters: the stop command padded inside the object; the preview ends after 120.
  const std::string body =
      R"({"function":"check","scan":"stop","pad":")" + std::string(200 - 43, 'p') + "\"}";
  ASSERT_EQ(body.size(), 200u);
  testing::internal::CaptureStdout();
  const Response r = serve(post("Content-Length: 200", body));
  const std::string out = testsupport::captured_stdout();
  EXPECT_EQ(out, "[HTTP] POST /cmd (200B): " + body.substr(0, 120) + "...\n");
  EXPECT_EQ(r.body, R"({"code":200,"message":"scan not running"})");
}

// A body that is still short when the receive time limit runs out is answered 408 and not run; one
// cut short because the peer closed its sending side is run as far as it came, as before.
TEST(SocketSource, ABodyIncompleteAtTheTimeLimitGets408AndIsNotDispatched) {
  struct Case {
    const char* name;
    bool peer_closes;
    int code;
    std::string body;
    std::string console;
  };
  const Case cases[] = {
      {"peer falls silent", false, 408, HTTP_BODY_408,
       "[HTTP] POST /cmd 请求体未在接收时限内收全(34/90B)，回复408\n"},
      {"peer closes", true, 200, NOT_RUNNING_COUNT, "[HTTP] POST /cmd (90B): " + STOP_COUNT + "\n"},
  };
  for (const Case& c : cases) {
    Loopback link = connect_loopback();
    ASSERT_NE(link.server, platform::NO_SOCKET);
    testsupport::CommandClient& peer = *link.peer;
    const platform::SOCKET s = link.server;
    ASSERT_TRUE(peer.send_raw(post("Content-Length: 90", STOP_COUNT)));
    if (c.peer_closes) peer.close();
    SocketSource src(s, 200, 5000);  // silent for 200 ms: the time limit of this source
    testing::internal::CaptureStdout();
    const Response r = serve_from(src);
    const std::string out = testsupport::captured_stdout();
    platform::close_socket(s);
    EXPECT_EQ(r.count, 1) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(out, c.console) << c.name;
  }
  EXPECT_EQ(http_response_bytes(408, "Request Timeout", HTTP_BODY_408).substr(0, 31),
            "HTTP/1.1 408 Request Timeout\r\nC");
}

TEST(SocketSource, APeerTricklingItsHeadIsCutOffAtTheRequestDeadline) {
  Loopback link = connect_loopback();
  ASSERT_NE(link.server, platform::NO_SOCKET);
  testsupport::CommandClient& peer = *link.peer;
  const platform::SOCKET s = link.server;
  // One byte every 20 ms: every read gets a byte long before its idle limit, and the whole head
  // would take 1.4 s.
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 34\r\n\r\n";
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> quit{false};
  std::thread trickle([&] {
    for (std::size_t i = 0; i < head.size() && !quit; ++i) {
      if (!peer.send_raw(head.substr(i, 1))) return;
      sent = i + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  SocketSource src(s, 1000, 300);
  std::string got_head, rest;
  const bool complete = http_read_head(src, got_head, rest);
  const std::size_t sent_then = sent.load();
  quit = true;
  trickle.join();
  platform::close_socket(s);
  EXPECT_FALSE(complete);
  EXPECT_LT(sent_then, head.size());  // given up while the peer was still trickling
}

}  // namespace
