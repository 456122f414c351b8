#pragma once
// The frame protocol (TCP): a continuous byte stream of frames
//
//   offset 0   8 bytes  head FF 53 4D 49 4E 49 43 53
//   offset 8   4 bytes  version 01, reserved 00 00 00 (not checked on receipt)
//   offset 12  4 bytes  payload length L
//   offset 16  L bytes  payload: point-cloud packet, PTP deviation report or command reply
//   16 + L     4 bytes  end FE FE FE FE
//
// Pavo2FrameParser cuts the received stream into frames, decodes point-cloud packets into scan lines,
// runs the driver-side filters over each line and queues it, and hands PTP reports and command replies
// to the base class. Bytes that do not start a frame, and a frame whose length or end tag is wrong, are
// skipped up to the next frame head found in the buffered bytes; the skipped bytes are counted
// (getBytesSkipped). A clean stream never skips a byte.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pavo2/pavo2_parser.h"

namespace pavo2 {

class Pavo2FrameParser : public Pavo2Parser {
 public:
  static constexpr std::uint32_t PAVO2_FRAME_HEAD1_UINT32 = wire::PAVO2_FRAME_HEAD1_UINT32;
  static constexpr std::uint32_t PAVO2_FRAME_HEAD2_UINT32 = wire::PAVO2_FRAME_HEAD2_UINT32;
  static constexpr std::uint64_t PAVO2_FRAME_HEAD_UINT64 = wire::PAVO2_FRAME_HEAD_UINT64;
  static constexpr std::size_t PAVO2_FRAME_HEAD_LEN = wire::PAVO2_FRAME_HEAD_LEN;
  static constexpr std::size_t PAVO2_FRAME_VERSION_RESERVER_LEN = wire::PAVO2_FRAME_VERSION_RESERVER_LEN;
  static constexpr std::size_t PAVO2_FRAME_DATA_LEN = wire::PAVO2_FRAME_DATA_LEN;
  static constexpr std::size_t PAVO2_FRAME_END_LEN = wire::PAVO2_FRAME_END_LEN;
  static constexpr std::uint32_t PAVO2_FRAME_END_UINT32 = wire::PAVO2_FRAME_END_UINT32;
  static constexpr std::size_t PAVO2_FRAME_LEAST_LEN = wire::PAVO2_FRAME_LEAST_LEN;
  static constexpr std::uint32_t PAVO2_FRAME_DATA_TYPE_UINT32 = wire::PAVO2_FRAME_DATA_TYPE_UINT32;
  static constexpr std::uint32_t PAVO2_FRAME_PTP_DEVIATION_TYPE_UINT32 =
      wire::PAVO2_FRAME_PTP_DEVIATION_TYPE_UINT32;
  static constexpr std::uint32_t PAVO2_FRAME_CMD_GET_TYPE_UINT32 = wire::PAVO2_FRAME_CMD_GET_TYPE_UINT32;
  static constexpr std::uint32_t PAVO2_FRAME_CMD_SET_TYPE_UINT32 = wire::PAVO2_FRAME_CMD_SET_TYPE_UINT32;

  // Registers with the connector as its data sink.
  explicit Pavo2FrameParser(std::shared_ptr<Pavo2Connector> connector);
  // Unregisters first, so the connector never delivers into a parser being destroyed.
  ~Pavo2FrameParser() override;

  // Appends the unit to the bytes not yet parsed (or takes it over without copying when there are
  // none) and processes every complete frame in order, searching for the next frame head after bytes
  // that do not start a frame. A unit that does not fit behind the buffered bytes replaces them.
  // Receive thread.
  void parseRecvData(std::unique_ptr<Pavo2RecvDataUnit>&& unit) override;

  // Decodes one point-cloud payload of `n` bytes into a scan line, filters and queues it. False (and
  // nothing queued) for a payload shorter than 24 bytes, with start angle >= end angle, with angle
  // resolution 0, or too short for its points. An unknown point format queues a line without samples.
  bool parsePointCloud(const std::uint8_t* p, std::size_t n);

  // The frame around a bare command: head, 01 00 00 00, length, the command, end tag.
  std::string packCommand2Proto(const std::string& total_command) override;

 protected:
  std::string pendingBytes() const override;

 private:
  // One payload, by its leading four bytes: point cloud, PTP report, command reply, or ignored.
  void dispatchPayload(const std::uint8_t* p, std::size_t n);
  void dropBuffer() { m_parse_buff.reset(); }
  bool isFrameHead(const std::uint8_t* p) const;  // 8 readable bytes at p
  // The offset of the next frame head at or after `from` (the skipped bytes from `from` - 1 on are
  // counted); without one, the offset of the last bytes that may still begin a head.
  std::size_t resync(const std::uint8_t* buf, std::size_t size, std::size_t from);

  const std::uint8_t PAVO2_FRAME_HEAD[8] = {0xFF, 0x53, 0x4D, 0x49, 0x4E, 0x49, 0x43, 0x53};
  const std::uint8_t PAVO2_FRAME_VERSION_RESERVER[4] = {0x01, 0x00, 0x00, 0x00};
  const std::uint8_t PAVO2_FRAME_END[4] = {0xFE, 0xFE, 0xFE, 0xFE};
  std::unique_ptr<Pavo2RecvDataUnit> m_parse_buff;  // received bytes not yet parsed; null when none
};

}  // namespace pavo2
