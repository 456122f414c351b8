#include "support/net_client.h"

#include <cstdlib>

#include "platform/net.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds: 0.9 ms left already counts as 0. A deadline that has passed
// also gives 0, never a negative wait.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The caller owns the returned descriptor; on failure the socket is already closed and the result
// is -1.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  const platform::SOCKET s = platform::tcp_socket();
  if (s == platform::NO_SOCKET) return -1;
  if (!platform::connect_ipv4(s, "127.0.0.1", port, static_cast<std::uint32_t>(timeout.count()))) {
    platform::close_socket(s);
    return -1;
  }
  // Without this, small sends could be held back and merged, and a test could not decide how its
  // packets are cut.
  platform::set_tcp_nodelay(s);
  return static_cast<int>(s);
}

}  // namespace

std::uint16_t pick_free_port() {
  const platform::SOCKET s = platform::tcp_socket();
  if (s == platform::NO_SOCKET) return 0;
  std::uint16_t port = 0;
  // Binding to port 0 lets the system choose; if the bind fails, the result stays 0, as when no
  // socket could be made.
  if (platform::bind_ipv4(s, "127.0.0.1", 0)) port = platform::local_port(s);
  platform::close_socket(s);
  return port;
}

CommandClient::CommandClient(std::uint16_t port, std::chrono::milliseconds connect_timeout)
    : fd_(connect_loopback(port, connect_timeout)) {}

CommandClient::~CommandClient() {
  close();
}

// Can be called repeatedly: fd_ becomes -1, so the destructor does nothing after an explicit
// close. buf_ is kept, so complete replies already received can still be read.
void CommandClient::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) platform::set_abortive_close(fd_);
  platform::close_socket(fd_);
  fd_ = -1;
}

bool CommandClient::send_raw(const std::string& bytes) {
  if (fd_ < 0) return false;
  return platform::send_all(fd_, bytes.data(), bytes.size());
}

bool CommandClient::fill(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || peer_closed_) return false;
  if (platform::wait_readable(fd_, static_cast<int>(timeout.count())) != 1) return false;
  char buf[65536];
  const long n = platform::recv_some(fd_, buf, sizeof buf);
  if (n <= 0) {
    // An orderly close and a receive error count alike; a mere timeout returned earlier and leaves
    // the flag false.
    peer_closed_ = true;
    return false;
  }
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> CommandClient::read_reply(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before any wait, so a buffered reply is returned even with a zero
    // timeout or after the server closed. With "a>b>c" buffered, two calls give "a" and "b", and
    // "c" stays pending.
    const std::size_t gt = buf_.find('>');
    if (gt != std::string::npos) {
      std::string reply = buf_.substr(0, gt);
      buf_.erase(0, gt + 1);
      return reply;
    }
    const int left = ms_left(deadline);
    if (left == 0 || !fill(std::chrono::milliseconds(left))) {
      // A failed fill() alone does not end the loop: while time remains and the connection stands,
      // it tries again.
      if (ms_left(deadline) == 0 || peer_closed_ || fd_ < 0) return std::nullopt;
    }
  }
}

std::optional<std::string> CommandClient::request(const std::string& json,
                                                  std::chrono::milliseconds timeout) {
  // Replies are matched by order alone: one left unread from an earlier message would be returned
  // here first.
  if (!send_message(json)) return std::nullopt;
  return read_reply(timeout);
}

bool CommandClient::wait_closed(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!peer_closed_) {
    const int left = ms_left(deadline);
    if (left == 0 || fd_ < 0) return false;
    // The result is ignored because only peer_closed_ decides; received bytes just lead to another
    // round.
    fill(std::chrono::milliseconds(left));
  }
  return true;
}

std::optional<HttpResponse> http_exchange(std::uint16_t port, const std::string& request,
                                          std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const int fd = connect_loopback(port, timeout);
  if (fd < 0) return std::nullopt;
  HttpResponse r;
  bool closed = false;
  if (platform::send_all(fd, request.data(), request.size())) {
    char buf[65536];
    while (ms_left(deadline) > 0) {
      if (platform::wait_readable(fd, ms_left(deadline)) != 1) break;
      const long n = platform::recv_some(fd, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
        break;
      }
      r.raw.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    closed = true;  // the server refused the rest; what it sent back still counts
  }
  platform::close_socket(fd);
  // Running out of time discards even a partly received response.
  if (!closed) return std::nullopt;
  const std::size_t end = r.raw.find("\r\n\r\n");
  // Without a blank line `end` is npos, so everything received becomes the head and the body stays
  // empty.
  r.head = r.raw.substr(0, end);
  if (end != std::string::npos) r.body = r.raw.substr(end + 4);
  // 9 is the length of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  if (r.head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

std::string http_post_request(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::optional<HttpResponse> http_post(std::uint16_t port, const std::string& body,
                                      std::chrono::milliseconds timeout) {
  return http_exchange(port, http_post_request("/", body), timeout);
}

}  // namespace testsupport
