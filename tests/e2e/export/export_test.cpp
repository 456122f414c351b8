// The MQTT export end to end: the service in "tcp" mode against the emulator, a real mosquitto broker
// on a loopback port and a subscriber, all started here as separate processes. What a plant's systems
// see: result messages equal to the replies, in order after an outage or a restart, the retained
// status and its last will, a clear error for refused credentials, and the counters at /metrics.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "json_utils.h"
#include "platform/fs.h"
#include "service_harness.h"
#include "support/net_client.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using export_e2e::Broker;
using export_e2e::Message;
using export_e2e::Subscriber;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;

const std::string PREFIX = "pavo2/st1";

std::string export_config(std::uint16_t broker_port, const std::string& more = "",
                          const std::string& host = "127.0.0.1") {
  return R"("ui": {"port": 0}, "export": {"station": "st1", "mqtt": {"enable": true, "host": ")" + host +
         R"(", "port": )" + std::to_string(broker_port) + more + "}}";
}

// A count or check started and stopped at once; the stop's reply.
std::string run_request(Service& svc, const std::string& function, const std::string& task_id) {
  auto client = svc.connect();
  std::string start = R"({"function":")" + function + R"(","scan":"start","task_id":")" + task_id + "\"";
  if (function == "count") start += R"(,"l":400,"w":300,"h":250,"maxPerLayer":6)";
  const auto ack = client->request(start + "}", 10s);
  EXPECT_TRUE(ack) << svc.out();
  std::this_thread::sleep_for(300ms);  // a short collection: the scan lines arrive in real time
  const auto reply = client->request(R"({"function":")" + function + R"(","scan":"stop"})", 30s);
  EXPECT_TRUE(reply) << svc.out();
  return reply.value_or("");
}

std::string field(const std::string& json, const std::string& key) {
  std::string v;
  json_get_string(json, key, v);
  return v;
}

// The status page's port, from the console line that announces it.
std::uint16_t ui_port(Service& svc) {
  const std::string line = svc.wait_line("[UI] 状态页已开启: http://127.0.0.1:");
  const std::size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
}

std::string metrics(std::uint16_t port) {
  const auto r = testsupport::http_exchange(
      port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10s);
  return r ? r->body : "";
}

// The metrics once they hold every line of `lines` (results are counted just after their replies), or
// the last scrape at the limit.
std::string wait_metrics(std::uint16_t port, const std::vector<std::string>& lines) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::string text = metrics(port);
    bool all = true;
    for (const std::string& l : lines) all = all && text.find(l + "\n") != std::string::npos;
    if (all || std::chrono::steady_clock::now() >= deadline) return text;
    std::this_thread::sleep_for(20ms);  // the service is still counting
  }
}

