#pragma once
// The status page's connections: a listening socket, one accept thread and a fixed pool of connection
// threads, each serving one request per connection from a route table (ui_http.h).
//
// Queue of accepted connections: the accept thread produces, the connection threads consume. It holds
// at most UI_PENDING_CONNECTIONS; a connection accepted while it is full gets 503 at once and is
// closed, so a burst costs neither threads nor unbounded memory. stop() wakes both sides: the accept
// thread ends within STOP_POLL_MS, the connection threads leave the queue, and connections being
// served are shut down (a blocked read or send returns); sockets still queued are closed unserved.
//
// Time limits of a connection: each request head within UI_REQUEST_TIMEOUT_MS and no silence longer
// than UI_IDLE_TIMEOUT_MS in the first one; a kept-alive connection waits at most
// UI_KEEPALIVE_IDLE_MS for its next request and carries at most UI_REQUESTS_PER_CONNECTION, so
// that no peer holds a connection thread for long. A send that cannot proceed for
// UI_SEND_TIMEOUT_MS ends the connection (an event stream's page that stopped reading is dropped
// so). After its last response the connection is ended in order and the peer's last bytes are read
// for at most UI_LINGER_MS, so that a request body nobody read does not turn the close into a reset
// that loses the response.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "ui_http.h"

inline constexpr std::size_t UI_PENDING_CONNECTIONS = 16;
inline constexpr int UI_IDLE_TIMEOUT_MS = 5000;
inline constexpr int UI_REQUEST_TIMEOUT_MS = 10000;
inline constexpr std::uint32_t UI_SEND_TIMEOUT_MS = 5000;
inline constexpr int UI_KEEPALIVE_IDLE_MS = 2000;
inline constexpr std::size_t UI_REQUESTS_PER_CONNECTION = 100;
inline constexpr int UI_LINGER_MS = 1000;
inline constexpr int UI_LISTEN_BACKLOG = 16;

class UiListener {
 public:
  // Serves `routes` (which must outlive the listener) on `threads` connection threads.
  UiListener(const UiRoutes& routes, std::size_t threads);
  ~UiListener();  // stop()
  UiListener(const UiListener&) = delete;
  UiListener& operator=(const UiListener&) = delete;

  // Binds ip:port (0 picks a free port), listens and starts every thread: once it returns true the
  // page answers. False when the address cannot be bound or a thread cannot be made (nothing is left
  // running then). Call once.
  bool start(const std::string& ip, std::uint16_t port);
  // The bound port; 0 before start.
  std::uint16_t port() const { return port_; }
  // Ends the accept thread and every connection, and joins all threads. Idempotent; any thread but a
  // connection thread may call it.
  void stop();

 private:
  void accept_loop();
  void connection_loop();
  void serve(platform::SOCKET s);
  // Takes the next queued connection into `active_`; NO_SOCKET once stopping.
  platform::SOCKET next_connection();
  void finish(platform::SOCKET s);  // out of `active_`, ended in order, closed

  const UiRoutes& routes_;
  const std::size_t thread_count_;
  platform::SOCKET listener_ = platform::NO_SOCKET;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> threads_;

  std::mutex mtx_;  // guards the three below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<platform::SOCKET> pending_;  // accepted, waiting for a connection thread
  std::vector<platform::SOCKET> active_;  // being served; shut down by stop()
  std::atomic<bool> stop_flag_{false};    // the same as stopping_, for the reads' polls
};
