// The scan session against the LiDAR emulator over loopback: the backlog drain and its line, the
// time origin after it, stops at every stage, the one-collector rule, the depths of the collected
// points, and configuration reloads while a line is being converted.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
// g++ 12 reports a false maybe-uninitialized inside <regex> in the sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <thread>

#include "config_store.h"
#include "line_source.h"
#include "scan_collector.h"
#include "stdout_tap.h"
#include "support/sim_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SimProcess;

constexpr const char* DISCARD = "[lidar] 已丢弃积压扫描包 ";

// Waits until the condition holds or the time is up; true if it held.
template <typename Condition>
bool eventually(Condition c, std::chrono::milliseconds timeout = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!c()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

AppConfig covering(double z_speed) {
  AppConfig c;
  c.filter.polygon = {{-700, 0}, {-700, 1650}, {700, 1650}, {700, 0}};
  c.filter.poly_n = 4;
  c.scan.z_speed = z_speed;
  return c;
}

class ScanSessionTest : public testing::Test {
 protected:
  // The snapshot the next session starts with.
  void use(const AppConfig& c) { config_ = std::make_shared<const AppConfig>(c); }

  // Starts the emulator and opens the driver on it; the data stream stays off.
  void connect(std::vector<std::string> args) {
    sim_ = std::make_unique<SimProcess>(PAVO2_SIM_BIN, std::move(args));
    ASSERT_TRUE(sim_->ready()) << sim_->output() << sim_->errors();
    driver_.set_conn_protocol(pavo2::TCP);
    ASSERT_TRUE(driver_.pavo2_open(sim_->address(), sim_->tcp_port(), 3000));
  }

  std::unique_ptr<SimProcess> sim_;
  pavo2::pavo2_driver driver_;
  DriverLineSource lines_{driver_};
  ConfigSnapshot config_ = std::make_shared<const AppConfig>();
};

TEST_F(ScanSessionTest, BacklogIsDiscardedWithItsLineAndTheAxisStartsAfterIt) {
  use(covering(0.0));  // time mode: z is the elapsed milliseconds
  connect({"--empty"});
  ASSERT_TRUE(driver_.enable_data(true));
  ASSERT_TRUE(eventually([&] { return driver_.get_scans_available() >= 10; }));

  servicetest::StdoutTap tap;
  ScanSession s;
  s.reset();
  ASSERT_TRUE(s.start(lines_, config_));
  ASSERT_TRUE(tap.wait_for(" 个\n", 10s)) << tap.text();
  ASSERT_TRUE(eventually([&] { return s.lines_collected() >= 3; }));
  EXPECT_GT(s.stop(), 0u);
  const std::string out = tap.release();

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[lidar\] 已丢弃积压扫描包 (\d+) 个\n)"))) << out;
  EXPECT_GE(std::stoi(m[1]), 10);
  EXPECT_EQ(out.find(DISCARD), out.rfind(DISCARD)) << "one discard line per start";
  // The first collected line left the queue shortly after the drain: its z (ms) is near 0, not the
  // age of the backlog.
  const std::vector<CountPoint> points = s.snapshot();
  ASSERT_FALSE(points.empty());
  EXPECT_LT(points.front().z_val, 1000.0);
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end(),
                             [](const CountPoint& a, const CountPoint& b) { return a.z_val < b.z_val; }));
}

TEST_F(ScanSessionTest, EmptyQueuePrintsNoDiscardLine) {
  use(covering(0.0));
  connect({"--empty", "--rate", "2"});  // a line every 500 ms
  ASSERT_TRUE(driver_.enable_data(true));
  pavo2::pavo_packet_info_scan_t line;
  ASSERT_TRUE(driver_.get_scanned_data(line, 5000));  // just taken: the queue is empty for 500 ms

  servicetest::StdoutTap tap;
  ScanSession s;
  s.reset();
  ASSERT_TRUE(s.start(lines_, config_));
  ASSERT_TRUE(eventually([&] { return s.lines_collected() >= 1; }));
  s.stop();
  const std::string out = tap.release();
  EXPECT_EQ(out.find("[lidar]"), std::string::npos) << out;
}

