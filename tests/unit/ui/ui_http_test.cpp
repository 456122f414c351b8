// The status page's HTTP on memory: what a request gets for its form, method and target, how whole,
// streamed and chunked bodies leave, HEAD, keep-alive with pipelined requests, and the target, query
// and header parsing underneath.

#include "ui_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two routes of each kind: "/a" answers its query back, "/files/" its decoded tail, "/len" streams
// "hello" with its length announced, "/chunks" streams three pieces chunked.
UiRoutes test_routes() {
  UiRoutes routes;
  // The "a:" prefix shows that this route answered, and the query goes back still percent-encoded,
  // so a test sees exactly what the server passed on.
  routes.add("/a", [](const UiRequest& r) { return ui_response(200, "text/plain", "a:" + r.query); });
  routes.add_prefix("/files/", [](const UiRequest& r) { return ui_response(200, "text/plain", r.tail); });
  routes.add("/len", [](const UiRequest&) {
    UiResponse r;
    r.content_type = "application/octet-stream";
    r.stream_length = 5;
    // A stream is called again and again until it returns false. The flag makes the first call
    // write the five bytes announced in stream_length and the second one end the body; the result
    // of write() is handed back so that a failed write ends it too.
    r.stream = [sent = false](const UiWrite& write) mutable {
      if (sent) return false;
      sent = true;
      return write("hello");
    };
    return r;
  });
  routes.add("/chunks", [](const UiRequest&) {
    UiResponse r = ui_response(200, "text/event-stream", "");
    // Calls one to three write "x", "xx" and "xxx"; on the fourth, n < 3 is false, so nothing is
    // written and the stream ends.
    r.stream = [n = 0](const UiWrite& write) mutable { return n < 3 && write(std::string(++n, 'x')); };
    return r;
  });
  // The content type carries a line break and a second header, to show that CR and LF are taken
  // out of a header value before it is sent.
  routes.add("/evil",
             [](const UiRequest&) { return ui_response(200, "text/plain\r\nSet-Cookie: x=1", "e"); });
  return routes;
}

// Everything the server writes for `request`, sent in one piece.
std::string serve(const std::string& request, UiServed* served = nullptr) {
  // One call answers one request. The carry-over buffer starts empty here, so no bytes of an
  // earlier request can mix in, and the sink returns true to report every write as successful.
  const UiRoutes routes = test_routes();
  MemorySource src(request);
  std::string carry;
  std::string out;
  const UiServed s = serve_ui_request(
      src, carry, [&out](std::string_view b) { return out.append(b), true; }, routes);
  if (served) *served = s;
  return out;
}

