// The status page's listener over loopback: its bound on connections (the pool and the queue before
// it, then 503), and a stop that ends connections blocked in a send or waiting for a request.

#include "ui_listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "support/net_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CommandClient;

// A route that holds its connection thread until released, and says when it has begun.
struct Gate {
  std::mutex mtx;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait_for(lock, 10s, [this] { return entered; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mtx);
      open = true;
    }
    cv.notify_all();
  }
};

constexpr const char* GET_A = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(UiListener, BeyondItsThreadsAndTheirQueueAConnectionGets503) {
  Gate gate;
  UiRoutes routes;
  routes.add("/a", [](const UiRequest&) { return ui_response(200, "text/plain", "a"); });
  routes.add("/hold", [&gate](const UiRequest&) {
    std::unique_lock<std::mutex> lock(gate.mtx);
    gate.entered = true;
    gate.cv.notify_all();
    gate.cv.wait_for(lock, 10s, [&gate] { return gate.open; });
    return ui_response(200, "text/plain", "held");
  });
  UiListener listener(routes, 1);
  ASSERT_TRUE(listener.start("127.0.0.1", 0));
  CommandClient holder(listener.port());
  ASSERT_TRUE(holder.send_raw("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n"));
  gate.wait_entered();  // the only connection thread is busy from here on

  std::vector<std::unique_ptr<CommandClient>> queued;
  for (std::size_t i = 0; i < UI_PENDING_CONNECTIONS; ++i) {
    queued.push_back(std::make_unique<CommandClient>(listener.port()));
    ASSERT_TRUE(queued.back()->send_raw(GET_A));
  }
  CommandClient refused(listener.port());  // accepted after all of them: the queue is full
  refused.send_raw(GET_A);
  ASSERT_TRUE(refused.wait_closed(10s));
  EXPECT_EQ(
      refused.pending(),
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 45\r\nConnection: close\r\n\r\n{\"code\":503,\"message\":\"too many connections\"}");

  // Every queued connection is served in turn; each client closes once answered, as a browser does
  // (the server reads a peer's last bytes until then, for at most UI_LINGER_MS).
  gate.release();
  ASSERT_TRUE(holder.wait_closed(10s));
  EXPECT_NE(holder.pending().find("\r\n\r\nheld"), std::string::npos);
  holder.close();
  for (auto& c : queued) {
    ASSERT_TRUE(c->wait_closed(10s));
    EXPECT_EQ(c->pending().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c->pending();
    c->close();
  }
}

// A page that stopped reading its endless stream (its server blocked in a send), one that is still
// sending its request and one kept alive between requests: stop() ends all three and returns.
TEST(UiListener, StopEndsBlockedSendsAndWaitingReads) {
  UiRoutes routes;
  routes.add("/a", [](const UiRequest&) { return ui_response(200, "text/plain", "a"); });
  routes.add("/flood", [](const UiRequest&) {
    UiResponse r = ui_response(200, "application/octet-stream", "");
    r.stream = [](const UiWrite& write) { return write(std::string(64 * 1024, 'x')); };
    return r;
  });
  auto listener = std::make_unique<UiListener>(routes, 4);
  ASSERT_TRUE(listener->start("127.0.0.1", 0));
  CommandClient stalled(listener->port());
  stalled.send_raw("GET /flood HTTP/1.1\r\n\r\n");
  CommandClient half(listener->port());
  half.send_raw("GET /a HTTP/1.1\r\n");
  CommandClient kept(listener->port());
  kept.send_raw("GET /a HTTP/1.1\r\n\r\n");
  while (kept.pending().find("\r\n\r\na") == std::string::npos && !kept.wait_closed(10ms)) {
  }
  ASSERT_NE(kept.pending().find("Connection: keep-alive"), std::string::npos) << kept.pending();
  // The stalled page has taken a first piece, so its stream runs (and soon waits in a send).
  while (stalled.pending().size() < 1024 && !stalled.wait_closed(10ms)) {
  }

  listener->stop();
  listener.reset();
  EXPECT_TRUE(half.wait_closed(5s));
  EXPECT_TRUE(kept.wait_closed(5s));
  stalled.discard_pending();
  for (int i = 0; i < 1000 && !stalled.wait_closed(10ms); ++i) stalled.discard_pending();
  EXPECT_TRUE(stalled.wait_closed(1s));
}

}  // namespace