TEST_F(ScanSessionTest, StopRightAfterStartEndsTheDrainWithoutCollecting) {
  connect({"--empty"});
  ASSERT_TRUE(driver_.enable_data(true));
  ASSERT_TRUE(eventually([&] { return driver_.get_scans_available() >= 25; }));
  ASSERT_TRUE(driver_.enable_data(false));
  ASSERT_TRUE(sim_->wait_for_output("[sim] stream off lines=", 5s));
  // Every line sent is queued now or soon; none comes after them.
  std::smatch m;
  const std::string sim_out = sim_->output();
  ASSERT_TRUE(std::regex_search(sim_out, m, std::regex(R"(stream off lines=(\d+))")));
  const std::size_t sent = std::stoul(m[1]);
  ASSERT_TRUE(eventually([&] { return driver_.get_scans_available() == sent; }));

  ScanSession s;
  s.reset();
  ASSERT_TRUE(s.start(lines_, config_));
  EXPECT_EQ(s.stop(), 0u);
  EXPECT_FALSE(s.running());
  EXPECT_TRUE(s.snapshot().empty());
  EXPECT_EQ(s.lines_collected(), 0u);
}

TEST_F(ScanSessionTest, StopWithoutStartReturnsAtOnceAndASecondStartIsRefused) {
  ScanSession idle;
  EXPECT_EQ(idle.stop(), 0u);
  idle.reset();
  EXPECT_EQ(idle.stop(), 0u);
  EXPECT_FALSE(idle.running());

  use(covering(20.0));
  connect({"--empty"});
  ASSERT_TRUE(driver_.enable_data(true));
  ScanSession s;
  s.reset();
  ASSERT_TRUE(s.start(lines_, config_));
  EXPECT_FALSE(s.start(lines_, config_));
  EXPECT_TRUE(s.running());
  ASSERT_TRUE(eventually([&] { return s.lines_collected() >= 2; })) << "the first collector still runs";
  const std::size_t n = s.stop();
  EXPECT_GT(n, 0u);
  EXPECT_EQ(s.snapshot().size(), n);
  // Stopped: the points stay until the reset; a new start collects again.
  EXPECT_EQ(s.stop(), n);
  s.reset();
  EXPECT_TRUE(s.snapshot().empty());
  ASSERT_TRUE(s.start(lines_, config_));
  ASSERT_TRUE(eventually([&] { return s.lines_collected() >= 1; }));
  EXPECT_GT(s.stop(), 0u);
}

TEST_F(ScanSessionTest, DestroyingACollectingSessionStopsItsCollector) {
  connect({"--empty"});
  ASSERT_TRUE(driver_.enable_data(true));
  auto s = std::make_unique<ScanSession>();
  ASSERT_TRUE(s->start(lines_, config_));
  ASSERT_TRUE(eventually([&] { return s->lines_collected() >= 1; }));
  s.reset();  // joins the collector; the driver is still alive
  SUCCEED();
}

struct DepthCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<double> depths;  // every surface seen from above, mm below the sensor
};

TEST_F(ScanSessionTest, PointsLieAtTheSceneDepths) {
  const DepthCase cases[] = {
      {"empty belt", {"--empty"}, {1600}},
      // 14 boxes of 250 mm on the 1600 mm floor, under the scan plane for the whole test: two boxes
      // on top at 850 mm, the rest of the full second layer at 1100 mm, the floor beside the load.
      {"box stack", {"--lead-in", "0", "--speed", "5"}, {850, 1100, 1600}},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    use(covering(20.0));
    pavo2::pavo2_driver driver;
    SimProcess sim(PAVO2_SIM_BIN, c.args);
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(driver.pavo2_open(sim.address(), sim.tcp_port(), 3000));
    ASSERT_TRUE(driver.enable_data(true));
    ScanSession s;
    s.reset();
    DriverLineSource lines(driver);
    ASSERT_TRUE(s.start(lines, config_));
    ASSERT_TRUE(eventually([&] { return s.lines_collected() >= 10; }));
    s.stop();
    const std::vector<CountPoint> points = s.snapshot();
    ASSERT_FALSE(points.empty());
    std::map<double, int> seen;  // points per depth
    for (const CountPoint& p : points) {
      const auto near = std::find_if(c.depths.begin(), c.depths.end(),
                                     [&](double d) { return std::abs(p.y_mm - d) < 3.0; });
      ASSERT_NE(near, c.depths.end()) << "point at y=" << p.y_mm << " x=" << p.x_mm;
      ++seen[*near];
      EXPECT_LE(std::abs(p.x_mm), 700.0);
    }
    for (double d : c.depths) EXPECT_GT(seen[d], 0) << "no point at " << d << " mm";
    // Uniform speed 20 cm/s: z = 0.2 mm per elapsed millisecond, one z per line, rising line by line.
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end(),
                               [](const CountPoint& a, const CountPoint& b) { return a.z_val < b.z_val; }));
  }
}

