// ConfigureSpeed end to end: the emulator's receding target is recorded into config/speed.txt, and
// with z_speed_type "configuration" the following scans place their lines by that profile.

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "service_harness.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;

const std::string CHECK_START = R"({"function":"check","scan":"start","task_id":"z"})";
// A check of one second, stopped by its own timer; its result is pushed to the client.
const std::string CHECK_ONE_SECOND = R"({"function":"check","scan":"start","task_id":"z","scanTime":1})";

// "<integer> <number with three decimals>", the written form of a speed.txt row.
bool parse_row(const std::string& line, double& t, double& d) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string::npos || sp == 0) return false;
  const std::string a = line.substr(0, sp), b = line.substr(sp + 1);
  auto digits = [](const std::string& x, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(x[i]))) return false;
    }
    return true;
  };
  const std::size_t a0 = a[0] == '-' ? 1 : 0, b0 = !b.empty() && b[0] == '-' ? 1 : 0;
  const std::size_t dot = b.find('.');
  if (!digits(a, a0, a.size()) || dot == std::string::npos || !digits(b, b0, dot) ||
      b.size() - dot - 1 != 3 || !digits(b, dot + 1, b.size())) {
    return false;
  }
  t = std::stod(a);
  d = std::stod(b);
  return true;
}

// The unit of the travel axis of the n-th check (0 = first), as its console line shows it.
std::string z_unit_of_check(Service& svc, int n) {
  const std::string line = svc.wait_line("[截面] 全局Z范围: ", n);
  return line.substr(line.rfind(' ') + 1);
}

TEST(ConfigureSpeed, RecordsTheRecedingTargetAndTheScansThenUseIt) {
  Service svc(
      ServiceSetup{"tcp",
                   {"--scene", std::string(PAVO2_SIM_SCENES) + "/receding-target.scene"},
                   R"("scan": {"collect_duration_s": 1, "z_speed": 0, "z_speed_type": "configuration"})",
                   true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();

  // No profile yet and z_speed 0: time mode.
  ASSERT_TRUE(client->request(CHECK_ONE_SECOND, 10s));
  EXPECT_TRUE(client->read_reply(30s));
  EXPECT_EQ(z_unit_of_check(svc, 0), "ms") << svc.out();

  // A running scan is interrupted by the recording and gets no reply of its own.
  ASSERT_TRUE(client->request(CHECK_START, 10s));
  const std::optional<std::string> reply =
      client->request(R"({"function":"ConfigureSpeed","scanTime":3})", 30s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(svc.wait_stdout("[TCP] 收到ConfigureSpeed: 采集3.000000s 标定变速剖面(每帧Y最大值) ...\n"));
  EXPECT_TRUE(svc.wait_stdout("[TCP] 扫描运行中被ConfigureSpeed中断\n"));
  const std::string head = R"({"code":200,"message":"configure speed done","rows":)";
  const std::string tail = R"(,"duration":3,"file":"config/speed.txt"})";
  ASSERT_EQ(reply->rfind(head, 0), 0u) << *reply;
  ASSERT_GE(reply->size(), head.size() + tail.size());
  ASSERT_EQ(reply->substr(reply->size() - tail.size()), tail) << *reply;
  const int rows = std::stoi(reply->substr(head.size()));
  EXPECT_GT(rows, 100);  // 50 lines per second for 3 s
  EXPECT_TRUE(
      svc.wait_stdout("[TCP] speed.txt 已更新: " + std::to_string(rows) + " 帧样本 (采集3.000000s)\n"));
  EXPECT_TRUE(svc.wait_stdout("[speed] 变速剖面已加载("));

  // The file in its written form: three comment lines, then "time distance" rows.
  std::istringstream file(testsupport::read_file(svc.dir().file("config/speed.txt")));
  std::string line;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::getline(file, line));
    EXPECT_EQ(line.rfind("# ", 0), 0u) << line;
  }
  int n = 0;
  double t_first = 0, d_first = 0, t_last = 0, d_last = 0;
  while (std::getline(file, line)) {
    double t = 0, d = 0;
    ASSERT_TRUE(parse_row(line, t, d)) << line;
    if (n == 0) t_first = t, d_first = d;
    t_last = t;
    d_last = d;
    ++n;
  }
  EXPECT_EQ(n, rows);
  // The plate recedes at 10 cm/s.
  ASSERT_GT(t_last, t_first);
  EXPECT_NEAR((d_last - d_first) / (t_last - t_first) * 1000.0, 100.0, 15.0);

  // The next check places its lines by the profile: millimetres.
  ASSERT_TRUE(client->request(CHECK_ONE_SECOND, 10s));
  EXPECT_TRUE(client->read_reply(30s));
  EXPECT_EQ(z_unit_of_check(svc, 1), "mm") << svc.out();

  // The other spelling without scanTime records for collect_duration_s.
  const std::optional<std::string> again = client->request(R"({"function":"configurespeed"})", 30s);
  ASSERT_TRUE(again);
  EXPECT_NE(again->find(R"(,"duration":1,"file":"config/speed.txt"})"), std::string::npos) << *again;
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
