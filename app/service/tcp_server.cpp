// The TCP command server: the accept loop, and one thread per client that cuts its bytes at ">" and
// hands each message to the command protocol.

#include "tcp_server.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "console.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "tcp_framing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t RECV_CHUNK = 4095;

// True when the connection has been quiet both ways for `idle` and waits for no pushed result. This
// thread holds one reference to the link; another one is held by the running request it owns, or by
// that request's result on its way to it.
bool idle_too_long(const ClientRef& client, Clock::time_point last_rx, std::chrono::seconds idle) {
  if (idle.count() <= 0) return false;
  const Clock::time_point last = std::max(last_rx, client->last_send());
  return Clock::now() - last >= idle && client.use_count() == 1;
}

}  // namespace

void handle_client(ClientRef client, CommandProtocol& protocol, std::chrono::seconds idle_timeout) {
  MessageSplitter splitter;
  std::vector<std::string> messages;
  char buf[RECV_CHUNK];
  Clock::time_point last_rx = Clock::now();
  while (!platform::stop_requested()) {
    const int ready = platform::wait_readable(client->socket(), STOP_POLL_MS);
    if (ready == 0) {
      if (!idle_too_long(client, last_rx, idle_timeout)) continue;
      console_line("[TCP] 连接空闲超过 server.idle_timeout_s=" + std::to_string(idle_timeout.count()) +
                   " 秒, 已断开");
      break;
    }
    long n = -1;
    if (ready > 0) n = platform::recv_some(client->socket(), buf, sizeof buf);
    if (n < 0 && platform::last_net_error() == platform::NetError::Interrupted) continue;
    if (n <= 0) break;
    last_rx = Clock::now();
    messages.clear();
    const bool within_limit = splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), messages);
    for (const std::string& m : messages) {
      // Commands still waiting when the service stops, or after the peer stopped taking replies,
      // are not run.
      if (platform::stop_requested() || client->broken()) break;
      ConnectionReply reply(client);
      protocol.dispatch(m, reply);
    }
    if (client->broken()) break;
    if (!within_limit) {
      console_line("[TCP] 客户端消息超过4MiB仍无'>'结尾，断开连接");
      break;
    }
  }
  protocol.requests().release_owner(client.get());
  client->hang_up();
}

void run_tcp_server(const AppConfig& c, CommandProtocol& protocol) {
  const std::uint16_t port = c.server.port;
  console_line("\n========== TCP服务端模式 ==========");
  console_line("[TCP] 监听端口: " + std::to_string(port) + "  |  消息以 '>' 结尾");
  const ServerTexts texts{"[错误] 创建监听socket失败!",
                          "[错误] 绑定端口 ",
                          "[错误] 监听失败!",
                          "[TCP] 初始化完成，等待命令 {\"function\":\"count\",\"scan\":\"start\",...} ...",
                          "[TCP] accept失败，重试...",
                          "[TCP]",
                          frame_reply(REPLY_TOO_MANY_CONNECTIONS)};
  const std::chrono::seconds idle(c.server.idle_timeout_s);
  RequestCoordinator& requests = protocol.requests();
  serve_until_stop(
      port, c.server.max_clients, c.server.listen_backlog, texts,
      [&requests] { return requests.start_auto_stop_or_report(); },
      [&protocol, idle](ClientRef client) { handle_client(std::move(client), protocol, idle); });
}