// A display copies the points from an index on, at most as many as it asks for and evenly spaced when
// more are there, and learns how many are held; nothing before the index is copied.
TEST_F(ScanSessionTest, ADisplayCopiesTheNewPointsEvenlySpacedWithinItsBound) {
  use(covering(20.0));
  connect({"--empty"});
  ASSERT_TRUE(driver_.enable_data(true));
  ScanSession s;
  s.reset();
  ASSERT_TRUE(s.start(lines_, config_));
  ASSERT_TRUE(eventually([&] { return s.lines_collected() >= 5; }));
  s.stop();
  const std::vector<CountPoint> all = s.snapshot();
  ASSERT_GT(all.size(), 100u);
  const auto same = [](const CountPoint& a, const CountPoint& b) {
    return a.x_mm == b.x_mm && a.y_mm == b.y_mm && a.z_val == b.z_val;
  };
  std::vector<CountPoint> out(3);
  EXPECT_EQ(s.copy_points_from(0, all.size(), out), all.size());
  ASSERT_EQ(out.size(), all.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin(), same));

  const std::size_t from = all.size() / 2;
  const std::size_t n = all.size() - from;
  EXPECT_EQ(s.copy_points_from(from, 10, out), all.size());
  ASSERT_EQ(out.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(same(out[i], all[from + i * n / 10])) << i;

  EXPECT_EQ(s.copy_points_from(all.size(), 10, out), all.size());
  EXPECT_TRUE(out.empty()) << "nothing new";
  EXPECT_EQ(s.copy_points_from(0, 0, out), all.size());
  EXPECT_TRUE(out.empty());
}

// At scan.max_points the collector stops taking lines: the cloud keeps whole lines only, up to the
// bound, says so once on the console, and holds still while the device keeps streaming; a reset
// starts the next scan without the bound's mark.
TEST_F(ScanSessionTest, AtTheBoundTheCollectorStopsTakingLinesAndWarnsOnce) {
  AppConfig c = covering(20.0);
  c.scan.max_points = 5000;
  use(c);
  connect({"--empty", "--flood", "500"});
  ASSERT_TRUE(driver_.enable_data(true));
  servicetest::StdoutTap tap;
  ScanSession s;
  s.reset();
  ASSERT_TRUE(s.start(lines_, config_));
  ASSERT_TRUE(tap.wait_for("[WARN] 扫描点数已达上限 scan.max_points=5000，", 10s)) << tap.text();
  EXPECT_TRUE(s.cut_at_bound());
  const std::size_t lines_at_bound = s.lines_collected();
  const std::size_t points_at_bound = s.snapshot().size();
  std::this_thread::sleep_for(300ms);  // about 150 more lines arrive meanwhile
  EXPECT_EQ(s.lines_collected(), lines_at_bound);
  EXPECT_EQ(s.stop(), points_at_bound);
  const std::string out = tap.release();

  const std::vector<CountPoint> points = s.snapshot();
  // One z per line; lines that leave the queue in the same millisecond share theirs.
  std::map<double, std::size_t> per_z;
  for (const CountPoint& p : points) ++per_z[p.z_val];
  EXPECT_LE(per_z.size(), lines_at_bound);
  std::size_t largest = 0;
  for (const auto& [z, n] : per_z) largest = std::max(largest, n);
  EXPECT_LE(points.size(), 5000u);
  EXPECT_GT(points.size() + largest, 5000u);  // cut only where the next line no longer fitted
  const std::string warn =
      "[WARN] 扫描点数已达上限 scan.max_points=5000，不再采集新的扫描线，结果按已保留的 " +
      std::to_string(points.size()) + " 点计算\n";
  EXPECT_NE(out.find(warn), std::string::npos) << out;
  EXPECT_EQ(out.find("[WARN] 扫描点数已达上限"), out.rfind("[WARN] 扫描点数已达上限"))
      << "warned more than once";

  s.reset();
  EXPECT_FALSE(s.cut_at_bound());
  EXPECT_TRUE(s.snapshot().empty());
}