std::vector<std::string> outbox_files(const Service& svc) {
  std::vector<platform::DirEntry> entries;
  platform::list_dir(svc.dir().file("data/mqtt_outbox"), entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// The outbox's files once there are `n` (the append follows the reply), or what is there at the limit.
std::vector<std::string> wait_outbox(const Service& svc, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<std::string> names = outbox_files(svc);
    if (names.size() >= n || std::chrono::steady_clock::now() >= deadline) return names;
    std::this_thread::sleep_for(10ms);  // the service is still writing
  }
}

bool skip_without_broker() {
  return !export_e2e::broker_available();
}

// One service through its whole export life: results delivered while the broker is up, the last will
// when the service is killed, three results kept through a broker outage and a kill of the service,
// delivered in order once both are back.
TEST(MqttExport, ResultsArriveAsRepliedAndSurviveOutageAndRestart) {
  if (skip_without_broker()) GTEST_SKIP() << "mosquitto is not installed";
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  auto sub = std::make_unique<Subscriber>(broker.port(), PREFIX + "/#");
  ASSERT_TRUE(sub->ready()) << sub->output();

  ServiceSetup setup;
  setup.extra_config = export_config(broker.port());
  Service svc(setup);
  ASSERT_TRUE(svc.ready()) << svc.err();
  ASSERT_TRUE(svc.wait_stdout("[MQTT] 已连接 broker")) << svc.out() << svc.err();
  const std::vector<Message> online = sub->wait(PREFIX + "/status", 1);
  ASSERT_EQ(online.size(), 1u) << sub->output();
  EXPECT_EQ(field(online[0].payload, "state"), "online");

  // A count and a check: each message carries its reply's members as sent, and the folder is there.
  const std::string count_reply = run_request(svc, "count", "c1");
  const std::string check_reply = run_request(svc, "check", "k1");
  const std::vector<Message> results = sub->wait(PREFIX + "/result", 2);
  ASSERT_EQ(results.size(), 2u) << sub->output() << svc.err();
  const std::string replies[] = {count_reply, check_reply};
  const char* functions[] = {"count", "check"};
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const std::string& msg = results[i].payload;
    const std::string& reply = replies[i];
    ASSERT_GE(reply.size(), 2u);
    EXPECT_NE(msg.find(reply.substr(1, reply.size() - 2)), std::string::npos) << msg << "\n" << reply;
    EXPECT_EQ(field(msg, "function"), functions[i]);
    EXPECT_EQ(field(msg, "station"), "st1");
    const std::string folder = field(msg, "task_folder");
    EXPECT_FALSE(folder.empty()) << msg;
    EXPECT_TRUE(testsupport::file_exists(svc.dir().file(folder))) << folder;
    EXPECT_NE(msg.find("\"integrity\":{\"lines_received\":"), std::string::npos) << msg;
    ids.insert(field(msg, "result_id"));
  }
  EXPECT_EQ(ids.size(), 2u);
  const std::uint16_t page = ui_port(svc);
  const std::vector<std::string> expected = {R"(pavo2_requests_total{function="count",code="200"} 1)",
                                             R"(pavo2_requests_total{function="check",code="200"} 1)",
                                             "pavo2_link_up 1", "pavo2_exported_total 2",
                                             "pavo2_outbox_messages 0"};
  const std::string m = wait_metrics(page, expected);
  for (const std::string& line : expected)
    EXPECT_NE(m.find(line + "\n"), std::string::npos) << line << "\n" << m;
  // What a Prometheus server would scrape passes its own checker.
  testsupport::TempDir scratch;
  scratch.write("metrics.txt", m);
  const std::string check = std::string(PROMTOOL_BIN) + " check metrics < " + scratch.file("metrics.txt");
  EXPECT_EQ(std::system(check.c_str()), 0) << "promtool (scripts/get-promtool.sh) refused:\n" << m;

  // Killed: the broker publishes the retained offline status, the service's last will.
  svc.process().send_signal(SIGKILL);
  const std::vector<Message> offline = sub->wait(PREFIX + "/status", 2);
  ASSERT_EQ(offline.size(), 2u) << sub->output();
  EXPECT_EQ(field(offline[1].payload, "state"), "offline");
  ASSERT_TRUE(svc.restart()) << svc.err();
  ASSERT_TRUE(sub->wait(PREFIX + "/status", 3).size() == 3u) << sub->output();

  // The broker goes away during three counts: each is answered at once, and queued on disk.
  sub.reset();
  broker.stop();
  std::vector<std::string> outage_ids = {"o1", "o2", "o3"};
  for (const std::string& id : outage_ids) {
    EXPECT_NE(run_request(svc, "count", id).find("\"code\":200"), std::string::npos) << svc.err();
  }
  EXPECT_EQ(wait_outbox(svc, 3).size(), 3u);
  const std::string during = wait_metrics(
      ui_port(svc), {"pavo2_outbox_messages 3", R"(pavo2_requests_total{function="count",code="200"} 3)"});
  EXPECT_NE(during.find("pavo2_outbox_messages 3\n"), std::string::npos) << during;
  EXPECT_NE(during.find("pavo2_export_connected 0\n"), std::string::npos) << during;

  // Killed with the three in its outbox, started again, and then the broker is back.
  ASSERT_TRUE(svc.restart()) << svc.err();
  EXPECT_TRUE(svc.wait_stdout("发件箱待发 3 条")) << svc.out();
  ASSERT_TRUE(broker.start()) << broker.log();
  sub = std::make_unique<Subscriber>(broker.port(), PREFIX + "/#");
  ASSERT_TRUE(sub->ready()) << sub->output();
  const std::vector<Message> later = sub->wait(PREFIX + "/result", 3, 40s);
  ASSERT_EQ(later.size(), 3u) << sub->output() << svc.err();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(field(later[i].payload, "task_id"), outage_ids[i]);
  EXPECT_TRUE(svc.wait_stdout("[MQTT] 已连接 broker", 5s));
}

