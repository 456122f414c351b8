/*
 * Builds the bytes the device sends, as stateless functions that size a zeroed buffer and then
 * write big-endian fields at fixed wire offsets, so a field not written goes out as zero. Bare
 * replies can be wrapped by encode_frame for a stream or by encode_command_message for a datagram.
 * A scan line has two forms: encode_point_cloud makes one block of it, while encode_scan_segments
 * splits it into numbered messages. Both take the number of steps from line_step_count but treat
 * missing samples differently.
 */
#include "sim_encoder.h"

#include <algorithm>

#include "pavo2/pavo2_types.h"
#include "pavo2/utils.h"

namespace pavo2sim {

namespace w = pavo2::wire;

namespace {

// The put helpers do not check bounds: the caller must have sized the buffer to hold the whole
// field at off.
void put16(Bytes& b, std::size_t off, std::uint16_t v) {
  pavo2::UInt16Val2BigOrder(v, b.data() + off);
}
void put32(Bytes& b, std::size_t off, std::uint32_t v) {
  pavo2::UInt32Val2BigOrder(v, b.data() + off);
}
void put64(Bytes& b, std::size_t off, std::uint64_t v) {
  // High word first, so 0x0000000100000002 is written as 00 00 00 01 00 00 00 02.
  put32(b, off, static_cast<std::uint32_t>(v >> 32));
  put32(b, off + 4, static_cast<std::uint32_t>(v));
}

Bytes command_reply(std::uint8_t kind, std::uint8_t code, std::span<const std::uint8_t> value) {
  Bytes b{w::CMD_HEAD0, w::CMD_HEAD1, kind, code};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

std::size_t step_bytes(std::uint16_t data_type) {
  switch (data_type) {
    case pavo2::INTENSITY_DISTANCE:
      return w::PC_STEP_BYTES_INTENSITY_DISTANCE;
    case pavo2::CHECK_MODE:
      return w::PC_STEP_BYTES_CHECK_MODE;
    case pavo2::DISTANCE:
      return w::PC_STEP_BYTES_DISTANCE;
    default:
      // A size of 0 also tells encode_point_cloud to skip its sample loop, leaving just header and
      // trailer.
      return 0;  // unknown formats carry no points
  }
}

}  // namespace

std::size_t line_step_count(const LineHeader& h) {
  // Guards the division against a zero resolution and the difference against going negative. An
  // empty or reversed range has no steps.
  if (h.angle_resolution == 0 || h.start_angle >= h.end_angle) return 0;
  // The end angle is exclusive and a remainder is dropped: 1000 to 2000 in steps of 30 gives 33.
  return static_cast<std::size_t>((h.end_angle - h.start_angle) / h.angle_resolution);
}

Bytes encode_read_reply(std::uint8_t code, std::span<const std::uint8_t> value) {
  return command_reply(w::CMD_KIND_READ, code, value);
}

Bytes encode_write_reply(std::uint8_t code, std::span<const std::uint8_t> value) {
  return command_reply(w::CMD_KIND_WRITE, code, value);
}

Bytes value_bytes(std::uint32_t value, std::size_t length) {
  // At least 4 bytes are allocated so that put32 has room even for a shorter length; the resize
  // then sets the real size. Value 25 at length 6 becomes 00 00 00 19 00 00.
  Bytes b(std::max<std::size_t>(length, 4), 0);
  put32(b, 0, value);
  b.resize(length);
  return b;
}

Bytes encode_frame(std::span<const std::uint8_t> payload) {
  Bytes b(w::PAVO2_FRAME_LEAST_LEN + payload.size(), 0);
  put32(b, w::FRAME_OFF_HEAD1, w::PAVO2_FRAME_HEAD1_UINT32);
  put32(b, w::FRAME_OFF_HEAD2, w::PAVO2_FRAME_HEAD2_UINT32);
  b[w::FRAME_OFF_VERSION] = w::PAVO2_FRAME_VERSION;  // the three reserved bytes stay 0
  // Counts the payload alone, without head or end marker; CommandFramer::feed adds that fixed
  // overhead back to find the end of the frame.
  put32(b, w::FRAME_OFF_DATA_LEN, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + w::FRAME_OFF_PAYLOAD);
  put32(b, w::FRAME_OFF_PAYLOAD + payload.size(), w::PAVO2_FRAME_END_UINT32);
  return b;
}

Bytes encode_point_cloud(const LineHeader& h, std::span<const StepSample> samples) {
  const std::size_t steps = line_step_count(h);
  const std::size_t per_step = step_bytes(h.data_type);
  // Sized from the header's angles, not from the samples. With 3 steps and 2 samples the third
  // step stays zero, and samples beyond the step count are ignored.
  Bytes b(w::PC_HEADER_LEN + steps * per_step + w::PC_TRAILER_LEN, 0);
  put32(b, w::PC_OFF_DATA_TAG, w::PAVO2_FRAME_DATA_TYPE_UINT32);
  put32(b, w::PC_OFF_PACKET_ID, h.packet_id);
  b[w::PC_OFF_PTP_EN] = h.ptp_en ? 1 : 0;
  put16(b, w::PC_OFF_PROCESS_DELAY, h.process_delay);
  put16(b, w::PC_OFF_DATA_TYPE, h.data_type);
  put16(b, w::PC_OFF_ANGLE_RESOLUTION, h.angle_resolution);
  put16(b, w::PC_OFF_START_ANGLE, h.start_angle);
  put16(b, w::PC_OFF_END_ANGLE, h.end_angle);

  // Without the per_step test an unknown data type would write its samples over the trailer, as no
  // room was reserved for points.
  for (std::size_t k = 0; k < steps && k < samples.size() && per_step > 0; ++k) {
    const StepSample& s = samples[k];
    const std::size_t off = w::PC_OFF_POINTS + k * per_step;
    if (h.data_type == pavo2::DISTANCE) {
      put16(b, off, s.distance);
      continue;
    }
    put16(b, off, s.intensity);
    put16(b, off + 2, s.distance);
    if (h.data_type == pavo2::CHECK_MODE) {
      put16(b, off + 4, s.intensity2);
      put16(b, off + 6, s.distance2);
    }
  }

  // The time fields are placed by counting back from the end, which keeps them right for any
  // number of points.
  const std::size_t n = b.size();
  // Without PTP the high half is sent as zero; the receiver reads it only when ptp_en is set.
  put32(b, n - w::PC_BACK_TIME_HIGH, h.ptp_en ? static_cast<std::uint32_t>(h.time_stamp >> 32) : 0);
  put32(b, n - w::PC_BACK_TIME_LOW, static_cast<std::uint32_t>(h.time_stamp));
  return b;
}

Bytes encode_ptp_deviation(std::int64_t last_sync_time, std::int64_t time_offset) {
  Bytes b(w::PTP_DEVATION_LEN, 0);
  put32(b, 0, w::PTP_DEVATION_LEADING_VALUE);
  put64(b, w::PTP_OFF_LAST_SYNC_TIME, static_cast<std::uint64_t>(last_sync_time));
  put64(b, w::PTP_OFF_TIME_OFFSET, static_cast<std::uint64_t>(time_offset));
  return b;
}

Bytes encode_msg_header(std::uint8_t packet_type, std::uint16_t packet_size) {
  Bytes b(w::MSG_HEADER_LEN, 0);
  put32(b, w::MSG_OFF_START_SIGN1, w::PAVO2_MSG_START_SIGN1);
  put32(b, w::MSG_OFF_START_SIGN2, w::PAVO2_MSG_START_SIGN2);
  b[w::MSG_OFF_VERSION] = w::PAVO2_MSG_VERSION;
  b[w::MSG_OFF_PACKET_TYPE] = packet_type;
  put16(b, w::MSG_OFF_RESERVED_H0, 0);
  put16(b, w::MSG_OFF_PACKET_SIZE, packet_size);
  put16(b, w::MSG_OFF_HEADER_SIZE, static_cast<std::uint16_t>(w::MSG_HEADER_LEN));
  return b;
}

Bytes encode_command_message(std::span<const std::uint8_t> bare) {
  // The size field covers header, command and trailer together. command_from_message takes the
  // same two lengths off again, so a bare command with a full header comes back unchanged.
  const std::size_t total = w::MSG_HEADER_LEN + bare.size() + w::MSG_COMMAND_TRAILER_LEN;
  Bytes b = encode_msg_header(pavo2::COMMAND, static_cast<std::uint16_t>(total));
  b.insert(b.end(), bare.begin(), bare.end());
  b.resize(total, 0);
  return b;
}

std::vector<Bytes> encode_scan_segments(const LineHeader& h, std::uint16_t scan_serial,
                                        std::span<const StepSample> samples, std::size_t points_per_segment,
                                        std::uint32_t scan_frequency) {
  // Limited to the samples present, so missing ones shorten the scan here instead of being sent as
  // zeros, and the sample index below stays in range.
  const std::size_t steps = std::min(line_step_count(h), samples.size());
  const std::size_t per = std::max<std::size_t>(points_per_segment, 1);
  // Rounds up: 250 steps at 100 per segment make 3 segments with 100, 100 and 50 points, whose
  // first indices are 0, 100 and 200. A scan without steps still sends one segment with no points.
  const std::size_t segments = steps == 0 ? 1 : (steps + per - 1) / per;
  std::vector<Bytes> out;
  out.reserve(segments);
  for (std::size_t seg = 0; seg < segments; ++seg) {
    const std::size_t first = seg * per;
    const std::size_t count = std::min(per, steps - std::min(first, steps));
    const std::size_t total = w::SEG_OFF_POINTS + count * w::SEG_POINT_LEN;
    Bytes b = encode_msg_header(pavo2::POINT_CLOUD, static_cast<std::uint16_t>(total));
    // Extends the message from its bare header to full size before the writes below, which need
    // the room.
    b.resize(total, 0);
    put16(b, w::SEG_OFF_SCAN_SERIAL, scan_serial);
    put16(b, w::SEG_OFF_PACKET_SERIAL, static_cast<std::uint16_t>(seg));
    put16(b, w::SEG_OFF_TOTAL_PACKET_NUMBER, static_cast<std::uint16_t>(segments));
    b[w::SEG_OFF_DATA_TYPE] = static_cast<std::uint8_t>(h.data_type);
    put32(b, w::SEG_OFF_TIME_STAMP, static_cast<std::uint32_t>(h.time_stamp));
    put32(b, w::SEG_OFF_SCAN_FREQUENCY, scan_frequency);
    put16(b, w::SEG_OFF_SCAN_POINTS_NUMBER, static_cast<std::uint16_t>(steps));
    put16(b, w::SEG_OFF_PACKET_POINTS_NUMBER, static_cast<std::uint16_t>(count));
    put16(b, w::SEG_OFF_FIRST_INDEX, static_cast<std::uint16_t>(first));
    // The angle of this segment's own first point: with start angle 1000 and resolution 10, the
    // segment beginning at index 100 carries 2000.
    put16(b, w::SEG_OFF_FIRST_ANGLE, static_cast<std::uint16_t>(h.start_angle + first * h.angle_resolution));
    put16(b, w::SEG_OFF_ANGULAR_INCREMENT, h.angle_resolution);
    for (std::size_t i = 0; i < count; ++i) {
      const StepSample& s = samples[first + i];
      const std::size_t off = w::SEG_OFF_POINTS + i * w::SEG_POINT_LEN;
      put16(b, off, s.intensity);
      put16(b, off + 2, s.distance);
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace pavo2sim