// The stream's bookkeeping: lines that arrived, lines the rate gives for the collection, and the longest
// time without a line, in the middle of a collection or at its stop.
TEST_F(ScanSessionTest, TheLongestGapIsMeasuredBetweenLinesAndUpToTheStop) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* wait_for;  // the emulator's line after which the session is stopped
    std::chrono::milliseconds then;
    long long gap_from, gap_to;
  };
  const Case cases[] = {
      {"silence in the middle",
       {"--empty", "--pause-after", "30", "--pause-ms", "600"},
       "[sim] stream resumed after the pause",
       200ms,
       580,
       1000},
      {"stopped in a silence",
       {"--empty", "--pause-after", "30", "--pause-ms", "5000"},
       "[sim] pausing the stream",
       700ms,
       680,
       1200},
      {"a steady stream", {"--empty"}, "[sim] stream on", 600ms, 0, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(covering(20.0));
    SimProcess sim(PAVO2_SIM_BIN, c.args);
    ASSERT_TRUE(sim.ready());
    pavo2::pavo2_driver driver;
    ASSERT_TRUE(driver.pavo2_open(sim.address(), sim.tcp_port(), 3000));
    ScanSession s;
    s.reset();
    ASSERT_TRUE(driver.enable_data(true));
    DriverLineSource lines(driver);
    ASSERT_TRUE(s.start(lines, config_));
    ASSERT_TRUE(sim.wait_for_output(c.wait_for, 10s)) << sim.output();
    std::this_thread::sleep_for(c.then);
    s.stop();
    const StreamContinuity st = s.continuity(50.0);
    EXPECT_TRUE(st.measured);
    EXPECT_GE(st.longest_gap_ms, c.gap_from);
    EXPECT_LE(st.longest_gap_ms, c.gap_to);
    EXPECT_GE(st.lines, s.lines_collected());  // every line that came counts, kept or not
    // The silence shows as lines missing against the rate (50 a second).
    const auto missing = static_cast<long long>(st.expected) - static_cast<long long>(st.lines);
    EXPECT_GE(missing, c.gap_from / 20 - 3) << st.expected << " expected, " << st.lines << " came";
  }
}

// A collection reads the one snapshot it started with: configurations published while it runs (one
// that differs in every value a line's conversion reads: the area polygon and the travel speed) reach
// none of its lines; the next collection reads the newest one.
TEST_F(ScanSessionTest, AConfigurationPublishedDuringTheCollectionReachesOnlyTheNextOne) {
  AppConfig left = covering(10.0);
  left.filter.polygon = {{-700, 0}, {-700, 1650}, {-1, 1650}, {-1, 0}};
  AppConfig right = covering(10.0);
  right.filter.polygon = {{1, 0}, {1, 1650}, {700, 1650}, {700, 0}};
  ConfigStore store(left);
  connect({"--empty", "--rate", "200"});
  ASSERT_TRUE(driver_.enable_data(true));

  ScanSession s;
  s.reset();
  ASSERT_TRUE(s.start(lines_, store.get()));
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; !done.load() && std::chrono::steady_clock::now() < deadline; ++i) {
      store.publish(i % 2 ? right : left);
    }
  });
  const bool enough = eventually([&] { return s.lines_collected() >= 60; });
  done.store(true);
  reloader.join();
  s.stop();
  ASSERT_TRUE(enough);
  const std::vector<CountPoint> first = s.snapshot();
  ASSERT_FALSE(first.empty());
  for (const CountPoint& p : first) ASSERT_LT(p.x_mm, 0.0) << "a point of the other side at z=" << p.z_val;

  store.publish(right);
  s.reset();
  ASSERT_TRUE(s.start(lines_, store.get()));
  ASSERT_TRUE(eventually([&] { return s.lines_collected() >= 10; }));
  s.stop();
  for (const CountPoint& p : s.snapshot()) ASSERT_GT(p.x_mm, 0.0);
}

}  // namespace
