#pragma once
// The parser base: what the frame protocol (TCP) and the message protocol (UDP) parsers share. It is
// the connector's data sink, holds the driver-side scan filters and their settings, the command
// protocol (pavo2_cmd.h) and the two queues through which decoded scan lines and PTP deviation
// reports reach the application.
//
// Queues (producer: the connector's receive thread through parseRecvData; consumers: application
// threads through the delivery operations below):
//   scan queue  capacity 1000 lines; when full the oldest line is dropped, the producer never blocks.
//   PTP queue   unbounded; nothing takes the reports unless the application asks for them.
//   At destruction both are dropped with what they hold.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pavo2/LdrAlgorithm.h"
#include "pavo2/pavo2_cmd.h"
#include "pavo2/pavo2_filter.h"
#include "pavo2/pavo2_latest.h"
#include "pavo2/pavo2_net.h"
#include "pavo2/pavo2_recording.h"
#include "pavo2/pavo2_types.h"
#include "pavo2/utils.h"

namespace pavo2 {

class Pavo2Parser : public Pavo2CmdProtocol {
 public:
  static constexpr std::size_t SCAN_QUEUE_CAPACITY = 1000;
  // Bound of one raw recording: about 12 minutes at 50 lines/s with 3,600 samples per line.
  static constexpr std::size_t RECORDING_MAX_BYTES = 512u << 20;

  static constexpr std::size_t PTP_DEVATION_LEADING_LEN = wire::PTP_DEVATION_LEADING_LEN;
  static constexpr std::size_t PTP_DEVATION_LAST_SYNC_TIME_LEN = wire::PTP_DEVATION_LAST_SYNC_TIME_LEN;
  static constexpr std::size_t PTP_DEVATION_TIME_OFFSET_LEN = wire::PTP_DEVATION_TIME_OFFSET_LEN;
  static constexpr std::size_t PTP_DEVATION_LEN = wire::PTP_DEVATION_LEN;
  static constexpr std::uint32_t PTP_DEVATION_LEADING_VALUE = wire::PTP_DEVATION_LEADING_VALUE;

  // Keeps the connector; the filters start off (far filter level 0, tail and front levels 0).
  explicit Pavo2Parser(std::shared_ptr<Pavo2Connector> connector);
  // Detaches from the connector if a subclass has not done so already.
  ~Pavo2Parser() override;

  // Consumes one unit of received bytes. Connector's receive thread only, one unit at a time.
  virtual void parseRecvData(std::unique_ptr<Pavo2RecvDataUnit>&& unit) = 0;

  // Takes one unit received at `recv_time_us`: appends it to a running recording, then parses it, and
  // every line it completes carries that time. The connector's deliveries come through here with the
  // steady clock; a recording parsed again passes its recorded times. One caller at a time per parser
  // (the receive thread, or the one thread that feeds a recording).
  void receive(std::unique_ptr<Pavo2RecvDataUnit>&& unit, std::int64_t recv_time_us);

  // ---- Raw recording (application thread) ----
  // Starts recording every unit received from now on, with receive times relative to now. The bytes
  // the parser holds undecided go first (at time 0), so that parsing the recording from its start
  // meets every frame the live parser decodes afterwards. A recording holds at most
  // RECORDING_MAX_BYTES; beyond that it stops growing and is marked overflowed. Restarts a running one.
  void startRecording();
  // Ends the recording and hands over its records (encoded as append_record writes them), the
  // steady-clock microsecond at which it started and the number (seq) of the first line decoded
  // after the start, so that parsing the recording again numbers the same lines 1, 2, ... False when
  // none was running or it overflowed (the records are then dropped).
  bool stopRecording(std::string& records, std::int64_t& start_us, std::uint64_t& first_seq);

  // ---- Filter settings (application thread; each takes effect from the next decoded line) ----
  // Tail-filter level of MADataFilter (0 = off); false only when there is no filter object.
  bool enable_tail_filter(std::uint16_t method);
  // Front-filter level (1..3 active, anything else off); false only when there is no filter object.
  bool enable_front_filter(std::uint16_t level);
  // Far high-reflectivity level: 1 pre-processing, 2 full filter, anything else off. Always true.
  bool enable_hr_filter(std::uint16_t level);

