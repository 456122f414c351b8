// The TCP and UDP transports over loopback: connecting with and without a time limit, refused and
// silent peers, local addresses, deliveries to the read callback, a peer that goes away, and a
// Disconnect that always returns.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fake_device.h"
#include "pavo2/pavo2_net.h"

namespace {

using namespace pavo2;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using wire_test::LOOPBACK;

// Collects what the transport delivers.
class Collector {
 public:
  // The deliveries come from the transport's receive thread while the test thread waits and reads,
  // so every access to the two buffers takes the lock.
  ReadCallback_t callback() {
    return [this](std::unique_ptr<Pavo2RecvDataUnit>&& unit) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Built from pointer and size, so zero bytes are kept and an empty datagram becomes an empty
      // entry.
      m_units.emplace_back(unit->data_buff, unit->data_size);
      // TCP may split or join what was sent, so its tests look at the joined bytes; the UDP tests
      // look at the units, one per datagram.
      m_bytes += m_units.back();
      m_cond.notify_all();
    };
  }
  // The count covers everything since construction, not just new data, so bytes that arrived
  // before the call satisfy it at once. False means the limit ran out.
  bool wait_bytes(std::size_t n, milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, limit, [&] { return m_bytes.size() >= n; });
  }
  bool wait_units(std::size_t n, milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, limit, [&] { return m_units.size() >= n; });
  }
  std::string bytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
  }
  std::vector<std::string> units() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_units;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::string> m_units;
  std::string m_bytes;
};

