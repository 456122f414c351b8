// The HTTP front end: accept loop, one thread per connection, the request read through a byte source
// and handed to the command dispatcher.

#include "http_server.h"

#include <algorithm>
#include <chrono>

#include "console.h"
#include "platform/net.h"
#include "platform/signals.h"

using Clock = std::chrono::steady_clock;

// The request deadline is fixed here, so a peer that sends one byte at a time cannot push it back
// by keeping each read busy.
SocketSource::SocketSource(platform::SOCKET s, int idle_timeout_ms, int request_timeout_ms,
                           const std::atomic<bool>* stop)
    : s_(s),
      idle_timeout_ms_(idle_timeout_ms),
      request_deadline_(Clock::now() + std::chrono::milliseconds(request_timeout_ms)),
      stop_(stop) {}

long SocketSource::read(char* buf, std::size_t size) {
  // The earlier limit wins: with 5000 ms of idle time allowed and 2000 ms left for the request,
  // this read waits at most 2000 ms. It is computed before the loop, so a retry does not extend
  // it.
  const Clock::time_point deadline =
      std::min(Clock::now() + std::chrono::milliseconds(idle_timeout_ms_), request_deadline_);
  for (;;) {
    if (platform::stop_requested() || (stop_ != nullptr && stop_->load())) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return TIMED_OUT;  // the peer has been silent too long, or its request took too long
    // The wait is cut into slices of at most STOP_POLL_MS so that the stop flags are looked at
    // again; a 0 here only ends a slice, and the deadline check reports the time-out.
    const int ready = platform::wait_readable(s_, static_cast<int>(std::min<long long>(left, STOP_POLL_MS)));
    if (ready == 0) continue;
    long n = -1;
    // A failed wait leaves n at -1 and so shares the handling of a failed receive: retried when
    // interrupted, otherwise returned.
    if (ready > 0) n = platform::recv_some(s_, buf, size);
    if (n < 0 && platform::last_net_error() == platform::NetError::Interrupted) continue;
    return n;
  }
}

void http_send_response(platform::SOCKET c, int code, const char* reason, const std::string& body) {
  const std::string bytes = http_response_bytes(code, reason, body);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // One send may take only part: if 300 of 1000 bytes went out, the next call starts at byte 300
    // with 700 to go.
    const long n = platform::send_some(c, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void serve_http_request(ByteSource& src, const HttpResponder& respond, CommandProtocol& protocol) {
  std::string head;
  std::string rest;
  if (!http_read_head(src, head, rest)) return;  // closed, silent, or a head without end: no response
  const HttpRequestLine line = http_request_line(head);
  // Checked before Content-Length, so a GET without a length is answered 405, not 411. The
  // comparison is exact: "post" is refused too.
  if (line.method != "POST") {
    respond(405, "Method Not Allowed", HTTP_BODY_405);
    return;
  }
  const long cl = http_find_content_length(head);
  // A missing header arrives as -1 and is refused along with negative values. 0 passes and gives
  // an empty body; 4194304 passes, 4194305 does not.
  if (cl < 0 || cl > HTTP_MAX_BODY) {
    respond(411, "Length Required", HTTP_BODY_411);
    return;
  }
  bool timed_out = false;
  const std::string body = http_read_body(src, std::move(rest), cl, &timed_out);
  const std::string request = "[HTTP] POST " + printable(line.path);
  if (timed_out) {
    // A body that is still arriving when the time is up is not a command: running half of it could
    // start a scan the client never asked for.
    console_line(request + " 请求体未在接收时限内收全(" + std::to_string(body.size()) + "/" +
                 std::to_string(cl) + "B)，回复408");
    respond(408, "Request Timeout", HTTP_BODY_408);
    return;
  }
  console_line(request + " (" + std::to_string(cl) + "B): " + printable(http_body_preview(body)));
  TextReply out;
  if (protocol.dispatch(body, out)) {
    respond(200, "OK", out.text());
  } else {
    respond(400, "Bad Request", HTTP_BODY_400);
  }
}

void handle_http_client(ClientRef c, CommandProtocol& protocol) {
  SocketSource src(c->socket());
  serve_http_request(
      src,
      [&c](int code, const char* reason, const std::string& body) {
        http_send_response(c->socket(), code, reason, body);
      },
      protocol);
  // Reached also when no response was given, as after an incomplete head.
  c->hang_up();
}

void run_http_server_internal(const AppConfig& c, CommandProtocol& protocol) {
  const std::uint16_t port = c.server.port;
  // The last text is a complete HTTP response, head included, built once before the accept loop
  // starts.
  const ServerTexts texts{
      "[错误] 创建HTTP监听socket失败!",
      "[错误] 绑定HTTP端口 ",
      "[错误] HTTP监听失败!",
      "[HTTP] 初始化完成，等待 POST 命令 {\"function\":\"count\",\"scan\":\"start\",...} ...",
      "[HTTP] accept失败，重试...",
      "[HTTP]",
      http_response_bytes(503, "Service Unavailable", REPLY_TOO_MANY_CONNECTIONS)};
  RequestCoordinator& requests = protocol.requests();
  // Both callbacks hold references into `protocol`, which must therefore outlive the connection
  // threads.
  serve_until_stop(
      port, c.server.max_clients, c.server.listen_backlog, texts,
      [&requests] { return requests.start_auto_stop_or_report(); },
      [&protocol](ClientRef client) { handle_http_client(std::move(client), protocol); });
}

void run_http_server(const AppConfig& c, CommandProtocol& protocol) {
  console_line("\n========== HTTP服务端模式 ==========");
  console_line("[HTTP] 监听端口: " + std::to_string(c.server.port) +
               "  |  POST json body(与TCP协议相同, 不带结尾'>')");
  run_http_server_internal(c, protocol);
}
