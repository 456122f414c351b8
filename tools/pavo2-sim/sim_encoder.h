#pragma once
// The device side of the wire: builds the bytes a Pavo2 LiDAR sends, field by field from the byte
// tables in pavo2/pavo2_wire.h (frame protocol over TCP, message protocol over UDP, command replies,
// PTP deviation reports). Pure functions of their inputs; no sockets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pavo2/pavo2_wire.h"

namespace pavo2sim {

using Bytes = std::vector<std::uint8_t>;

// One angular step of a scan line as the device measured it. The second echo is sent only in the
// two-echo point format; distance 0 means no return.
struct StepSample {
  std::uint16_t distance = 0;
  std::uint16_t intensity = 0;
  std::uint16_t distance2 = 0;
  std::uint16_t intensity2 = 0;
};

// The header fields of one point-cloud packet.
struct LineHeader {
  std::uint32_t packet_id = 0;
  bool ptp_en = false;  // the time stamp is 64 bits
  std::uint16_t process_delay = 0;
  std::uint16_t data_type = 0;  // 0 intensity+distance, 1 two echoes, 2 distance only
  std::uint16_t angle_resolution = 5;
  std::uint16_t start_angle = 9000;
  std::uint16_t end_angle = 27000;  // exclusive
  std::uint64_t time_stamp = 0;     // only the low 32 bits are sent unless ptp_en
};

// The number of angular steps of a line: (end - start) / step, 0 for an empty or invalid range.
std::size_t line_step_count(const LineHeader& h);

// ---- Commands (bare bytes, before protocol wrapping) ----

// A reply to a read: EB 90 B0 code, then `value` (the command's value length, big-endian).
Bytes encode_read_reply(std::uint8_t code, std::span<const std::uint8_t> value);
// A reply to a write: EB 90 A0 code, then `value`.
Bytes encode_write_reply(std::uint8_t code, std::span<const std::uint8_t> value);
// The value bytes of a 32-bit register, padded with zeros to `length` bytes (most significant first).
Bytes value_bytes(std::uint32_t value, std::size_t length);

// ---- Frame protocol (TCP) ----

// head(8) 01 00 00 00, payload length (4), payload, FE FE FE FE.
Bytes encode_frame(std::span<const std::uint8_t> payload);

// The payload of a point-cloud packet: 20-byte header, one entry per angular step in the header's
// point format (`samples` must hold line_step_count(h) entries; missing ones are sent as no return),
// then the time stamp trailer (high half, low half, 4 reserved bytes).
Bytes encode_point_cloud(const LineHeader& h, std::span<const StepSample> samples);

// The payload of a PTP deviation report: EB 90 E0 00, last sync time (8), time offset (8).
Bytes encode_ptp_deviation(std::int64_t last_sync_time, std::int64_t time_offset);

// ---- Message protocol (UDP) ----

// The 16-byte message header with the whole message length in packet_size.
Bytes encode_msg_header(std::uint8_t packet_type, std::uint16_t packet_size);

// A command message: header (type 17), the bare command or reply, 4 zero bytes.
Bytes encode_command_message(std::span<const std::uint8_t> bare);

// The datagrams of one scan line: segments of at most `points_per_segment` samples (intensity and
// first-echo distance of each step), numbered 0, 1, ... within scan `scan_serial`, each carrying the
// whole line's sample count, its own first index and first angle. `points_per_segment` 0 is taken as 1.
std::vector<Bytes> encode_scan_segments(const LineHeader& h, std::uint16_t scan_serial,
                                        std::span<const StepSample> samples, std::size_t points_per_segment,
                                        std::uint32_t scan_frequency);

}  // namespace pavo2sim
