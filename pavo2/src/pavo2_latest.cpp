/*
 * Keeps a copy of the newest line and, while a reader asks for it, of the unfiltered line with its
 * fates, so readers can poll without draining a queue. One mutex guards both copies; their
 * sequence numbers start at 0, and take and take_raw return false until something is stored. For
 * one line, store_raw has to come before store.
 */
#include "pavo2/pavo2_latest.h"

#include <chrono>

namespace pavo2 {

namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Pavo2LatestScan::store(const pavo_point_cloud_scan& line) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_line.vec_buff.assign(line.data.begin(), line.data.end());
  m_line.time_stamp = static_cast<std::uint32_t>(line.time_stamp);
  m_line.time_delay = line.process_delay;
  ++m_seq;
}

bool Pavo2LatestScan::take(pavo_packet_info_scan_t& out, std::uint64_t& seq) const {
  std::lock_guard<std::mutex> lock(m_mtx);
  if (m_seq == 0) return false;
  out.vec_buff.assign(m_line.vec_buff.begin(), m_line.vec_buff.end());
  out.time_stamp = m_line.time_stamp;
  out.time_delay = m_line.time_delay;
  seq = m_seq;
  return true;
}

std::uint64_t Pavo2LatestScan::stored() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_seq;
}

void Pavo2LatestScan::want_raw() const {
  // Each call pushes the deadline out again; once the calls stop, raw_wanted turns false by
  // itself.
  m_raw_until_ms.store(steady_ms() + RAW_WANTED_MS, std::memory_order_relaxed);
}

bool Pavo2LatestScan::raw_wanted() const {
  return steady_ms() < m_raw_until_ms.load(std::memory_order_relaxed);
}

void Pavo2LatestScan::store_raw(const pavo_response_scan_t* raw, const std::uint8_t* fate,
                                std::size_t count) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_raw.assign(raw, raw + count);
  m_fate.assign(fate, fate + count);
  // The line's own store follows and raises m_seq: at 41 the raw copy gets 42, the number take
  // then reports.
  m_raw_seq = m_seq + 1;
}

bool Pavo2LatestScan::take_raw(std::vector<pavo_response_scan_t>& raw, std::vector<std::uint8_t>& fate,
                               std::uint64_t& seq) const {
  std::lock_guard<std::mutex> lock(m_mtx);
  if (m_raw_seq == 0) return false;
  raw.assign(m_raw.begin(), m_raw.end());
  fate.assign(m_fate.begin(), m_fate.end());
  seq = m_raw_seq;
  return true;
}

}  // namespace pavo2
