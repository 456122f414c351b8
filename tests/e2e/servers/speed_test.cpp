// ConfigureSpeed end to end: the emulator's receding target is recorded into config/speed.txt, and
// with z_speed_type "configuration" the following scans place their lines by that profile.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "service_harness.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;

const std::string CHECK_START = R"({"function":"check","scan":"start","task_id":"z"})";
// A check of one second, stopped by its own timer; its result is pushed to the client.
const std::string CHECK_ONE_SECOND = R"({"function":"check","scan":"start","task_id":"z","scanTime":1})";

// The unit of the check's travel axis, as its console line shows it.
std::string z_unit_of_last_check(const std::string& out) {
  const std::string needle = "[截面] 全局Z范围: ";
  const std::size_t p = out.rfind(needle);
  if (p == std::string::npos) return "";
  const std::size_t eol = out.find('\n', p);
  const std::string line = out.substr(p, eol - p);
  return line.substr(line.rfind(' ') + 1);
}

TEST(ConfigureSpeed, RecordsTheRecedingTargetAndTheScansThenUseIt) {
  Service svc(ServiceSetup{"tcp",
                           {"--scene", std::string(PAVO2_SIM_SCENES) + "/receding-target.scene"},
                           R"("scan": {"collect_duration_s": 1, "z_speed": 0, "z_speed_type": "configuration"})",
                           true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();

  // No profile yet and z_speed 0: time mode.
  ASSERT_TRUE(client->request(CHECK_ONE_SECOND, 10s));
  EXPECT_TRUE(client->read_reply(30s));
  EXPECT_EQ(z_unit_of_last_check(svc.out()), "ms") << svc.out();

  // A running scan is interrupted by the recording and gets no reply of its own.
  ASSERT_TRUE(client->request(CHECK_START, 10s));
  const std::optional<std::string> reply = client->request(R"({"function":"ConfigureSpeed","scanTime":3})", 30s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(svc.wait_stdout("[TCP] 收到ConfigureSpeed: 采集3.000000s 标定变速剖面(每帧Y最大值) ...\n"));
  EXPECT_TRUE(svc.wait_stdout("[TCP] 扫描运行中被ConfigureSpeed中断\n"));
  const std::regex done(R"(\{"code":200,"message":"configure speed done","rows":([0-9]+),"duration":3,"file":"config/speed.txt"\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*reply, m, done)) << *reply;
  const int rows = std::stoi(m[1]);
  EXPECT_GT(rows, 100);  // 50 lines per second for 3 s
  EXPECT_TRUE(svc.wait_stdout("[TCP] speed.txt 已更新: " + std::to_string(rows) + " 帧样本 (采集3.000000s)\n"));
  EXPECT_TRUE(svc.wait_stdout("[speed] 变速剖面已加载("));

  // The file in its written form: three comment lines, then "time distance" rows.
  std::istringstream file(testsupport::read_file(svc.dir().file("config/speed.txt")));
  std::string line;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::getline(file, line));
    EXPECT_EQ(line.rfind("# ", 0), 0u) << line;
  }
  const std::regex row(R"((-?[0-9]+) (-?[0-9]+\.[0-9]{3}))");
  int n = 0;
  double t_first = 0, d_first = 0, t_last = 0, d_last = 0;
  while (std::getline(file, line)) {
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    const double t = std::stod(m[1]), d = std::stod(m[2]);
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
  EXPECT_EQ(z_unit_of_last_check(svc.out()), "mm");

  // The other spelling without scanTime records for collect_duration_s.
  const std::optional<std::string> again = client->request(R"({"function":"configurespeed"})", 30s);
  ASSERT_TRUE(again);
  EXPECT_NE(again->find(R"(,"duration":1,"file":"config/speed.txt"})"), std::string::npos) << *again;
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
