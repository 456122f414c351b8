#pragma once
// The status page's HTTP: its routes and the serving of one request, from bytes to response bytes.
// No socket here (ui_listener.h brings the connections): a request is read from a ByteSource and the
// response leaves through a writer, so tests and the fuzzer feed memory.
//
// What a request may be: GET or HEAD (anything else gets 405), an origin-form target ("/path?query",
// else 400), HTTP/1.0 or 1.1 (else 505), a head of at most UI_HEAD_LIMIT bytes (else 431). A body
// is never read. An HTTP/1.1 request without "Connection: close" and without a body may be followed
// by further ones on the same connection (keep-alive) after a whole-body response; an event stream,
// a file, a refusal of the request's form or an HTTP/1.0 request ends the connection.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_parse.h"

inline constexpr std::size_t UI_HEAD_LIMIT = 8192;

// One request as a route sees it.
struct UiRequest {
  std::string method;  // "GET" or "HEAD"
  std::string path;    // decoded ("/files/2026 1221/x" for "/files/2026%201221/x")
  std::string tail;    // for a prefix route: the decoded path after the prefix; else empty
  std::string query;   // as sent, without "?"; read it with http_query_value
  std::string head;    // the request head, for http_header_value
};

// Sends bytes to the page; false when the page is gone or stalled past the send time limit.
using UiWrite = std::function<bool(std::string_view bytes)>;

// A route's answer. With `stream` empty the response is `body` with its Content-Length. With
// `stream` set, the body is what it writes: it is called again and again until it returns false (or a
// write fails); with `stream_length` >= 0 the response announces that length (a file), else the body
// goes out chunked (an event stream) until the stream ends. A HEAD request gets the head only: the
// stream is never called. Whatever the stream holds is released when the response is destroyed,
// after the connection's last byte.
struct UiResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<HttpHeader> headers;  // besides Content-Type, Content-Length and Connection
  std::function<bool(const UiWrite&)> stream;
  long long stream_length = -1;
};

// A whole-body response of `status` with `content_type`, marked not to be cached or sniffed (every
// answer of the page shows a moment that has passed).
UiResponse ui_response(int status, std::string content_type, std::string body);
// {"code":<status>,"message":<message as a JSON string>} as application/json.
UiResponse ui_json_error(int status, const std::string& message);

using UiHandler = std::function<UiResponse(const UiRequest&)>;

// The page's routes: an exact path, or a prefix that takes every path beginning with it. The first
// route added that matches wins. Filled before the listener starts and read only afterwards, so
// connection threads read it without a lock.
class UiRoutes {
 public:
  void add(std::string path, UiHandler handler);
  void add_prefix(std::string prefix, UiHandler handler);
  // The handler for `path` and, for a prefix route, the rest of the path in `tail`; null when none.
  const UiHandler* find(const std::string& path, std::string& tail) const;

 private:
  struct Route {
    std::string path;
    bool prefix;
    UiHandler handler;
  };
  std::vector<Route> routes_;
};

// What serving one request did.
struct UiServed {
  int status = 0;           // the status code sent; 0 when nothing was (the peer closed or stalled)
  bool keep_alive = false;  // the connection may carry the next request
};

// Reads one request from `carry` (the bytes left over from the previous request of the connection)
// and then `src`, and answers it through `write` from `routes` (404 when no route takes its path).
// Nothing is written when the peer closes, stalls or fails before the end of the head. On return
// `carry` holds the bytes received after this request's head. With `last` the response ends the
// connection whatever the request asks.
UiServed serve_ui_request(ByteSource& src, std::string& carry, const UiWrite& write, const UiRoutes& routes,
                          bool last = false);
