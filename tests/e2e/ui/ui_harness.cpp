/*
 * Starts a service for the page tests and talks to it from outside. The constructor learns the
 * page's port from the service's own output; the free functions then send raw HTTP to that port or
 * drive a count through the command server.
 */
#include "ui_harness.h"

#include <gtest/gtest.h>

namespace ui_e2e {

using namespace std::chrono_literals;

PageService::PageService(const std::string& ui_config, std::vector<std::string> sim_args) {
  svc = std::make_unique<servers_e2e::Service>(
      servers_e2e::ServiceSetup{"tcp", std::move(sim_args), ui_config, true});
  // On this early return ui_port stays 0 while svc is set, so a test can still print the service's
  // output.
  if (!svc->ready()) return;
  const std::string prefix = "[UI] 状态页已开启: http://127.0.0.1:";
  // The page's line comes before the command server's ready line, or not at all.
  const std::string line = svc->wait_line(prefix, 0, 1s);
  // stoi stops at the first non-digit, so text behind the port is ignored.
  if (!line.empty()) ui_port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

std::optional<testsupport::HttpResponse> http_get(std::uint16_t port, const std::string& target) {
  return testsupport::http_exchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10s);
}

std::string header(const std::string& head, const std::string& name) {
  // The leading line break ties the match to a line start, so "Type" is not found inside
  // "Content-Type"; case must match.
  const std::string key = "\r\n" + name + ": ";
  const std::size_t p = head.find(key);
  if (p == std::string::npos) return "";
  const std::size_t end = head.find("\r\n", p + key.size());
  // The last header may have no line break after it; its value then runs to the end of head.
  return head.substr(p + key.size(), end == std::string::npos ? std::string::npos : end - p - key.size());
}

std::string run_count(servers_e2e::Service& svc, const std::string& task_id, int seconds) {
  auto client = svc.connect();
  const std::string start = R"({"function":"count","scan":"start","task_id":")" + task_id +
                            R"(","scanTime":)" + std::to_string(seconds) +
                            R"(,"l":400,"w":300,"h":250,"maxPerLayer":6})";
  const auto ack = client->request(start, 10s);
  EXPECT_TRUE(ack) << svc.out();
  // The wait outlasts the scan by 20 s: a 2 s count gets 22 s.
  const auto result = client->read_reply(std::chrono::seconds(seconds + 20));
  EXPECT_TRUE(result) << svc.out();
  // The files are written after the reply; the folder line comes last.
  EXPECT_TRUE(svc.wait_stdout("[count] 输出目录: ")) << svc.out();
  return result.value_or("");
}

}  // namespace ui_e2e
