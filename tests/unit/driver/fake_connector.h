#pragma once
// An in-memory transport for protocol tests: it records every write, lets the test deliver received
// bytes as the receive thread would, and can answer writes at once through a responder.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pavo2/pavo2_net.h"

namespace wire_test {

class FakeConnector : public pavo2::Pavo2Connector {
 public:
  // Called with every written byte string, on the writer's thread, after it was recorded.
  using Responder = std::function<void(FakeConnector&, const std::string&)>;

  void SetLocalAddress(const std::string&, std::uint16_t) override {}
  bool Connect(const std::string&, std::uint16_t, std::uint32_t) override {
    connected = true;
    return true;
  }
  bool IsConnected() override { return connected; }
  void Disconnect() override { connected = false; }
  bool Write(const char* data, std::size_t length) override {
    const std::string bytes(data, length);
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_writes.push_back(bytes);
      responder = m_responder;
    }
    if (!write_ok) return false;
    if (responder) responder(*this, bytes);
    return true;
  }

  // Delivers bytes as one received unit.
  void inject(const std::string& bytes) {
    deliver(std::make_unique<pavo2::Pavo2RecvDataUnit>(bytes.data(), bytes.size()));
  }

  void set_responder(Responder r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(r);
  }

  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
  }

  void clear_writes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writes.clear();
  }

  std::atomic<bool> connected{true};
  std::atomic<bool> write_ok{true};

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_writes;
  Responder m_responder;
};

}  // namespace wire_test