// A broker that refuses the login: a clear console error, and the measuring goes on.
TEST(MqttExport, RefusedCredentialsAreAClearErrorAndMeasuringGoesOn) {
  if (skip_without_broker()) GTEST_SKIP() << "mosquitto is not installed";
  Broker broker(0, "station1", "right-secret");
  ASSERT_TRUE(broker.start()) << broker.log();
  ServiceSetup setup;
  setup.extra_config =
      export_config(broker.port(), R"(, "username": "station1", "password_file": "mqtt.pw")");
  Service svc(setup, {{"mqtt.pw", "wrong-secret\n"}});
  ASSERT_TRUE(svc.ready()) << svc.err();
  ASSERT_TRUE(svc.wait_stderr("[错误] [MQTT] broker 拒绝登录")) << svc.err();
  EXPECT_EQ(svc.err().find("wrong-secret"), std::string::npos);
  EXPECT_EQ(svc.out().find("wrong-secret"), std::string::npos);
  EXPECT_NE(run_request(svc, "count", "r1").find("\"code\":200"), std::string::npos) << svc.err();
  EXPECT_EQ(wait_outbox(svc, 1).size(), 1u);
}

// The LiDAR link drops and comes back: the retained link topic follows every change.
TEST(MqttExport, EveryLinkChangeIsPublished) {
  if (skip_without_broker()) GTEST_SKIP() << "mosquitto is not installed";
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  Subscriber sub(broker.port(), PREFIX + "/link");
  ASSERT_TRUE(sub.ready()) << sub.output();
  ServiceSetup setup;
  setup.extra_config = export_config(broker.port());
  // 200 lines (4 s) after the stream is switched on the device goes away for a moment.
  setup.sim_args = {"--restart-after", "200", "--down-ms", "500"};
  Service svc(setup);
  ASSERT_TRUE(svc.ready()) << svc.err();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> states;
  while (std::chrono::steady_clock::now() < deadline) {
    states.clear();
    for (const Message& m : sub.messages()) states.push_back(field(m.payload, "link"));
    if (states.size() >= 3 && states.back() == "up" &&
        std::find_if(states.begin(), states.end(), [](const std::string& st) { return st != "up"; }) !=
            states.end()) {
      break;
    }
    std::this_thread::sleep_for(50ms);  // the link is still recovering
  }
  ASSERT_GE(states.size(), 3u) << sub.output() << svc.out();
  EXPECT_EQ(states.front(), "up");
  EXPECT_EQ(states.back(), "up") << sub.output();
  // The loss shows as "down" or "reconnecting" (a state shorter than the exporter's look at the link
  // may be folded into the next; the loss counter counts every one).
  EXPECT_NE(std::find_if(states.begin(), states.end(),
                         [](const std::string& st) { return st == "down" || st == "reconnecting"; }),
            states.end())
      << sub.output();
  const std::vector<Message> all = sub.messages();
  EXPECT_EQ(field(all.back().payload, "station"), "st1");
  double losses = 0;
  json_get_number(all.back().payload, "losses", losses);
  EXPECT_EQ(losses, 1);
}

// The automatic check (no server): its one result reaches the broker before the service exits.
TEST(MqttExport, TheAutomaticCheckDeliversItsResultBeforeItExits) {
  if (skip_without_broker()) GTEST_SKIP() << "mosquitto is not installed";
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  Subscriber sub(broker.port(), PREFIX + "/result");
  ASSERT_TRUE(sub.ready()) << sub.output();
  testsupport::SimProcess sim(PAVO2_SIM_BIN, {});
  ASSERT_TRUE(sim.ready());
  testsupport::TempDir dir;
  dir.write("config/config",
            "{\"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim.tcp_port()) +
                "}, \"scan\": {\"collect_duration_s\": 1}, \"ui\": {\"enable\": false}, " +
                export_config(broker.port()).substr(std::string(R"("ui": {"port": 0}, )").size()) + "}");
  testsupport::ProcessOptions o;
  o.argv = {PAVO2_MEASURE_BIN};
  o.cwd = dir.path();
  testsupport::Process svc(o);
  ASSERT_TRUE(svc.wait_exit(60s).has_value()) << svc.stdout_text();
  const std::vector<Message> got = sub.wait(PREFIX + "/result", 1);
  ASSERT_EQ(got.size(), 1u) << svc.stdout_text() << svc.stderr_text();
  EXPECT_EQ(field(got[0].payload, "function"), "check");
  EXPECT_TRUE(testsupport::file_exists(dir.file(field(got[0].payload, "task_folder")))) << got[0].payload;
  std::vector<platform::DirEntry> left;
  platform::list_dir(dir.file("data/mqtt_outbox"), left);
  EXPECT_TRUE(left.empty()) << "delivered, so nothing is left queued";
}

}  // namespace
