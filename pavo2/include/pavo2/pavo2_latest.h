#pragma once
// The most recent decoded scan line, kept beside the scan queue for readers that want to look at the
// link without consuming it (a status page). The receive thread stores each queued line here; a reader
// takes a copy. Storing reuses the slot's buffer, so after the first line it does not allocate, and the
// lock is held only for one copy of one line: the queue's consumer is never slowed by a reader.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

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

  // The raw samples of the lines, as they came before the driver-side filters, with each sample's fate
  // (pavo2_sample_fate.h). The receive thread keeps them only for RAW_WANTED_MS after a reader last
  // asked (a copy of the line and a pass over it per filter), so that they cost nothing while nobody
  // looks; one line's worth of memory.
  static constexpr std::int64_t RAW_WANTED_MS = 2000;
  // Any thread: asks for the raw samples of the lines of the next RAW_WANTED_MS. Lock-free.
  void want_raw() const;
  // Receive thread: true while a reader asked recently. Lock-free.
  bool raw_wanted() const;
  // Receive thread: keeps `count` raw samples and their fates for the line stored next. Takes the lock.
  void store_raw(const pavo_response_scan_t* raw, const std::uint8_t* fate, std::size_t count);
  // Any thread: the newest raw line (the number of its line in `seq`); false when none was kept yet.
  // Takes the slot's lock.
  bool take_raw(std::vector<pavo_response_scan_t>& raw, std::vector<std::uint8_t>& fate,
                std::uint64_t& seq) const;

 private:
  mutable std::mutex m_mtx;  // guards every field but m_raw_until_ms
  pavo_packet_info_scan_t m_line;
  std::uint64_t m_seq = 0;
  std::vector<pavo_response_scan_t> m_raw;
  std::vector<std::uint8_t> m_fate;
  std::uint64_t m_raw_seq = 0;                          // the line the raw samples belong to; 0 = none
  mutable std::atomic<std::int64_t> m_raw_until_ms{0};  // steady-clock milliseconds
};

}  // namespace pavo2
