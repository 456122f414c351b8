#pragma once
// Encoders of the device's wire formats for the driver's tests, fuzz seeds and benchmarks, written
// from the byte tables (frame protocol, point-cloud packet, command replies, PTP report, message
// protocol) independently of the driver's decoders.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace wire_test {

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (const int b : list) s += static_cast<char>(b);
  return s;
}

inline std::string be16(std::uint16_t v) {
  return bytes({v >> 8, v & 0xFF});
}
inline std::string be32(std::uint32_t v) {
  return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}
inline std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

inline std::string hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// ---- Frame protocol ----
inline const std::string FRAME_HEAD = bytes({0xFF, 0x53, 0x4D, 0x49, 0x4E, 0x49, 0x43, 0x53});
inline const std::string FRAME_END = bytes({0xFE, 0xFE, 0xFE, 0xFE});

inline std::string frame(const std::string& payload) {
  return FRAME_HEAD + bytes({0x01, 0, 0, 0}) + be32(static_cast<std::uint32_t>(payload.size())) + payload +
         FRAME_END;
}

// A point-cloud packet. `points` holds the raw point bytes; when empty, points() fills them for the
// angular range with intensity 100 + k and distance 1000 + k (a second echo: 200 + k, 2000 + k).
struct CloudPacket {
  std::uint32_t packet_id = 1;
  std::uint8_t ptp_en = 0;
  std::uint16_t process_delay = 0;
  std::uint16_t data_type = 0;
  std::uint16_t angle_resolution = 10;
  std::uint16_t start_angle = 0;
  std::uint16_t end_angle = 100;
  std::uint32_t time_high = 0;
  std::uint32_t time_low = 0;
  std::string points;
  bool fill_points = true;

  std::size_t steps() const {
    if (angle_resolution == 0 || start_angle >= end_angle) return 0;
    return static_cast<std::size_t>(end_angle - start_angle) / angle_resolution;
  }

  std::string point_bytes() const {
    if (!points.empty() || !fill_points) return points;
    std::string out;
    for (std::size_t k = 0; k < steps(); ++k) {
      const auto i = static_cast<std::uint16_t>(100 + k), d = static_cast<std::uint16_t>(1000 + k);
      switch (data_type) {
        case 0:
          out += be16(i) + be16(d);
          break;
        case 1:
          out += be16(i) + be16(d) + be16(static_cast<std::uint16_t>(200 + k)) +
                 be16(static_cast<std::uint16_t>(2000 + k));
          break;
        case 2:
          out += be16(d);
          break;
        default:
          break;
      }
    }
    return out;
  }

  std::string payload() const {
    return be32(0xEB90C000) + be32(packet_id) + bytes({0, ptp_en}) + be16(process_delay) + be16(data_type) +
           be16(angle_resolution) + be16(start_angle) + be16(end_angle) + point_bytes() + be32(time_high) +
           be32(time_low) + be32(0);
  }
};

// A polar line of `samples` intensity/distance points at `step` hundredths of a degree, as the device
// sends it for one revolution segment (data type 0).
inline CloudPacket line_packet(std::uint32_t id, std::uint16_t samples, std::uint16_t step = 10) {
  CloudPacket p;
  p.packet_id = id;
  p.angle_resolution = step;
  p.start_angle = 0;
  p.end_angle = static_cast<std::uint16_t>(samples * step);
  p.time_low = id * 20;
  return p;
}

// A read reply: EB 90 B0 code, then the value bytes.
inline std::string read_reply(std::uint8_t code, const std::string& value) {
  return bytes({0xEB, 0x90, 0xB0, code}) + value;
}

// A PTP deviation report payload.
inline std::string ptp_payload(std::int64_t last_sync, std::int64_t offset) {
  return be32(0xEB90E000) + be64(static_cast<std::uint64_t>(last_sync)) +
         be64(static_cast<std::uint64_t>(offset));
}

// ---- Message protocol ----
inline std::string msg_header(std::uint8_t type, std::uint16_t packet_size) {
  return bytes({0x58, 0x4D, 0x47, 0x44, 0x31, 0x32, 0x30, 0x31, 0x01, type, 0, 0}) + be16(packet_size) +
         be16(16);
}

inline std::string msg_command(const std::string& reply) {
  return msg_header(17, static_cast<std::uint16_t>(reply.size() + 20)) + reply + bytes({0, 0, 0, 0});
}

struct Segment {
  std::uint16_t scan_serial = 7;
  std::uint16_t packet_serial = 0;
  std::uint16_t total_packets = 3;
  std::uint32_t time_stamp = 0;
  std::uint16_t scan_points = 30;
  std::uint16_t first_index = 0;
  std::uint16_t first_angle = 0;
  std::uint16_t increment = 10;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> points;  // (intensity, distance)

  std::string datagram() const {
    std::string body = be16(scan_serial) + be16(packet_serial) + be16(total_packets) + bytes({0, 0}) +
                       be32(time_stamp) + be32(0) + be32(0) + be16(scan_points) +
                       be16(static_cast<std::uint16_t>(points.size())) + be16(first_index) + be16(0) +
                       be16(first_angle) + be16(increment);
    for (const auto& [i, d] : points) body += be16(i) + be16(d);
    return msg_header(1, static_cast<std::uint16_t>(16 + body.size())) + body;
  }
};

// Segment `packet_serial` of a scan of `per_segment` x `segments` samples; sample k has intensity
// 10 + k and distance 500 + k.
inline Segment scan_segment(std::uint16_t scan_serial, std::uint16_t packet_serial, std::uint16_t per_segment,
                            std::uint16_t segments, std::uint32_t time_stamp) {
  Segment s;
  s.scan_serial = scan_serial;
  s.packet_serial = packet_serial;
  s.total_packets = segments;
  s.time_stamp = time_stamp;
  s.scan_points = static_cast<std::uint16_t>(per_segment * segments);
  s.first_index = static_cast<std::uint16_t>(per_segment * packet_serial);
  s.increment = 10;
  s.first_angle = static_cast<std::uint16_t>(s.first_index * s.increment);
  for (std::uint16_t i = 0; i < per_segment; ++i) {
    const auto k = static_cast<std::uint16_t>(s.first_index + i);
    s.points.emplace_back(static_cast<std::uint16_t>(10 + k), static_cast<std::uint16_t>(500 + k));
  }
  return s;
}

}  // namespace wire_test
