// One broker connection against peers on loopback that are no broker: what they send is refused at
// once with a reason, and the connection is closed.

#include "mqtt_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/net.h"

namespace {

// A listener on a free loopback port that accepts one connection, reads what comes and answers
// `answer`, then waits for the peer to close; with no answer it closes at once.
class FakePeer {
 public:
  explicit FakePeer(std::string answer) : answer_(std::move(answer)) {
    listener_ = platform::tcp_socket();
    platform::bind_ipv4(listener_, "127.0.0.1", 0);
    platform::listen_socket(listener_, 1);
    port_ = platform::local_port(listener_);
    th_ = std::thread([this] {
      const platform::SOCKET s = platform::accept_socket(listener_);
      if (s == platform::NO_SOCKET) return;
      char buf[512];
      platform::recv_some(s, buf, sizeof buf);
      if (!answer_.empty()) platform::send_all(s, answer_.data(), answer_.size());
      while (!answer_.empty() && platform::recv_some(s, buf, sizeof buf) > 0) {
      }
      platform::close_socket(s);
    });
  }
  ~FakePeer() {
    th_.join();
    platform::close_socket(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string answer_;
  platform::SOCKET listener_ = platform::NO_SOCKET;
  std::uint16_t port_ = 0;
  std::thread th_;
};

TEST(MqttConnection, APeerThatIsNoBrokerIsRefusedWithItsReason) {
  ASSERT_TRUE(platform::net_startup());
  const struct {
    const char* what;
    std::string answer;
    MqttConnection::OpenResult result;
    const char* reason;
  } cases[] = {
      {"a web server", "HTTP/1.1 400 Bad Request\r\n\r\n", MqttConnection::OpenResult::ProtocolError,
       "not one a publisher is sent"},
      {"a broker refusing the login", std::string("\x20\x02\x00\x05", 4), MqttConnection::OpenResult::Refused,
       "CONNACK 5: not authorized"},
      {"a peer that closes", "", MqttConnection::OpenResult::ProtocolError, "closed the connection"},
  };
  for (const auto& c : cases) {
    FakePeer peer(c.answer);
    MqttConnection conn;
    mqtt::ConnectOptions o;
    o.client_id = "t";
    o.username = "user";
    o.password = "secret-password";
    std::string error;
    EXPECT_EQ(conn.open("127.0.0.1", peer.port(), o, error), c.result) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(error.find("secret-password"), std::string::npos) << c.what;
    EXPECT_FALSE(conn.is_open()) << c.what;
  }
  platform::net_cleanup();
}

}  // namespace