// Cuts at the first blank line and leaves chunk framing in place. The result is empty both for an
// empty body and for a response with no complete head, so a test that must tell them apart has to
// look at the head as well.
std::string body_of(const std::string& response) {
  const std::size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// Each case pairs a raw request with the exact status line and body. A known path with a wrong
// method gives 405 and an unknown path 404, while a target with a broken escape gives 400 even
// where no route would match.
TEST(UiHttp, EachRequestFormGetsItsStatusAndBody) {
  struct Case {
    const char* request;
    const char* status_line;
    const char* body;
  };
  const Case cases[] = {
      {"GET /a?x=1 HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "a:x=1"},
      {"GET /files/2026%201221/a%2Fb.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "2026 1221/a/b.txt"},
      {"GET /files/..%2f..%2fx HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "../../x"},  // the route checks paths
      {"GET /nope HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", R"({"code":404,"message":"not found"})"},
      {"GET /files HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", R"({"code":404,"message":"not found"})"},
      {"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405 Method Not Allowed",
       R"({"code":405,"message":"the status page is read-only: use GET"})"},
      {"GET a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"code":400,"message":"bad request"})"},
      {"GET /%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"code":400,"message":"bad request"})"},
      {"GET /a%2 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"code":400,"message":"bad request"})"},
      {"GET /a\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"code":400,"message":"bad request"})"},
      {"GET /a HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 Bad Request",
       R"({"code":400,"message":"bad request"})"},
      {"GET /a HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       R"({"code":505,"message":"HTTP version not supported"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string out = serve(c.request);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), c.status_line);
    EXPECT_EQ(body_of(out), c.body);
  }
  // The header value alone is as long as the limit, so the head exceeds it whatever the constant's
  // value is.
  const std::string big = serve("GET /a HTTP/1.1\r\nX: " + std::string(UI_HEAD_LIMIT, 'y') + "\r\n\r\n");
  EXPECT_EQ(big.substr(0, big.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(serve("GET /a HTTP/1.1\r\n"), "");  // the head never ended: nothing is sent
}

TEST(UiHttp, AWholeBodyCarriesItsLengthAndHeadGetsTheHeadOnly) {
  const std::string get = serve("GET /a?q HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\na:q");
  const std::string head = serve("HEAD /a?q HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The body "a:q" is three bytes, so cutting three characters off the GET response leaves its
  // head. HEAD must send exactly that, including Content-Length: 3, although no body follows.
  EXPECT_EQ(head, get.substr(0, get.size() - 3));
  const std::string refused = serve("PUT /a HTTP/1.1\r\n\r\n");
  EXPECT_NE(refused.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << refused;
  // A header value cannot end its line early and add one of its own.
  const std::string evil = serve("GET /evil HTTP/1.1\r\n\r\n");
  EXPECT_NE(evil.find("\r\nContent-Type: text/plainSet-Cookie: x=1\r\n"), std::string::npos) << evil;
}

TEST(UiHttp, StreamsGoOutWithTheirLengthOrChunkedAndEndTheConnection) {
  UiServed served;
  const std::string len = serve("GET /len HTTP/1.1\r\n\r\n", &served);
  EXPECT_EQ(len,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nhello");
  // The request is HTTP/1.1 and did not ask to close, so it is the streamed body that ends the
  // connection.
  EXPECT_FALSE(served.keep_alive);
  const std::string chunks = serve("GET /chunks HTTP/1.1\r\n\r\n", &served);
  EXPECT_NE(chunks.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << chunks;
  // Each piece leaves as its size in hex, a line break, the bytes and another line break; the
  // chunk of size 0 marks the end of the body.
  EXPECT_EQ(body_of(chunks), "1\r\nx\r\n2\r\nxx\r\n3\r\nxxx\r\n0\r\n\r\n");
  EXPECT_FALSE(served.keep_alive);
  EXPECT_EQ(body_of(serve("HEAD /chunks HTTP/1.1\r\n\r\n")), "");  // HEAD never runs the stream
}

TEST(UiHttp, AWriteThatFailsEndsTheStream) {
  UiRoutes routes;
  int calls = 0;
  routes.add("/s", [&calls](const UiRequest&) {
    UiResponse r = ui_response(200, "text/event-stream", "");
    // The limit of 100 calls keeps the test finite should a failed write not stop the stream.
    r.stream = [&calls](const UiWrite& write) { return ++calls < 100 && write("data\n\n"); };
    return r;
  });
  MemorySource src("GET /s HTTP/1.1\r\n\r\n");
  std::string carry;
  int writes = 0;
  // The sink accepts two writes and refuses the third. The head is write one, the first piece
  // write two and the second piece write three, so the stream function must have been called
  // exactly twice.
  serve_ui_request(
      src, carry, [&writes](std::string_view) { return ++writes < 3; }, routes);
  EXPECT_EQ(writes, 3);  // the head, one piece, and the piece that failed
  EXPECT_EQ(calls, 2);
}

TEST(UiHttp, AKeptAliveConnectionAnswersPipelinedRequestsInOrder) {
  const UiRoutes routes = test_routes();
  MemorySource src(
      "GET /a?1 HTTP/1.1\r\nHost: x\r\n\r\nGET /a?2 HTTP/1.1\r\n\r\nGET /a?3 HTTP/1.1\r\nConnection: Close\r\n\r\n"
      "GET /a?4 HTTP/1.1\r\n\r\n");
  // All four requests arrive in one source, and bytes read beyond one request wait in this buffer
  // for the next call. Source and buffer must therefore outlive the loop; a fresh buffer per turn
  // could lose requests.
  std::string carry;
  std::vector<std::string> bodies;
  std::vector<bool> kept;
  for (int i = 0; i < 4; ++i) {
    std::string out;
    // The last argument marks the second request as the final one allowed on the connection. The
    // loop goes on regardless of keep_alive, which is why the third and fourth are still answered.
    const UiServed s = serve_ui_request(
        src, carry, [&out](std::string_view b) { return out.append(b), true; }, routes, i == 1);
    bodies.push_back(body_of(out));
    kept.push_back(s.keep_alive);
    if (i == 0) {
      EXPECT_NE(out.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"a:1", "a:2", "a:3", "a:4"}));
  EXPECT_EQ(kept, (std::vector<bool>{true, false, false, true}));  // the second was the last allowed
  // HTTP/1.0 and a request with a body end the connection.
  UiServed served;
  serve("GET /a HTTP/1.0\r\n\r\n", &served);
  EXPECT_FALSE(served.keep_alive);
  serve("GET /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", &served);
  EXPECT_FALSE(served.keep_alive);
}

TEST(HttpParse, TargetsQueriesAndHeaders) {
  // A plus sign in a path stays a plus sign; only in a query value does it mean a blank. The query
  // is left encoded here, and http_query_value decodes it after the parameters have been split.
  EXPECT_EQ(http_parse_target("/x%41+y?a=%41")->path, "/xA+y");
  EXPECT_EQ(http_parse_target("/x%41+y?a=%41")->query, "a=%41");
  // The expected path is put together from two parts because a plain literal would end at the NUL
  // byte.
  EXPECT_EQ(http_parse_target("/%00")->path, std::string(1, '/') + '\0');
  for (const char* bad : {"", "x", "http://h/x", "/%", "/%4", "/%g0"})
    EXPECT_FALSE(http_parse_target(bad)) << bad;

  struct Q {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  // The first of repeated names wins, a name without "=" has an empty value, and empty pairs are
  // skipped. A broken escape counts as no value at all, unlike the empty string.
  const Q queries[] = {{"page=2&size=10", "size", "10"}, {"a=1&a=2", "a", "1"},
                       {"q=a+b%2Bc", "q", "a b+c"},      {"flag&x=1", "flag", ""},
                       {"x=1", "y", std::nullopt},       {"x=%zz", "x", std::nullopt},
                       {"", "x", std::nullopt},          {"&&x=3", "x", "3"}};
  for (const Q& q : queries)
    EXPECT_EQ(http_query_value(q.query, q.name), q.value) << q.query << " " << q.name;

  const std::string head = "GET /x HTTP/1.1\r\nHost: a\r\nCONNECTION:  Keep-Alive \r\nX-Empty:\r\nbad line";
  EXPECT_EQ(http_header_value(head, "connection"), "Keep-Alive");
  EXPECT_EQ(http_header_value(head, "x-empty"), "");
  // This name spans the request line and the start of the next one. It must not match, since a
  // name is compared within one header line and the request line is no header.
  EXPECT_EQ(http_header_value(head, "get /x http/1.1\r\nhost"), std::nullopt);
  EXPECT_EQ(http_header_value(head, "missing"), std::nullopt);
  // A chunk of size 0 would end the body early, so an empty piece must produce no bytes at all.
  EXPECT_EQ(http_chunk(""), "");
  // 26 is 1a in hex, which shows that the size is not written in decimal.
  EXPECT_EQ(http_chunk(std::string(26, 'z')), "1a\r\n" + std::string(26, 'z') + "\r\n");
}

}  // namespace
