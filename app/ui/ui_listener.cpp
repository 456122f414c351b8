/*
 * Accepts connections on one thread and serves them on a fixed number of others. An accepted
 * socket waits in `pending_`, moves to `active_` when a connection thread takes it, and is closed
 * when that thread is done with it. `mtx_` guards both lists and the stop state, and `cv_` wakes
 * threads waiting for a socket or for the stop. Stopping shuts down the active sockets, joins
 * every thread and only then closes what is left.
 */
#include "ui_listener.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "client_link.h"
#include "http_server.h"

namespace {

constexpr const char* REFUSAL_BODY = "{\"code\":503,\"message\":\"too many connections\"}";

// Reads and drops what the peer still sends until it closes, at most UI_LINGER_MS and 64 KiB.
void drain(platform::SOCKET s) {
  // Closing a socket with unread input can make TCP reset the connection and lose a response still
  // on its way. The deadline is set once, so a peer that trickles bytes cannot extend it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(UI_LINGER_MS);
  char buf[4096];
  for (std::size_t total = 0; total < 64 * 1024;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    if (left <= 0 || platform::wait_readable(s, static_cast<int>(left)) != 1) return;
    const long n = platform::recv_some(s, buf, sizeof buf);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace

UiListener::UiListener(const UiRoutes& routes, std::size_t threads)
    : routes_(routes), thread_count_(threads) {}

UiListener::~UiListener() {
  stop();
}

bool UiListener::start(const std::string& ip, std::uint16_t port) {
  listener_ = platform::tcp_socket();
  if (listener_ == platform::NO_SOCKET) return false;
  // Reusable at once after a restart, but never shared: a second service is told the port is taken.
  platform::prepare_listener(listener_);
  if (!platform::bind_ipv4(listener_, ip, port) || !platform::listen_socket(listener_, UI_LISTEN_BACKLOG)) {
    platform::close_socket(listener_);
    listener_ = platform::NO_SOCKET;
    return false;
  }
  // Read back from the socket, because binding port 0 lets the system choose one.
  port_ = platform::local_port(listener_);
  try {
    for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { connection_loop(); });
    acceptor_ = std::thread([this] { accept_loop(); });
  } catch (const std::system_error&) {
    // Threads already started have to be joined: destroying a joinable std::thread ends the
    // program.
    stop();
    return false;
  }
  return true;
}

void UiListener::stop() {
  {
    // Changing the state under the lock keeps a thread from missing the wake-up between testing
    // its condition and going to sleep. Shutting the sockets down wakes threads blocked on them;
    // closing them stays with their own threads.
    std::lock_guard<std::mutex> lock(mtx_);
    stopping_ = true;
    stop_flag_ = true;
    for (const platform::SOCKET s : active_) platform::shutdown_both(s);
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // No lock is needed here, as every thread that used the list has been joined.
  for (const platform::SOCKET s : pending_) platform::close_socket(s);
  pending_.clear();
  if (listener_ != platform::NO_SOCKET) platform::close_socket(listener_);
  listener_ = platform::NO_SOCKET;
}

void UiListener::accept_loop() {
  while (!stop_flag_) {
    // The wait is bounded so that the loop looks at the stop flag again even when nobody connects.
    const int ready = platform::wait_readable(listener_, STOP_POLL_MS);
    if (ready == 0) continue;
    const platform::SOCKET s = ready > 0 ? platform::accept_socket(listener_) : platform::NO_SOCKET;
    if (s == platform::NO_SOCKET) {
      // A lasting failure (no descriptors left) neither spins nor ends the page.
      std::unique_lock<std::mutex> lock(mtx_);
      cv_.wait_for(lock, std::chrono::milliseconds(STOP_POLL_MS), [this] { return stopping_; });
      continue;
    }
    // Set before the socket is handed on, so it also bounds the refusal sent below.
    platform::set_send_timeout(s, UI_SEND_TIMEOUT_MS);
    {
      std::lock_guard<std::mutex> lock(mtx_);
      if (!stopping_ && pending_.size() < UI_PENDING_CONNECTIONS) {
        pending_.push_back(s);
        cv_.notify_one();
        continue;
      }
    }
    // Reached when the queue is full or a stop has begun; the lock is already released, so a slow
    // peer does not hold up the connection threads.
    const std::string refusal =
        http_response_head(503, {{"Content-Type", "application/json; charset=utf-8"},
                                 {"Content-Length", std::to_string(std::strlen(REFUSAL_BODY))},
                                 {"Connection", "close"}}) +
        REFUSAL_BODY;
    platform::send_all(s, refusal.data(), refusal.size());
    platform::shutdown_send(s);
    platform::close_socket(s);
  }
}

platform::SOCKET UiListener::next_connection() {
  std::unique_lock<std::mutex> lock(mtx_);
  cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
  // A stop wins over waiting sockets, which stop() closes itself.
  if (stopping_) return platform::NO_SOCKET;
  const platform::SOCKET s = pending_.front();
  pending_.pop_front();
  // Listed under the same lock as the removal from `pending_`, so stop() finds the socket in one
  // list or the other.
  active_.push_back(s);
  return s;
}

void UiListener::connection_loop() {
  for (platform::SOCKET s; (s = next_connection()) != platform::NO_SOCKET;) serve(s);
}

void UiListener::serve(platform::SOCKET s) {
  const UiWrite write = [s](std::string_view bytes) {
    return platform::send_all(s, bytes.data(), bytes.size());
  };
  // Lives outside the loop because a client may send its next request before the answer to this
  // one.
  std::string carry;
  UiServed served;
  for (std::size_t n = 0; n < UI_REQUESTS_PER_CONNECTION; ++n) {
    SocketSource src(s, n == 0 ? UI_IDLE_TIMEOUT_MS : UI_KEEPALIVE_IDLE_MS, UI_REQUEST_TIMEOUT_MS,
                     &stop_flag_);
    // The last permitted request is served with `last` set, so its response announces the close.
    served = serve_ui_request(src, carry, write, routes_, n + 1 == UI_REQUESTS_PER_CONNECTION);
    if (!served.keep_alive) break;
  }
  // Status 0 means nothing was answered, so there is no response to protect. A stop skips the
  // wait, which would delay its join.
  if (served.status != 0 && !stop_flag_) {
    platform::shutdown_send(s);
    drain(s);
  }
  finish(s);
}

void UiListener::finish(platform::SOCKET s) {
  // Removal and close share the lock: once closed, the socket's number may be given to a new
  // connection, and stop() must not shut that one down by mistake.
  std::lock_guard<std::mutex> lock(mtx_);
  active_.erase(std::find(active_.begin(), active_.end(), s));
  platform::close_socket(s);
}
