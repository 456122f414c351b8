// The emulator executable as a user runs it: help, mistakes, the ready line, scene files, the ground
// truth it announces, the stop on SIGTERM, and the connection faults that need no protocol.

#include <gtest/gtest.h>
#include <signal.h>

#include "pavo2/pavo2_version.h"
#include "platform/net.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SimProcess;

// Runs the emulator in two ways. Calls that end by themselves, such as help, mistakes and a taken
// port, go through run_sim, which puts the executable in front of the arguments, allows 20 s and
// returns exit code, output and errors. Runs that keep serving use SimProcess, whose ready() must
// hold before its ports or ground truth are read. The fault tests then connect with the platform
// socket functions and tell the faults apart by the network error.
testsupport::RunResult run_sim(std::vector<std::string> args) {
  testsupport::ProcessOptions o;
  o.argv = {PAVO2_SIM_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return testsupport::run_process(o, 20s);
}

TEST(SimCli, HelpAndVersionEndWithZero) {
  const testsupport::RunResult r = run_sim({"--help"});
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("Usage: pavo2-sim [OPTION]...\n", 0), 0u);
  EXPECT_NE(r.out.find("--split-writes MAX"), std::string::npos);
  EXPECT_NE(r.out.find("filter.polygon"), std::string::npos);
  EXPECT_EQ(r.err, "");
  const testsupport::RunResult v = run_sim({"--version"});
  // The optional is compared directly: a run without an exit code does not equal 0 and fails here,
  // without a separate ASSERT.
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, std::string("pavo2-sim ") + PAVO2_VERSION + "\n");
}

TEST(SimCli, AMistakeIsNamedOnStandardErrorWithExitCode2) {
  const testsupport::RunResult r = run_sim({"--layers", "0"});
  ASSERT_TRUE(r.exit_code);
  // Command line mistakes end with 2, whereas a failure at run time, such as a port in use, ends
  // with 1.
  EXPECT_EQ(*r.exit_code, 2);
  EXPECT_EQ(r.err, "pavo2-sim: --layers: '0' is not a whole number from 1 to 100\nTry 'pavo2-sim --help'.\n");
  EXPECT_EQ(r.out, "");
}

TEST(SimCli, ReadyLineShowsTheBoundPortsAndSigtermEndsWithZero) {
  // Port 0 lets the system pick a free port, so the ready line has to report the real one, never
  // 0.
  SimProcess sim(PAVO2_SIM_BIN, {"--udp-port", "0"});
  ASSERT_TRUE(sim.ready()) << sim.output() << sim.errors();
  EXPECT_EQ(sim.address(), "127.0.0.1");
  EXPECT_NE(sim.tcp_port(), 0);
  ASSERT_TRUE(sim.udp_port());
  EXPECT_NE(*sim.udp_port(), 0);
  EXPECT_EQ(sim.ground_truth().boxes, 14);
  EXPECT_EQ(sim.ground_truth().layers, 3);
  EXPECT_EQ(sim.ground_truth().top_layer, 2);
  EXPECT_DOUBLE_EQ(sim.ground_truth().top_depth, 850.0);

  const std::optional<int> rc = sim.stop();
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  const std::vector<std::string> lines = testsupport::split_lines(sim.output());
  // An ASSERT because the lines are indexed below. Exactly four lines also means that nothing else
  // was printed between ready and stopped.
  ASSERT_EQ(lines.size(), 4u) << sim.output();
  EXPECT_EQ(lines[1], "[sim] faults: none");
  EXPECT_EQ(lines[2], "[sim] ready tcp=127.0.0.1:" + std::to_string(sim.tcp_port()) +
                          " udp=127.0.0.1:" + std::to_string(*sim.udp_port()));
  EXPECT_EQ(lines[3], "[sim] stopped");
}

TEST(SimCli, SceneFileFromTheWorkingDirectorySetsTheGroundTruth) {
  testsupport::TempDir dir;
  // 2x2 gives 4 boxes a layer, so 10 boxes fill two layers and leave 2 in a third. Three layers of
  // 200 on a floor at 2000 put the top at 2000 - 3 * 200 = 1400.
  dir.write("pallet.scene", "box 600x400x200\ngrid 2x2\nboxes 10\nfloor = 2000\nempty = no\n");
  // The scene is named without a path, so it is found only because the process runs in dir.
  // Declared after dir, sim is destroyed before the directory.
  SimProcess sim({PAVO2_SIM_BIN, {"--scene", "pallet.scene", "--seed", "5"}, dir.path(), 15s});
  ASSERT_TRUE(sim.ready()) << sim.errors();
  EXPECT_EQ(sim.ground_truth().boxes, 10);
  EXPECT_EQ(sim.ground_truth().layers, 3);
  EXPECT_EQ(sim.ground_truth().top_layer, 2);
  EXPECT_EQ(sim.ground_truth().per_layer, 4);
  EXPECT_EQ(sim.ground_truth().fields.at("box"), "600x400x200");
  EXPECT_DOUBLE_EQ(sim.ground_truth().top_depth, 1400.0);
}

TEST(SimCli, ShippedScenesLoad) {
  for (const char* scene : {"default.scene", "empty-belt.scene", "receding-target.scene",
                            "single-layer.scene", "noisy-stack.scene"}) {
    SimProcess sim(PAVO2_SIM_BIN, {"--scene", std::string(PAVO2_SIM_SCENES) + "/" + scene});
    // EXPECT rather than ASSERT, so one scene that fails to load is named and the others are still
    // tried.
    EXPECT_TRUE(sim.ready()) << scene << ": " << sim.errors();
  }
}

TEST(SimCli, RefusedPortRejectsConnects) {
  SimProcess sim(PAVO2_SIM_BIN, {"--refuse"});
  ASSERT_TRUE(sim.ready()) << sim.errors();
  EXPECT_NE(sim.output().find("[sim] faults: refuse"), std::string::npos);
  const platform::SOCKET s = platform::tcp_socket();
  EXPECT_FALSE(platform::connect_ipv4(s, "127.0.0.1", sim.tcp_port(), 2000));
  // Read before close_socket, since a later socket call may overwrite the last error.
  EXPECT_EQ(platform::last_net_error(), platform::NetError::Refused);
  platform::close_socket(s);
}

TEST(SimCli, FullAcceptQueueLeavesConnectsHanging) {
  SimProcess sim(PAVO2_SIM_BIN, {"--no-accept"});
  ASSERT_TRUE(sim.ready()) << sim.errors();
  const platform::SOCKET s = platform::tcp_socket();
  EXPECT_FALSE(platform::connect_ipv4(s, "127.0.0.1", sim.tcp_port(), 300));
  // Unlike a refused port, the connect gets no answer at all and runs into its own limit of 300,
  // hence TimedOut and not Refused.
  EXPECT_EQ(platform::last_net_error(), platform::NetError::TimedOut);
  platform::close_socket(s);
}

TEST(SimCli, PortInUseEndsWithOneAndAReason) {
  // Must stay alive until run_sim returns, because it is what keeps the port occupied.
  SimProcess first(PAVO2_SIM_BIN, {});
  ASSERT_TRUE(first.ready());
  const testsupport::RunResult r = run_sim({"--tcp-port", std::to_string(first.tcp_port())});
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, 1);
  EXPECT_EQ(r.err, "pavo2-sim: cannot bind TCP 127.0.0.1:" + std::to_string(first.tcp_port()) + "\n");
  // The ready line must not appear when binding fails, since whoever waits for it would take the
  // emulator as usable.
  EXPECT_EQ(r.out.find("[sim] ready"), std::string::npos);
}

}  // namespace
