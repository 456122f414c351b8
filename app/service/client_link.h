#pragma once
// Connections of the command servers and the way replies leave.
//
// A ClientLink owns one accepted socket. It is shared (ClientRef) by the connection's own thread and
// by a running request whose auto-stop result is pushed to it, and the socket is closed only when the
// last holder lets go: a late push can never reach a closed socket or one whose number the system has
// already handed to a newer connection. Sends are serialised per link, so a pushed result and the
// connection's own reply never interleave.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net.h"
#include "reply_sink.h"

class ClientLink : public ResultTarget {
 public:
  explicit ClientLink(platform::SOCKET s) : s_(s) {}
  ~ClientLink() override;  // closes the socket
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  platform::SOCKET socket() const { return s_; }
  // Sends all of `bytes` (under the link's send lock); false when the peer is gone or the send
  // time limit ran out. A vanished peer costs nothing (no signal). A failed send ends the link: a
  // peer that has not taken its replies for the whole send time limit gets no further sends (each
  // would wait the full limit again) and is hung up, which also ends its connection's thread.
  bool send(const std::string& bytes);
  // True once a send has failed.
  bool broken() const { return broken_.load(); }
  // When the last send on this link ended (steady clock); the epoch before the first.
  std::chrono::steady_clock::time_point last_send() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_send_.load()));
  }
  // Ends both directions now (the peer sees the close); the socket itself is released with the link.
  void hang_up();
  // Sends `text` as a reply, with the ">" terminator (frame_reply); what a timed result takes.
  bool push(const std::string& text) override;

 private:
  friend class ConnectionReply;
  bool send_locked(const std::string& bytes);  // the caller holds send_mtx_

  const platform::SOCKET s_;
  std::mutex send_mtx_;
  std::atomic<bool> broken_{false};
  std::atomic<std::chrono::steady_clock::rep> last_send_{0};
};

using ClientRef = std::shared_ptr<ClientLink>;

// The reply to one command received on a connection: sent with the ">" terminator. hold() keeps the
// connection's send lock from then until the reply has been sent, so that the reply leaves before
// anything another thread pushes to the same connection meanwhile (the start acknowledgement before
// the result of a timed scan that the auto-stop already finished). The send lock is taken before the
// request lock, never while holding it, so no send waits under the request lock.
class ConnectionReply : public ReplySink {
 public:
  explicit ConnectionReply(ClientRef client) : client_(std::move(client)) {}
  void reply(const std::string& text) override;
  void hold() override;
  std::shared_ptr<ResultTarget> push_target() override { return client_; }

 private:
  ClientRef client_;
  std::unique_lock<std::mutex> held_;
};

// The connection threads of one server. They run detached, because a connection lives as long as its
// peer wants and nobody waits for it while the server runs; the server waits here for the last of
// them before it returns, so none outlives the request state, the driver or the console it uses.
class ConnectionThreads {
 public:
  // Marks one more thread as live; its Ticket, held for the thread's whole life, marks it ended.
  class Ticket {
   public:
    explicit Ticket(ConnectionThreads& owner) : owner_(&owner) {}
    Ticket(Ticket&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { release(); }
    // Marks the thread ended now (once).
    void release();

   private:
    ConnectionThreads* owner_;
  };

  Ticket enter();
  // Blocks until every thread that entered has ended.
  void wait_all();
  int live() const;

 private:
  void leave();

  mutable std::mutex mtx_;
  std::condition_variable cv_;
  int live_ = 0;  // guarded by mtx_
};

// Time limits of accepted sockets: a peer that stops reading cannot pin a server thread in send, and
// an HTTP peer that stops sending ends its connection (command connections may idle without limit).
inline constexpr std::uint32_t SEND_TIMEOUT_MS = 10000;
inline constexpr int HTTP_IDLE_TIMEOUT_MS = 10000;
// The whole head and body of an HTTP request must arrive within this time, so that a peer trickling
// a byte now and then cannot hold its connection thread for ever.
inline constexpr int HTTP_REQUEST_TIMEOUT_MS = 30000;
// How often blocked server threads look at the stop request.
inline constexpr int STOP_POLL_MS = 100;
// TCP keepalive of every accepted connection: a peer that vanished without closing (a controller
// rebooted, a cable pulled) is probed after KEEPALIVE_IDLE_S quiet seconds, every
// KEEPALIVE_INTERVAL_S; when it answers none of the probes its connection ends and its place is free
// again: after 2 minutes on Linux (6 probes), 2 minutes 40 seconds on Windows (10 probes).
inline constexpr int KEEPALIVE_IDLE_S = 60;
inline constexpr int KEEPALIVE_INTERVAL_S = 10;

// The console lines of one server's listening socket and accept loop.
struct ServerTexts {
  std::string create_failed;  // error line when no socket can be created
  std::string bind_failed;    // error line when binding fails: this text, the port, " 失败!"
  std::string listen_failed;  // error line when listening fails
  std::string ready;          // printed once connections are taken
  std::string accept_failed;  // printed for each failed accept
  std::string tag;            // "[TCP]" or "[HTTP]", heading the line about refused connections
  std::string refusal;        // the bytes a connection refused at max_clients gets before it is closed
};

// At most one console line a second about connections refused at the bound, however fast they come;
// each line says how many were refused since the previous one. One per accept loop.
class RefusalReport {
 public:
  RefusalReport(std::string tag, int max_clients) : tag_(std::move(tag)), max_clients_(max_clients) {}
  void refused();

 private:
  std::string tag_;
  int max_clients_;
  int unreported_ = 0;
  bool printed_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Accepts connections on `listener` until the stop request, polling it every STOP_POLL_MS, and serves
// each on a detached thread counted in `threads`. Accepted sockets get the send time limit and TCP
// keepalive. While `max_clients` connections are served, one more gets `texts.refusal` and is closed
// as soon as it is accepted (reported by a RefusalReport), so the descriptors and threads of the
// service stay bounded, the refused peer learns why, and the connected controllers keep being served. A
// failed accept prints `texts.accept_failed` and is retried after a short pause. The caller closes the
// listener and then waits for `threads`.
void accept_until_stop(platform::SOCKET listener, const ServerTexts& texts, int max_clients,
                       ConnectionThreads& threads, const std::function<void(ClientRef)>& serve);

// The life of one command server: a listening socket on every interface at `port` with room for
// `backlog` connections not yet accepted (server.listen_backlog), then `before_serving` (false ends
// the server, the socket closed), the ready line, connections served by `serve` (at most
// `max_clients` at once) until the stop request, and finally the wait for the last connection
// thread. Returns early, after the matching error line, when the socket cannot be set up.
void serve_until_stop(std::uint16_t port, int max_clients, int backlog, const ServerTexts& texts,
                      const std::function<bool()>& before_serving,
                      const std::function<void(ClientRef)>& serve);
