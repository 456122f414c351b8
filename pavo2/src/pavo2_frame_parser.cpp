#include "pavo2/pavo2_frame_parser.h"

#include <algorithm>
#include <cstring>

#include "pavo2/utils.h"

namespace pavo2 {
namespace {

constexpr std::size_t FRAME_OVERHEAD = wire::PAVO2_FRAME_LEAST_LEN;  // head, version, length, end tag
constexpr std::uint32_t CMD_KIND_MASK = 0xFFFFFF00;                  // clears the command code

// Bytes per angular step and samples per step of a point format; {0, 0} for an unknown format.
struct PointFormat {
  std::size_t step_bytes;
  std::size_t samples_per_step;
};

PointFormat point_format(std::uint16_t data_type) {
  switch (data_type) {
    case INTENSITY_DISTANCE:
      return {wire::PC_STEP_BYTES_INTENSITY_DISTANCE, 1};
    case CHECK_MODE:
      return {wire::PC_STEP_BYTES_CHECK_MODE, 2};
    case DISTANCE:
      return {wire::PC_STEP_BYTES_DISTANCE, 1};
    default:
      return {0, 0};
  }
}

// A point A: intensity (2 bytes), distance (2 bytes).
pavo_response_scan point_a(const std::uint8_t* q, std::uint16_t angle) {
  return pavo_response_scan{angle, UInt16Val2HostOrder(q + 2), UInt16Val2HostOrder(q)};
}

}  // namespace

Pavo2FrameParser::Pavo2FrameParser(std::shared_ptr<Pavo2Connector> connector)
    : Pavo2Parser(std::move(connector)) {
  attach();
}

Pavo2FrameParser::~Pavo2FrameParser() {
  detach();
}

void Pavo2FrameParser::parseRecvData(std::unique_ptr<Pavo2RecvDataUnit>&& unit) {
  if (!unit || unit->data_size == 0) return;
  if (unit->data_size > Pavo2RecvDataUnit::CAPACITY) return;  // not a unit a connector can fill

  // 1. Take the unit over, or append it behind the bytes still buffered. Buffered bytes that a unit
  //    does not fit behind are given up (and counted as skipped).
  if (!m_parse_buff || m_parse_buff->data_size == 0 ||
      unit->data_size > Pavo2RecvDataUnit::CAPACITY - m_parse_buff->data_size) {
    if (m_parse_buff) m_bytes_skipped += m_parse_buff->data_size;
    m_parse_buff = std::move(unit);
  } else {
    std::memcpy(m_parse_buff->data_buff + m_parse_buff->data_size, unit->data_buff, unit->data_size);
    m_parse_buff->data_size += unit->data_size;
  }

  // 2. Every complete frame in order. A buffer of exactly 20 bytes waits for more data. Bytes that do
  //    not start a frame, and a frame whose length or end tag is wrong, are skipped up to the next
  //    frame head, so one bad byte never costs the frames behind it.
  const auto* buf = reinterpret_cast<const std::uint8_t*>(m_parse_buff->data_buff);
  const std::size_t size = m_parse_buff->data_size;
  std::size_t pos = 0;
  while (size - pos > FRAME_OVERHEAD) {
    const std::uint8_t* f = buf + pos;
    if (!isFrameHead(f)) {
      pos = resync(buf, size, pos + 1);
      continue;
    }
    const std::size_t payload_len = UInt32Val2HostOrder(f + wire::FRAME_OFF_DATA_LEN);
    // A frame that no unit can hold would only wait for bytes that can never all be kept.
    if (payload_len > Pavo2RecvDataUnit::CAPACITY - FRAME_OVERHEAD) {
      pos = resync(buf, size, pos + 1);
      continue;
    }
    const std::size_t frame_len = FRAME_OVERHEAD + payload_len;
    if (size - pos < frame_len) break;  // the rest of the frame comes with a later unit
    if (UInt32Val2HostOrder(f + wire::FRAME_OFF_PAYLOAD + payload_len) != PAVO2_FRAME_END_UINT32) {
      pos = resync(buf, size, pos + 1);
      continue;
    }
    dispatchPayload(f + wire::FRAME_OFF_PAYLOAD, payload_len);
    pos += frame_len;
  }

  // 3. Keep only what is not parsed yet, at the start of the buffer.
  if (pos == size) {
    dropBuffer();
  } else if (pos > 0) {
    std::memmove(m_parse_buff->data_buff, m_parse_buff->data_buff + pos, size - pos);
    m_parse_buff->data_size = size - pos;
  }
}

bool Pavo2FrameParser::isFrameHead(const std::uint8_t* p) const {
  return UInt32Val2HostOrder(p + wire::FRAME_OFF_HEAD1) == PAVO2_FRAME_HEAD1_UINT32 &&
         UInt32Val2HostOrder(p + wire::FRAME_OFF_HEAD2) == PAVO2_FRAME_HEAD2_UINT32;
}

std::size_t Pavo2FrameParser::resync(const std::uint8_t* buf, std::size_t size, std::size_t from) {
  const std::uint8_t* end = buf + size;
  const std::uint8_t* head =
      std::search(buf + from, end, PAVO2_FRAME_HEAD, PAVO2_FRAME_HEAD + PAVO2_FRAME_HEAD_LEN);
  std::size_t next = static_cast<std::size_t>(head - buf);
  // Without a whole head in sight, the last bytes may be the start of one: they wait for the next unit.
  if (head == end) next = std::max(from, size - std::min(size, PAVO2_FRAME_HEAD_LEN - 1));
  m_bytes_skipped += next - (from - 1);
  return next;
}

void Pavo2FrameParser::dispatchPayload(const std::uint8_t* p, std::size_t n) {
  if (n < 4) return;
  const std::uint32_t lead = UInt32Val2HostOrder(p);
  if (lead == PAVO2_FRAME_DATA_TYPE_UINT32) {
    parsePointCloud(p, n);
  } else if (lead == PAVO2_FRAME_PTP_DEVIATION_TYPE_UINT32) {
    parsePtpDeviation(p, n);
  } else if ((lead & CMD_KIND_MASK) == PAVO2_FRAME_CMD_GET_TYPE_UINT32 ||
             (lead & CMD_KIND_MASK) == PAVO2_FRAME_CMD_SET_TYPE_UINT32) {
    storeReply(reinterpret_cast<const char*>(p), n);
  }
}

bool Pavo2FrameParser::parsePointCloud(const std::uint8_t* p, std::size_t n) {
  if (p == nullptr || n < wire::PC_MIN_LEN) return false;
  const std::uint16_t start_angle = UInt16Val2HostOrder(p + wire::PC_OFF_START_ANGLE);
  const std::uint16_t end_angle = UInt16Val2HostOrder(p + wire::PC_OFF_END_ANGLE);
  const std::uint16_t resolution = UInt16Val2HostOrder(p + wire::PC_OFF_ANGLE_RESOLUTION);
  if (start_angle >= end_angle || resolution == 0) return false;
  const std::size_t steps = static_cast<std::size_t>(end_angle - start_angle) / resolution;
  const std::uint16_t data_type = UInt16Val2HostOrder(p + wire::PC_OFF_DATA_TYPE);
  const PointFormat format = point_format(data_type);
  if (n < wire::PC_MIN_LEN + format.step_bytes * steps) return false;

  pavo_point_cloud_scan line;
  line.packet_id = UInt32Val2HostOrder(p + wire::PC_OFF_PACKET_ID);
  line.ptp_en = (p[wire::PC_OFF_PTP_EN] & 0x01) != 0;
  line.process_delay = UInt16Val2HostOrder(p + wire::PC_OFF_PROCESS_DELAY);
  line.angle_resolution = resolution;
  line.start_angle = start_angle;
  line.end_angle = end_angle;
  // The time stamp sits at the end of the payload, whatever the number of points.
  const std::uint64_t low = UInt32Val2HostOrder(p + n - wire::PC_BACK_TIME_LOW);
  const std::uint64_t high = line.ptp_en ? UInt32Val2HostOrder(p + n - wire::PC_BACK_TIME_HIGH) : 0;
  line.time_stamp = (high << 32) | low;

  // Decoded into a vector of its own with reserved room and moved into the line afterwards: appending
  // costs less than value-initialising every sample first, and the vector's pointers stay in registers.
  std::vector<pavo_response_scan> out;
  out.reserve(steps * format.samples_per_step);
  const std::uint8_t* q = p + wire::PC_OFF_POINTS;
  std::uint16_t angle = start_angle;
  const auto next_angle = [&] { angle = static_cast<std::uint16_t>(angle + resolution); };  // wraps at 65536
  switch (data_type) {
    case INTENSITY_DISTANCE:
      for (std::size_t k = 0; k < steps; ++k, q += 4, next_angle()) out.push_back(point_a(q, angle));
      break;
    case CHECK_MODE:  // two echoes of the same angle
      for (std::size_t k = 0; k < steps; ++k, q += 8, next_angle()) {
        out.push_back(point_a(q, angle));
        out.push_back(point_a(q + 4, angle));
      }
      break;
    case DISTANCE:
      for (std::size_t k = 0; k < steps; ++k, q += 2, next_angle()) {
        out.push_back(pavo_response_scan{angle, UInt16Val2HostOrder(q), 0});
      }
      break;
    default:
      break;  // unknown format: a line without samples
  }
  line.data = std::move(out);
  filterAndQueue(std::move(line));
  return true;
}

std::string Pavo2FrameParser::pendingBytes() const {
  if (!m_parse_buff) return {};
  return std::string(m_parse_buff->data_buff, m_parse_buff->data_size);
}

std::string Pavo2FrameParser::packCommand2Proto(const std::string& total_command) {
  std::string frame;
  frame.reserve(FRAME_OVERHEAD + total_command.size());
  frame.append(reinterpret_cast<const char*>(PAVO2_FRAME_HEAD), sizeof PAVO2_FRAME_HEAD);
  frame.append(reinterpret_cast<const char*>(PAVO2_FRAME_VERSION_RESERVER),
               sizeof PAVO2_FRAME_VERSION_RESERVER);
  char length[4];
  UInt32Val2BigOrder(static_cast<std::uint32_t>(total_command.size()), length);
  frame.append(length, sizeof length);
  frame += total_command;
  frame.append(reinterpret_cast<const char*>(PAVO2_FRAME_END), sizeof PAVO2_FRAME_END);
  return frame;
}

}  // namespace pavo2
