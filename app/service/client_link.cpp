#include "client_link.h"

#include <system_error>
#include <thread>
#include <utility>

#include "console.h"
#include "platform/signals.h"
#include "tcp_framing.h"

ClientLink::~ClientLink() {
  platform::close_socket(s_);
}

bool ClientLink::send(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(send_mtx_);
  return send_locked(bytes);
}

bool ClientLink::send_locked(const std::string& bytes) {
  if (broken_.load()) return false;
  const bool sent = platform::send_all(s_, bytes.data(), bytes.size());
  last_send_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  if (sent) return true;
  broken_.store(true);
  platform::shutdown_both(s_);
  return false;
}

void ClientLink::hang_up() {
  platform::shutdown_both(s_);
}

bool ClientLink::push(const std::string& text) {
  const std::string framed = frame_reply(text);
  return framed.empty() || send(framed);
}

void ConnectionReply::hold() {
  if (!held_.owns_lock()) held_ = std::unique_lock<std::mutex>(client_->send_mtx_);
}

void ConnectionReply::reply(const std::string& text) {
  const std::string framed = frame_reply(text);
  if (held_.owns_lock()) {
    if (!framed.empty()) client_->send_locked(framed);
    held_.unlock();
    return;
  }
  if (!framed.empty()) client_->send(framed);
}

void ConnectionThreads::Ticket::release() {
  ConnectionThreads* owner = owner_;
  // Cleared before leave, so the destructor's later call finds null and the count drops only once.
  owner_ = nullptr;
  if (owner != nullptr) owner->leave();
}

ConnectionThreads::Ticket ConnectionThreads::enter() {
  std::lock_guard<std::mutex> lock(mtx_);
  ++live_;
  return Ticket(*this);
}

void ConnectionThreads::leave() {
  // Notified under the lock: the waiter cannot return (and the owner go away) before this call is done.
  std::lock_guard<std::mutex> lock(mtx_);
  --live_;
  cv_.notify_all();
}

void ConnectionThreads::wait_all() {
  std::unique_lock<std::mutex> lock(mtx_);
  cv_.wait(lock, [this] { return live_ == 0; });
}

int ConnectionThreads::live() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return live_;
}

void RefusalReport::refused() {
  ++unreported_;
  const auto now = std::chrono::steady_clock::now();
  // The first refusal prints at once. With refusals at 0, 0.2, 0.5 and 1.1 seconds, the lines say
  // 1 and then 3; the two in between only raise the counter.
  if (printed_ && now - last_ < std::chrono::seconds(1)) return;
  console_line(tag_ + " 连接数已达上限 server.max_clients=" + std::to_string(max_clients_) +
               "，已关闭新连接 " + std::to_string(unreported_) + " 个");
  printed_ = true;
  last_ = now;
  unreported_ = 0;
}

namespace {

// Longest wait of the accept loop for a refused connection's reply to leave.
constexpr std::uint32_t REFUSAL_SEND_TIMEOUT_MS = 100;
// Most bytes of a refused connection's request read away before it is closed.
constexpr std::size_t REFUSAL_DRAIN_BYTES = 64 * 1024;

// A connection over the bound: its reply, the end of the stream, and what it already sent read away,
// so that the close does not reset the connection before the peer has read the reply.
void refuse_connection(platform::SOCKET s, const std::string& reply) {
  platform::set_send_timeout(s, REFUSAL_SEND_TIMEOUT_MS);
  platform::send_all(s, reply.data(), reply.size());
  platform::shutdown_send(s);
  char buf[4096];
  std::size_t drained = 0;
  while (drained < REFUSAL_DRAIN_BYTES && platform::wait_readable(s, 0) > 0) {
    const long n = platform::recv_some(s, buf, sizeof buf);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  platform::close_socket(s);
}

}  // namespace

void accept_until_stop(platform::SOCKET listener, const ServerTexts& texts, int max_clients,
                       ConnectionThreads& threads, const std::function<void(ClientRef)>& serve) {
  RefusalReport refusals(texts.tag, max_clients);
  while (!platform::stop_requested()) {
    const int ready = platform::wait_readable(listener, STOP_POLL_MS);
    if (ready == 0) continue;
    platform::SOCKET s = platform::NO_SOCKET;
    if (ready > 0) s = platform::accept_socket(listener);
    if (s == platform::NO_SOCKET) {
      if (platform::last_net_error() == platform::NetError::Interrupted) continue;
      console_line(texts.accept_failed);
      // A pause, so that a lasting failure (no descriptors left) neither spins nor floods the console.
      platform::wait_for_stop(STOP_POLL_MS);
      continue;
    }
    if (threads.live() >= max_clients) {
      // Accepted only to be refused: the peer learns at once why, instead of waiting in the backlog.
      refuse_connection(s, texts.refusal);
      refusals.refused();
      continue;
    }
    platform::set_send_timeout(s, SEND_TIMEOUT_MS);
    platform::set_keepalive(s, KEEPALIVE_IDLE_S, KEEPALIVE_INTERVAL_S);
    ClientRef client = std::make_shared<ClientLink>(s);
    ConnectionThreads::Ticket ticket = threads.enter();
    try {
      std::thread([ticket = std::move(ticket), client = std::move(client), serve_fn = serve]() mutable {
        serve_fn(std::move(client));
        serve_fn = nullptr;
        ticket.release();  // the last step: nothing of the server is touched after it
      }).detach();
    } catch (const std::system_error&) {
      console_error("[错误] 无法为新连接创建线程, 连接已关闭");
    }
  }
}

void serve_until_stop(std::uint16_t port, int max_clients, int backlog, const ServerTexts& texts,
                      const std::function<bool()>& before_serving,
                      const std::function<void(ClientRef)>& serve) {
  const platform::SOCKET ls = platform::tcp_socket();
  if (ls == platform::NO_SOCKET) {
    console_error(texts.create_failed);
    return;
  }
  platform::prepare_listener(ls);
  if (!platform::bind_ipv4(ls, "", port)) {
    console_error(texts.bind_failed + std::to_string(port) + " 失败!");
    platform::close_socket(ls);
    return;
  }
  if (!platform::listen_socket(ls, backlog)) {
    console_error(texts.listen_failed);
    platform::close_socket(ls);
    return;
  }
  if (!before_serving()) {
    platform::close_socket(ls);
    return;
  }
  console_line(texts.ready);
  ConnectionThreads threads;
  accept_until_stop(ls, texts, max_clients, threads, serve);
  platform::close_socket(ls);
  threads.wait_all();
}
