#pragma once
// The device's settings (the register model) and its command handling.
//
// RegisterModel holds every value a read returns and a write changes; it is shared by the TCP and the
// UDP link and locks itself. DeviceSession is the state machine of one link: locked or unlocked, and
// streaming or idle. A write is carried out only right after an unlock write with value 1 (one unlock
// admits one write); a write without it is ignored, and so is a write to a read-only setting. Reads
// never need the unlock.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pavo2/pavo2_wire.h"
#include "sim_decoder.h"
#include "sim_encoder.h"

namespace pavo2sim {

// The values a fresh device starts with (set from the command line).
struct DeviceIdentity {
  std::array<std::uint8_t, 4> sn = {0x00, 0x12, 0xAB, 0x0C};
  std::array<std::uint8_t, 4> pn = {0x20, 0x24, 0x03, 0x15};
  std::array<std::uint8_t, 4> os_ver = {2, 1, 0, 3};
  std::array<std::uint8_t, 4> fw_ver = {1, 2, 0, 7};
  std::array<std::uint8_t, 8> mac = {0x00, 0x00, 0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  double temperature_c = 41.5;
};

// The link addresses the device reports (its own address and ports, the UDP destination).
struct NetworkSettings {
  std::string device_ip = "127.0.0.1";
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;  // 0 = no UDP link
  std::string dest_ip = "0.0.0.0";
  std::uint16_t dest_port = 0;
};

// The stream's shape: the start-up values, and what a link reads before every line.
struct StreamSettings {
  std::uint16_t start_angle = 9000;
  std::uint16_t end_angle = 27000;
  std::uint16_t angle_step = 5;
  std::uint16_t data_type = 0;
  double line_rate_hz = 50.0;
  bool ptp = false;
  std::uint32_t ptp_report_hz = 0;
  std::uint32_t max_range_mm = 30000;
};

// The 32-bit value of a temperature the way the device reports it: hundredths of a degree in the low
// 27 bits, bit 31 set for a negative value.
std::uint32_t encode_temperature(double celsius);
// Four address bytes of dotted IPv4 text, most significant first; 0 for text that is not an address.
std::uint32_t ipv4_value(const std::string& text);

class RegisterModel {
 public:
  RegisterModel(const DeviceIdentity& id, const StreamSettings& stream, const NetworkSettings& net);

  // The value bytes of a read reply for `index` (the command's value length). Thread-safe.
  Bytes read(pavo2::PAVO2_CMD_INDEX index) const;
  // Applies a write. False (and `why` set) when the setting is read-only or the value is refused.
  // Thread-safe.
  bool write(pavo2::PAVO2_CMD_INDEX index, std::uint32_t value, std::string& why);
  // Back to the start-up values (identity and network stay). Thread-safe.
  void reset();
  // The stream's current shape. Thread-safe.
  StreamSettings stream_settings() const;
  // True for the settings a write may change.
  static bool writable(pavo2::PAVO2_CMD_INDEX index);

 private:
  void load_defaults();

  DeviceIdentity id_;
  StreamSettings stream_defaults_;
  NetworkSettings net_;
  mutable std::mutex mtx_;
  std::array<std::uint32_t, pavo2::CMD_INDEX_LEN> values_{};
  double line_rate_hz_ = 50.0;
};

// What one received command leads to.
struct CommandOutcome {
  std::optional<Bytes> reply;      // bare reply bytes, when the device answers
  std::vector<std::string> notes;  // why a write was ignored, for the log
  enum class Stream { Unchanged, Start, Stop } stream = Stream::Unchanged;
};

// The command state machine of one link.
class DeviceSession {
 public:
  DeviceSession(RegisterModel& registers, bool reply_to_writes)
      : registers_(registers), reply_to_writes_(reply_to_writes) {}

  CommandOutcome handle(const DeviceCommand& cmd);
  bool streaming() const { return streaming_; }
  bool unlocked() const { return unlocked_; }

 private:
  CommandOutcome handle_read(const DeviceCommand& cmd) const;
  CommandOutcome handle_write(const DeviceCommand& cmd);

  RegisterModel& registers_;
  bool reply_to_writes_;
  bool unlocked_ = false;
  bool streaming_ = false;
};

}  // namespace pavo2sim
