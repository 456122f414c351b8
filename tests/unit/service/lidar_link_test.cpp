// The link supervisor against the LiDAR emulator over loopback: the status a status page reads while
// the emulator restarts its listener (lost, reconnecting with its back-off, up again with the lines
// counted over both links), a watch-only supervisor that reports a loss and leaves the link down, and
// the back-off schedule.

#include "lidar_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "lidar_bringup.h"
#include "support/sim_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SimProcess;

template <typename Condition>
bool eventually(Condition c, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!c()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

AppConfig at(const SimProcess& sim) {
  AppConfig c;
  c.radar.ip = sim.address();
  c.radar.port = sim.tcp_port();
  return c;
}

TEST(ReconnectDelay, StartsAtOneSecondDoublesAndStopsAtThirty) {
  const std::pair<unsigned, long long> rows[] = {{0, 1000},  {1, 1000},  {2, 2000},  {3, 4000},
                                                 {5, 16000}, {6, 30000}, {7, 30000}, {100000, 30000}};
  for (const auto& [attempt, ms] : rows) EXPECT_EQ(reconnect_delay(attempt).count(), ms) << attempt;
}

TEST(LidarLink, AListenerRestartIsSeenAndTheLinkComesBackWithEveryLineCounted) {
  // 40 lines (0.8 s) in, the emulator closes the link and its port for 1.5 s: the attempt after 1 s is
  // refused, the one 2 s later finds the port open again.
  SimProcess sim(PAVO2_SIM_BIN, {"--restart-after", "40", "--down-ms", "1500"});
  ASSERT_TRUE(sim.ready()) << sim.output();
  pavo2::pavo2_driver driver;
  ASSERT_TRUE(connect_lidar(driver, at(sim), LINK_SILENCE_MS));
  LidarLink link(driver, at(sim), true);
  ASSERT_TRUE(link.start());
  const auto started = std::chrono::system_clock::now();

  // The one consumer of the scan queue keeps reading while the driver is reopened under it.
  std::atomic<bool> quit{false};
  std::atomic<int> taken{0};
  std::thread reader([&] {
    pavo2::pavo_packet_info_scan_t line;
    while (!quit) {
      if (driver.get_scanned_data(line, 20)) ++taken;
    }
  });

  ASSERT_TRUE(eventually([&] { return link.status().state == LinkState::Reconnecting; }, 10s));
  const LinkStatus lost = link.status();
  EXPECT_EQ(lost.losses, 1u);
  EXPECT_EQ(lost.lines_received, 40u);
  EXPECT_GE(lost.since, started);
  EXPECT_FALSE(link.up());

  ASSERT_TRUE(eventually([&] { return link.up(); }, 10s));
  const LinkStatus back = link.status();
  EXPECT_EQ(back.reconnect_attempts, 2u);
  EXPECT_EQ(back.losses, 1u);
  EXPECT_GT(back.since, lost.since);
  // Lines of the new link add to those of the old one.
  EXPECT_TRUE(eventually([&] { return link.status().lines_received > 60; }, 10s));
  EXPECT_TRUE(eventually([&] { return taken > 60; }, 10s));
  quit = true;
  reader.join();
  link.stop();
  EXPECT_STREQ(link_state_name(link.status().state), "up");
}

TEST(LidarLink, WithoutReconnectALossIsReportedAndTheLinkStaysDown) {
  SimProcess sim(PAVO2_SIM_BIN, {"--close-after", "20"});
  ASSERT_TRUE(sim.ready()) << sim.output();
  pavo2::pavo2_driver driver;
  ASSERT_TRUE(connect_lidar(driver, at(sim), LINK_SILENCE_MS));
  auto link = std::make_shared<LidarLink>(driver, at(sim), false);
  ASSERT_TRUE(link->start());
  const LinkMark at_start = link->mark();
  EXPECT_TRUE(at_start.up);
  EXPECT_FALSE(lost_since(*link, at_start));

  // Noticed at once by whoever asks, not only at the next watch tick.
  ASSERT_TRUE(eventually([&] { return !driver.pavo2_is_open(); }, 10s));
  EXPECT_TRUE(lost_since(*link, at_start));
  EXPECT_FALSE(link->mark().up);
  std::this_thread::sleep_for(1500ms);  // longer than the first back-off: nothing reconnects
  const LinkStatus s = link->status();
  EXPECT_EQ(s.state, LinkState::Down);
  EXPECT_STREQ(link_state_name(s.state), "down");
  EXPECT_EQ(s.reconnect_attempts, 0u);
  EXPECT_EQ(s.losses, 1u);
  SteadyLink unwatched;
  EXPECT_TRUE(unwatched.mark().up);  // without a supervisor nothing is refused
}

}  // namespace