// Checks the condition every 5 ms. It is tested before the deadline is, so it gets at least one
// try even with a limit of 0.
bool eventually(const std::function<bool()>& condition, milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = steady_clock::now() + limit;
  while (!condition()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(TcpConnectorTest, ConnectsWithAndWithoutATimeLimitAndDelivers) {
  // 0 connects without a limit and 3000 with one of three seconds; both must lead to the same
  // working link.
  for (const std::uint32_t timeout : {0u, 3000u}) {
    wire_test::FakeDevice device;
    Pavo2TcpConnector conn;
    Collector got;
    // Set before connecting, so that the first bytes already find the callback.
    conn.SetReadCallback(got.callback());
    ASSERT_TRUE(conn.Connect(LOOPBACK, device.port(), timeout)) << timeout;
    EXPECT_TRUE(conn.IsConnected());
    ASSERT_TRUE(device.wait_connected());
    ASSERT_TRUE(device.send("hello, driver"));
    // 13 is the length of "hello, driver". Waiting for the count allows the text to arrive in
    // pieces.
    ASSERT_TRUE(got.wait_bytes(13));
    EXPECT_EQ(got.bytes(), "hello, driver");
    const std::string cmd = wire_test::frame(wire_test::bytes({0xEB, 0x90, 0xB0, 0xA5}));
    EXPECT_TRUE(conn.Write(cmd.data(), cmd.size()));
    ASSERT_TRUE(device.wait_commands(1));
    EXPECT_EQ(device.commands()[0], "EB 90 B0 A5");
    conn.Disconnect();
    EXPECT_FALSE(conn.IsConnected());
    EXPECT_FALSE(conn.Write(cmd.data(), cmd.size()));
  }
}

TEST(TcpConnectorTest, ARefusedPortFailsAtOnce) {
  wire_test::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Pavo2TcpConnector conn;
  const auto start = steady_clock::now();
  EXPECT_FALSE(conn.Connect(LOOPBACK, refusing.port(), 3000));
  // Well under the limit of 3000 ms, so it was the refusal that ended the attempt and not the
  // timer.
  EXPECT_LT(steady_clock::now() - start, milliseconds(2500));
  EXPECT_FALSE(conn.IsConnected());
}

TEST(TcpConnectorTest, ASilentPeerFailsAfterTheTimeLimit) {
  wire_test::SilentListener silent;
  // With its accept queue full the listener neither accepts nor refuses, which leaves the connect
  // pending until its limit. Without that state the test would prove nothing.
  ASSERT_TRUE(silent.full()) << "the accept queue could not be filled";
  Pavo2TcpConnector conn;
  const auto start = steady_clock::now();
  EXPECT_FALSE(conn.Connect(LOOPBACK, silent.port(), 1000));
  // The lower bound leaves 100 ms of slack for timer differences.
  EXPECT_GE(steady_clock::now() - start, milliseconds(900));
  EXPECT_FALSE(conn.IsConnected());
}

TEST(TcpConnectorTest, InvalidAddressTextsFailBeforeAnyConnection) {
  wire_test::FakeDevice device;
  {
    Pavo2TcpConnector conn;
    conn.SetLocalAddress("not-an-address", 0);
    EXPECT_FALSE(conn.Connect(LOOPBACK, device.port(), 1000));
  }
  {
    Pavo2TcpConnector conn;
    EXPECT_FALSE(conn.Connect("localhost", device.port(), 1000));  // dotted text only
    EXPECT_FALSE(conn.Connect("127.0.0.256", device.port(), 1000));
  }
  // The wait is expected to run out: none of the three attempts may have reached the device.
  EXPECT_FALSE(device.wait_connected(milliseconds(100)));
}

TEST(TcpConnectorTest, DisconnectForgetsTheLocalAddress) {
  wire_test::FakeDevice first;
  Pavo2TcpConnector conn;
  conn.SetLocalAddress(LOOPBACK, 0);
  ASSERT_TRUE(conn.Connect(LOOPBACK, first.port(), 1000));
  conn.Disconnect();
  // This text would make Connect fail, as the test above shows. The success below therefore proves
  // that Disconnect dropped it, even though no link was open.
  conn.SetLocalAddress("not-an-address", 0);
  conn.Disconnect();  // forgets the bad address again
  wire_test::FakeDevice second;
  EXPECT_TRUE(conn.Connect(LOOPBACK, second.port(), 1000));
}

TEST(TcpConnectorTest, APeerThatClosesEndsTheLinkForGood) {
  wire_test::FakeDevice device;
  Pavo2TcpConnector conn;
  ASSERT_TRUE(conn.Connect(LOOPBACK, device.port(), 1000));  // no callback: data is discarded
  ASSERT_TRUE(device.wait_connected());
  device.send("ignored");
  device.close_connection();
  // The close is noticed some time after it happens, so the state is polled. The second check
  // makes sure the link stays down.
  EXPECT_TRUE(eventually([&] { return !conn.IsConnected(); }));
  EXPECT_FALSE(conn.IsConnected());
  conn.Disconnect();
}

TEST(TcpConnectorTest, DisconnectIsHarmlessWhenNeverConnectedAndWhenRepeated) {
  Pavo2TcpConnector conn;
  conn.Disconnect();
  conn.Disconnect();
  EXPECT_FALSE(conn.IsConnected());
  EXPECT_FALSE(conn.Write("x", 1));
  Pavo2UdpConnector udp;
  udp.Disconnect();
  udp.Disconnect();
  EXPECT_FALSE(udp.Write("x", 1));
}

TEST(UdpConnectorTest, ALocalPortIsRequired) {
  Pavo2UdpConnector conn;
  // No local address was set, so there is no port to receive on and the connect fails. With a port
  // given, a bad address text fails too.
  EXPECT_FALSE(conn.Connect(LOOPBACK, 2368, 0));
  EXPECT_FALSE(conn.IsConnected());
  conn.SetLocalAddress("not-an-address", 1);
  EXPECT_FALSE(conn.Connect(LOOPBACK, 2368, 0));
}

TEST(UdpConnectorTest, DatagramsFromTheLidarAreDeliveredAndWritesReachIt) {
  wire_test::UdpPeer lidar;
  ASSERT_NE(lidar.port(), 0);
  Pavo2UdpConnector conn;
  Collector got;
  conn.SetReadCallback(got.callback());
  std::uint16_t local = 0;
  // Another process can take the free port before it is bound here, so a failed attempt is
  // repeated with a new candidate, up to five times. local stays 0 if all of them fail.
  for (int attempt = 0; attempt < 5 && local == 0; ++attempt) {
    const std::uint16_t candidate = wire_test::free_udp_port();
    conn.SetLocalAddress(LOOPBACK, candidate);
    if (conn.Connect(LOOPBACK, lidar.port(), 0)) local = candidate;
  }
  ASSERT_NE(local, 0);
  EXPECT_TRUE(conn.IsConnected());

  ASSERT_TRUE(lidar.send_to(local, "segment"));
  ASSERT_TRUE(lidar.send_to(local, ""));  // an empty datagram is a unit of size 0
  // Waits for units, since the empty datagram adds nothing to the byte count.
  ASSERT_TRUE(got.wait_units(2));
  EXPECT_EQ(got.units(), (std::vector<std::string>{"segment", ""}));

  EXPECT_TRUE(conn.Write("cmd", 3));
  bool ok = false;
  EXPECT_EQ(lidar.receive(ok), "cmd");
  EXPECT_TRUE(ok);
  // Writes leave from the bound local port, which is where the lidar has to send its data.
  EXPECT_EQ(lidar.last_sender_port(), local);

  const auto start = steady_clock::now();
  conn.Disconnect();  // the receive thread is blocked in its receive and must be woken
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  EXPECT_FALSE(conn.IsConnected());

  // The local address is kept for the next Connect.
  ASSERT_TRUE(conn.Connect(LOOPBACK, lidar.port(), 0));
  ASSERT_TRUE(lidar.send_to(local, "again"));
  // The collector still holds the two units from before the reconnect, so the new datagram is the
  // third.
  ASSERT_TRUE(got.wait_units(3));
  EXPECT_EQ(got.units().back(), "again");
}

TEST(UdpConnectorTest, DatagramsFromAnotherAddressTextAreDropped) {
  wire_test::UdpPeer lidar;
  Pavo2UdpConnector conn;
  Collector got;
  conn.SetReadCallback(got.callback());
  std::uint16_t local = 0;
  for (int attempt = 0; attempt < 5 && local == 0; ++attempt) {
    const std::uint16_t candidate = wire_test::free_udp_port();
    conn.SetLocalAddress("", candidate);
    // Leading zeros name the same address, but not the same text.
    if (conn.Connect("127.000.0.1", lidar.port(), 0)) local = candidate;
  }
  ASSERT_NE(local, 0);
  ASSERT_TRUE(lidar.send_to(local, "dropped"));
  EXPECT_FALSE(got.wait_units(1, milliseconds(300)));
}

}  // namespace
