/*
 * Keeps one mutex-guarded copy of the last stored line, and a store count that lets a reader tell
 * a new line from one it already took.
 */
#include "pavo2/pavo2_latest.h"

namespace pavo2 {

void Pavo2LatestScan::store(const pavo_point_cloud_scan& line) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_line.vec_buff.assign(line.data.begin(), line.data.end());
  m_line.time_stamp = static_cast<std::uint32_t>(line.time_stamp);
  m_line.time_delay = line.process_delay;
  ++m_seq;
}

bool Pavo2LatestScan::take(pavo_packet_info_scan_t& out, std::uint64_t& seq) const {
  std::lock_guard<std::mutex> lock(m_mtx);
  // Zero means nothing was stored yet, and out and seq stay untouched.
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

}  // namespace pavo2
