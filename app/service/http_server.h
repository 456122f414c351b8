#pragma once
// The HTTP front end: the same commands as the TCP protocol, as the body of a POST (without the ">"
// terminator); the reply JSON comes back as the response body. One request per connection.
//   200 OK                  the command's reply (a failure inside a command is in the body's code)
//   400 Bad Request         not a command
//   405 Method Not Allowed  the method is not POST
//   408 Request Timeout     the body was not complete when the receive time limit ran out
//   411 Length Required     Content-Length missing, negative or above 4 MiB

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "client_link.h"
#include "command_protocol.h"
#include "config.h"
#include "http_parse.h"

// Runs the HTTP server on c.server.port (with c's connection bounds) until the stop request; returns
// at once when the listening socket cannot be set up. Waits for its connection threads before it
// returns. `c` is the start-up configuration.
void run_http_server(const AppConfig& c, CommandProtocol& protocol);
// The socket setup and the accept loop of run_http_server.
void run_http_server_internal(const AppConfig& c, CommandProtocol& protocol);

// Serves one request on `c` and closes it.
void handle_http_client(ClientRef c, CommandProtocol& protocol);
// Serves one request read from `src` and gives the response (if any) to `respond`: head, method,
// Content-Length, body, the console line, dispatch. Used by handle_http_client, and by tests on memory.
using HttpResponder = std::function<void(int code, const char* reason, const std::string& body)>;
void serve_http_request(ByteSource& src, const HttpResponder& respond, CommandProtocol& protocol);

// Sends the response in as many sends as it takes; a failed send drops the rest.
void http_send_response(platform::SOCKET c, int code, const char* reason, const std::string& body);

// The socket as a byte source: each read waits for bytes at most `idle_timeout_ms`, every read ends
// (TIMED_OUT) once `request_timeout_ms` have passed since the source was made, and a read gives up
// within STOP_POLL_MS (-1) on the stop request, or once `*stop` (when given: a server's own stop)
// is true.
class SocketSource : public ByteSource {
 public:
  explicit SocketSource(platform::SOCKET s, int idle_timeout_ms = HTTP_IDLE_TIMEOUT_MS,
                        int request_timeout_ms = HTTP_REQUEST_TIMEOUT_MS,
                        const std::atomic<bool>* stop = nullptr);
  long read(char* buf, std::size_t size) override;

 private:
  platform::SOCKET s_;
  int idle_timeout_ms_;
  std::chrono::steady_clock::time_point request_deadline_;
  const std::atomic<bool>* stop_;
};
