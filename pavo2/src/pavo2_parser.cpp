/*
 * Carries received units to finished lines: receive, the connector's callback, adds the bytes to a
 * running recording and hands them to parseRecvData, whose decoded lines come back through
 * filterAndQueue and queueScan to the queue that recvData empties. m_rx_mtx is held over that
 * path, so a recording starts and stops between units. A derived parser attaches in its
 * constructor and detaches in its destructor, because the callback ends in its parseRecvData.
 */
#include "pavo2/pavo2_parser.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pavo2/pavo2_sample_fate.h"

namespace pavo2 {

Pavo2Parser::Pavo2Parser(std::shared_ptr<Pavo2Connector> connector)
    : Pavo2CmdProtocol(std::move(connector)), m_pMADataFilter(std::make_unique<MADataFilter>()) {}

Pavo2Parser::~Pavo2Parser() {
  detach();
}

void Pavo2Parser::attach() {
  if (!m_connector || m_attached) return;
  m_connector->SetReadCallback(
      [this](std::unique_ptr<Pavo2RecvDataUnit>&& unit) { receive(std::move(unit), SteadyMicros()); });
  m_attached = true;
}

void Pavo2Parser::detach() {
  if (!m_connector || !m_attached) return;
  // SetReadCallback takes the mutex that deliver holds during a callback, so this waits for a
  // running receive to end and none starts afterwards. Called from inside the callback, it would
  // wait for itself.
  m_connector->SetReadCallback({});
  m_attached = false;
}

void Pavo2Parser::receive(std::unique_ptr<Pavo2RecvDataUnit>&& unit, std::int64_t recv_time_us) {
  std::lock_guard<std::mutex> lock(m_rx_mtx);
  if (!unit) return;
  if (m_rec_on && !m_rec_overflow && unit->data_size > 0 && unit->data_size <= RECORD_MAX_BYTES) {
    if (m_rec_bytes.size() + RECORDING_RECORD_HEAD_LEN + unit->data_size > RECORDING_MAX_BYTES) {
      // One unit too many discards the whole recording and frees its memory; parsing goes on, and
      // stopRecording returns false.
      m_rec_overflow = true;
      m_rec_bytes = std::string();
    } else {
      // A unit stamped before the recording began counts as time 0: with a start of 1000, 990
      // gives 0 and 1500 gives 500.
      const std::int64_t t = recv_time_us > m_rec_start_us ? recv_time_us - m_rec_start_us : 0;
      append_record(m_rec_bytes, static_cast<std::uint64_t>(t),
                    reinterpret_cast<const std::uint8_t*>(unit->data_buff), unit->data_size);
    }
  }
  // Set before parsing, since queueScan stamps it on each line this unit completes; a line spread
  // over several units carries the time of the last.
  m_unit_time_us = recv_time_us;
  parseRecvData(std::move(unit));
}

void Pavo2Parser::startRecording() {
  std::lock_guard<std::mutex> lock(m_rx_mtx);
  m_rec_on = true;
  m_rec_overflow = false;
  m_rec_start_us = SteadyMicros();
  // The number queueScan will give the next line: after 41 lines it is 42.
  m_rec_first_seq = m_scans_received.load(std::memory_order_relaxed) + 1;
  m_rec_bytes.clear();
  // Bytes of a half-received frame go in first, at time 0, so that the recording also holds the
  // start of that frame.
  const std::string pending = pendingBytes();
  // Longer undecided bytes than one record holds cannot be kept by the parser either.
  if (!pending.empty() && pending.size() <= RECORD_MAX_BYTES) {
    append_record(m_rec_bytes, 0, reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size());
  }
}

bool Pavo2Parser::stopRecording(std::string& records, std::int64_t& start_us, std::uint64_t& first_seq) {
  std::lock_guard<std::mutex> lock(m_rx_mtx);
  first_seq = m_rec_first_seq;
  const bool ok = m_rec_on && !m_rec_overflow;
  m_rec_on = false;
  records = ok ? std::move(m_rec_bytes) : std::string();
  m_rec_bytes = std::string();
  start_us = m_rec_start_us;
  return ok;
}

// ---- Filter settings ----

bool Pavo2Parser::enable_tail_filter(std::uint16_t method) {
  if (!m_pMADataFilter) return false;
  m_pMADataFilter->EnableTailFilter(method);
  return true;
}

bool Pavo2Parser::enable_front_filter(std::uint16_t level) {
  if (!m_pMADataFilter) return false;
  m_pMADataFilter->EnableFrontFilter(level);
  return true;
}

bool Pavo2Parser::enable_hr_filter(std::uint16_t level) {
  // Stored unchecked; filterAndQueue acts on 1 and 2 only, and other values turn this step off.
  hr_level = level;
  return true;
}

void Pavo2Parser::filterAndQueue(pavo_point_cloud_scan&& line) {
  auto* samples = line.data.data();
  const int count = static_cast<int>(line.data.size());
  // While a reader looks at the raw samples, the line as it came and each sample's fate are kept.
  const bool raw = m_latest && m_latest->raw_wanted();
  // Asked once per line, since the deadline may pass midway and the later steps need m_raw and
  // m_fate filled.
  if (raw) {
    m_raw.assign(line.data.begin(), line.data.end());
    m_fate.resize(line.data.size());
    note_received(samples, count, m_fate.data());
  }
  switch (hr_level.load()) {
    case 1:
      algorithm.FarHighRelectivityPreProcess(samples, count);
      break;
    case 2:
      algorithm.FarHighRelectivityFilter(samples, count);
      break;
    default:
      break;
  }
  // Noted before MADataFilter runs, so that its removals are not counted as this step's.
  if (raw) note_removed(samples, count, m_fate.data(), PAVO2_SAMPLE_FAR_HR);
  if (m_pMADataFilter) m_pMADataFilter->Filter(samples, count, raw ? m_fate.data() : nullptr);
  if (raw) m_latest->store_raw(m_raw.data(), m_fate.data(), m_raw.size());
  queueScan(std::move(line));
}

void Pavo2Parser::queueScan(pavo_point_cloud_scan&& line) {
  line.recv_time_us = m_unit_time_us;
  line.seq = m_scans_received.fetch_add(1, std::memory_order_relaxed) + 1;
  // Has to copy the line before the move below gives its samples away.
  if (m_latest) m_latest->store(line);
  m_scans_que.enqueue(std::move(line));
}

// ---- Scan delivery ----

bool Pavo2Parser::recvData(pavo_point_cloud_scan_t& scan, std::uint16_t time_out) {
  return m_scans_que.dequeue(scan, time_out);
}

bool Pavo2Parser::recvData(pavo_response_scan_t* buffer, std::size_t capacity, std::uint16_t& count,
                           std::uint32_t& time_stamp, std::uint16_t time_out) {
  pavo_point_cloud_scan line;
  if (!m_scans_que.dequeue(line, time_out)) return false;
  // 3600 samples into room for 1000 give 1000; the rest is lost, as the line has left the queue. A
  // null buffer uses up a line too and reports 0.
  const std::size_t n =
      buffer == nullptr ? 0 : std::min({line.data.size(), capacity, std::size_t{UINT16_MAX}});
  if (n > 0) std::memcpy(buffer, line.data.data(), n * sizeof(pavo_response_scan_t));
  count = static_cast<std::uint16_t>(n);
  time_stamp = static_cast<std::uint32_t>(line.time_stamp);
  return true;
}

bool Pavo2Parser::recvData(std::vector<pavo_response_scan>& samples, std::uint32_t& time_stamp,
                           std::uint16_t time_out) {
  pavo_point_cloud_scan line;
  if (!m_scans_que.dequeue(line, time_out)) return false;
  time_stamp = static_cast<std::uint32_t>(line.time_stamp);
  // Hands the samples over without copying; the caller's former contents are freed with line.
  samples.swap(line.data);
  return true;
}

bool Pavo2Parser::recvData(pavo_packet_info_scan_t& packet, std::uint16_t time_out) {
  pavo_point_cloud_scan line;
  if (!m_scans_que.dequeue(line, time_out)) return false;
  packet.time_stamp = static_cast<std::uint32_t>(line.time_stamp);
  packet.time_delay = line.process_delay;
  packet.recv_time_us = line.recv_time_us;
  packet.seq = line.seq;
  packet.vec_buff.swap(line.data);
  return true;
}

std::size_t Pavo2Parser::getScansAvailable() const {
  return m_scans_que.size();
}

void Pavo2Parser::setLatestScan(std::shared_ptr<Pavo2LatestScan> latest) {
  m_latest = std::move(latest);
}

std::uint64_t Pavo2Parser::getScansReceived() const {
  return m_scans_received.load(std::memory_order_relaxed);
}

// ---- PTP ----

bool Pavo2Parser::recvPtpDeviation(pavo_ptp_deviation_t& deviation, std::uint16_t time_out) {
  return m_ptp_que.dequeue(deviation, time_out);
}

std::size_t Pavo2Parser::getPtpDeviationsAvailable() const {
  return m_ptp_que.size();
}

bool Pavo2Parser::parsePtpDeviation(const std::uint8_t* data, std::size_t size) {
  // The length has to match exactly: a longer report is refused too, and nothing is queued.
  if (data == nullptr || size != PTP_DEVATION_LEN ||
      UInt32Val2HostOrder(data) != PTP_DEVATION_LEADING_VALUE) {
    return false;
  }
  pavo_ptp_deviation report{};
  report.last_sync_time = Int64Val2HostOrder(data + wire::PTP_OFF_LAST_SYNC_TIME);
  report.time_offset = Int64Val2HostOrder(data + wire::PTP_OFF_TIME_OFFSET);
  m_ptp_que.enqueue(report);
  return true;
}

}  // namespace pavo2
