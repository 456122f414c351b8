#pragma once
// Clients of the command servers for tests, on loopback only: a TCP client that speaks ">"-terminated
// messages with time limits, a minimal HTTP client over raw sockets, and a free-port picker.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read back, closed). Another
// process may take it before the caller binds it; callers retry on a bind failure.
std::uint16_t pick_free_port();

// One TCP connection to 127.0.0.1:port.
class CommandClient {
 public:
  explicit CommandClient(std::uint16_t port,
                         std::chrono::milliseconds connect_timeout = std::chrono::seconds(5));
  ~CommandClient();
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends the bytes as they are (one send call each, so a test decides how packets are cut).
  bool send_raw(const std::string& bytes);
  // Sends `json` followed by ">".
  bool send_message(const std::string& json) { return send_raw(json + ">"); }
  // The next reply without its ">", or empty when none is complete within `timeout` or the server
  // closed first.
  std::optional<std::string> read_reply(std::chrono::milliseconds timeout);
  // Sends a message and reads its reply.
  std::optional<std::string> request(const std::string& json, std::chrono::milliseconds timeout);
  // True when the server closes the connection within `timeout` (bytes arriving meanwhile are kept).
  bool wait_closed(std::chrono::milliseconds timeout);
  // Bytes received but not yet returned as a reply.
  const std::string& pending() const { return buf_; }
  // Forgets the bytes received so far (a reader of an endless stream keeps its memory flat).
  void discard_pending() { buf_.clear(); }
  // Closes at once, abortively (RST) when `reset`.
  void close(bool reset = false);

 private:
  // Reads once, waiting at most `timeout`; false on timeout, close or error.
  bool fill(std::chrono::milliseconds timeout);

  int fd_ = -1;
  bool peer_closed_ = false;
  std::string buf_;
};

struct HttpResponse {
  int status = 0;    // from the status line; 0 when there was none
  std::string head;  // status line and headers, without the blank line
  std::string body;
  std::string raw;  // every byte received
};

// Sends `request` (raw bytes) to 127.0.0.1:port and reads until the server closes the connection.
// Empty when no connection could be made or the server did not close within `timeout`.
std::optional<HttpResponse> http_exchange(std::uint16_t port, const std::string& request,
                                          std::chrono::milliseconds timeout);
// A well-formed POST of `body` with Content-Length.
std::string http_post_request(const std::string& path, const std::string& body);
std::optional<HttpResponse> http_post(std::uint16_t port, const std::string& body,
                                      std::chrono::milliseconds timeout);

}  // namespace testsupport
