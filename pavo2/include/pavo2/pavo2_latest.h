#pragma once
// The most recent decoded scan line, kept beside the scan queue for readers that want to look at the
// link without consuming it (a status page). The receive thread stores each queued line here; a reader
// takes a copy. Storing reuses the slot's buffer, so after the first line it does not allocate, and the
// lock is held only for one copy of one line: the queue's consumer is never slowed by a reader.

#include <cstdint>
#include <mutex>

#include "pavo2/pavo2_types.h"

namespace pavo2 {

class Pavo2LatestScan {
 public:
  // Receive thread: keeps a copy of `line` and counts it. Takes the slot's lock.
  void store(const pavo_point_cloud_scan& line);
  // Any thread: the last stored line into `out` and the number of lines stored so far into `seq`;
  // false (outputs untouched) before the first line. Takes the slot's lock.
  bool take(pavo_packet_info_scan_t& out, std::uint64_t& seq) const;
  // Any thread: the number of lines stored so far.
  std::uint64_t stored() const;

 private:
  mutable std::mutex m_mtx;  // guards every field
  pavo_packet_info_scan_t m_line;
  std::uint64_t m_seq = 0;
};

}  // namespace pavo2