  // ---- Scan delivery ----
  // Each takes the oldest line, waiting up to `time_out` ms (0 = until one comes), and returns false
  // with its outputs untouched when none came. Time stamps are the low 32 bits of the line's.
  bool recvData(pavo_point_cloud_scan_t& scan, std::uint16_t time_out);
  // Copies the line's samples into `buffer`, which has room for `capacity` samples: never more than
  // `capacity` are written, a longer line is cut to it. `count` = the samples written.
  bool recvData(pavo_response_scan_t* buffer, std::size_t capacity, std::uint16_t& count,
                std::uint32_t& time_stamp, std::uint16_t time_out);
  // Replaces the vector's contents with the line's samples.
  bool recvData(std::vector<pavo_response_scan>& samples, std::uint32_t& time_stamp, std::uint16_t time_out);
  // The application's form: samples, time stamp and the device's processing delay.
  bool recvData(pavo_packet_info_scan_t& packet, std::uint16_t time_out);
  std::size_t getScansAvailable() const;
  // Lines queued since the parser was made, those later dropped from a full queue included: what
  // reached the application's side of the link. Any thread.
  std::uint64_t getScansReceived() const;
  // Every queued line is also copied into `latest` (which may be shared with a later parser). Set
  // before the link connects, from the thread that builds the parser.
  void setLatestScan(std::shared_ptr<Pavo2LatestScan> latest);
  // Received bytes the parser skipped because they did not belong to a frame it could read. Any thread.
  std::uint64_t getBytesSkipped() const { return m_bytes_skipped.load(); }

  // ---- PTP deviation reports ----
  bool recvPtpDeviation(pavo_ptp_deviation_t& deviation, std::uint16_t time_out);
  std::size_t getPtpDeviationsAvailable() const;

 protected:
  // Connects parseRecvData to the connector's deliveries. Concrete parsers call it as the last step of
  // their constructor (no unit may reach a half-built object) and detach() as the first step of their
  // destructor: once detach() returns no delivery runs or will run, whatever the connector does.
  void attach();
  void detach();

  // Decodes a 20-byte PTP deviation report (EB 90 E0 00, last sync time, offset) and queues it; false
  // and nothing queued for another size or leading value. Receive thread.
  bool parsePtpDeviation(const std::uint8_t* data, std::size_t size);

  // Runs the driver-side filters over a decoded line in place, in their order (far high-reflectivity,
  // then tail and front), and queues it. Receive thread.
  void filterAndQueue(pavo_point_cloud_scan&& line);
  // Queues a line as it is (the message protocol applies no driver-side filter), stamped with the
  // receive time of the unit being parsed. Receive thread.
  void queueScan(pavo_point_cloud_scan&& line);
  // The received bytes not yet decoded (the start of a frame still incomplete); none by default.
  virtual std::string pendingBytes() const { return {}; }

  std::unique_ptr<MADataFilter> m_pMADataFilter;
  LdrAlgorithm algorithm;
  std::atomic<int> hr_level{0};  // written by the application thread, read for every line
  SynchronizedQueue<pavo_point_cloud_scan> m_scans_que{SCAN_QUEUE_CAPACITY};
  SynchronizedQueue<pavo_ptp_deviation> m_ptp_que{0};
  std::atomic<std::uint64_t> m_scans_received{0};
  std::shared_ptr<Pavo2LatestScan> m_latest;
  std::vector<pavo_response_scan_t> m_raw;        // receive thread: the line as it came, while raw is wanted
  std::vector<std::uint8_t> m_fate;               // receive thread: its samples' fates
  std::atomic<std::uint64_t> m_bytes_skipped{0};  // counted on the receive thread

 private:
  bool m_attached = false;
  // Serialises receive() with the start and end of a recording, so that a recording begins exactly
  // between two units. Held for the parsing of one unit; uncontended except at those two moments.
  std::mutex m_rx_mtx;
  std::int64_t m_unit_time_us = 0;  // receive time of the unit being parsed; under m_rx_mtx
  bool m_rec_on = false;            // under m_rx_mtx, as are the three below
  bool m_rec_overflow = false;
  std::int64_t m_rec_start_us = 0;
  std::uint64_t m_rec_first_seq = 0;
  std::string m_rec_bytes;
};

}  // namespace pavo2
