#pragma once
// The device command protocol: command bytes, the reply table that matches replies to requests, reply
// validation, the typed reads and writes of device settings, and the dotted-address texts.
//
// A command is built here as bare bytes, wrapped into the transport protocol by the parser's
// packCommand2Proto and written with the connector. Replies arrive on the connector's receive thread;
// the protocol parser extracts the bare reply bytes and stores them here (storeReply). A read sends
// its request and waits for the reply of its code; a write sends the unlock command, then the write,
// and awaits no reply (a true result means the frames were written, not that the device took them).
//
// Bare layouts (every number big-endian):
//   read    EB 90 B0 code
//   write   EB 90 A0 code, 32-bit value, zero bytes up to the command's value length
//   reply   EB 90 (B0 | A0) code, then exactly the command's value length (4, or 8 for CMD_MAC)

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pavo2/pavo2_net.h"
#include "pavo2/pavo2_wire.h"

namespace pavo2 {

// One stored reply: the reply bytes, zero-filled behind them.
struct Pavo2CmdDataDef {
  // Copies min(size, MAX_CMD_DATA_SIZE) bytes; storeReply never passes a longer reply.
  Pavo2CmdDataDef(const char* data, std::size_t size);
  // The command code (reply byte 3), the key of the reply table.
  std::uint16_t CmdIndex() const { return static_cast<std::uint8_t>(szCmd[3]); }

  char szCmd[wire::MAX_CMD_DATA_SIZE];
  std::size_t cmdSize;
};

// Every operation returns true on success and leaves its outputs unchanged on false (recvCMD may fill
// its response although it returns false: an invalid reply is handed back all the same). `time_out`
// is in milliseconds, 0 meaning no limit; a read without limit still ends when the link goes down.
// Reads and writes run on the caller's thread and may run on several threads at once; writes take no
// lock, reads lock the reply table only while they search or wait on it.
class Pavo2CmdProtocol {
 public:
  Pavo2CmdProtocol(const Pavo2CmdProtocol&) = delete;
  Pavo2CmdProtocol& operator=(const Pavo2CmdProtocol&) = delete;
  virtual ~Pavo2CmdProtocol() = default;

  // The bytes to send for a bare command in this parser's transport protocol.
  virtual std::string packCommand2Proto(const std::string& total_command) = 0;

  // ---- Command bytes and reply validation (no state) ----
  // The 4-byte read command; empty for an index outside the table.
  static std::string packReadCommand(PAVO2_CMD_INDEX cmd);
  // The write command (value length + 4 bytes); empty for an index outside the table.
  static std::string packWriteCommand(PAVO2_CMD_INDEX cmd, std::uint32_t value);
  // True when the reply is valid for `cmd`: EB 90 ?? code and exactly the value length behind the
  // header (byte 2 is not compared). Any reply counts as valid for CMD_ENABLE_NEAR_HR.
  static bool check_cmd(PAVO2_CMD_INDEX cmd, const char* content, std::size_t size);

  // ---- Requests ----
  // Sends the read command of `cmd` and takes the reply stored for its code, waiting up to `time_out`
  // ms (0 = while the link is up). A reply already stored (a late reply to an earlier read, or one to a
  // write) satisfies the read at once. `response` receives the raw reply bytes; the result is
  // check_cmd of them. A taken reply is consumed, valid or not.
  bool recvCMD(PAVO2_CMD_INDEX cmd, std::string& response, std::uint16_t time_out);
  // Unlock, then the write of `value`; true when both were written.
  bool sendCMD(PAVO2_CMD_INDEX cmd, std::uint32_t value);
  // The unlock command EB 90 A0 A0 00 00 00 01 that precedes every write.
  bool unlockWrite();

  // ---- Typed reads (each a recvCMD) ----
  // The value bytes (reply byte 4 on) as two upper-case hex digits each: 00 12 AB 0C -> "0012AB0C".
  bool get_cmd_value(PAVO2_CMD_INDEX cmd, std::string& hex, std::uint16_t time_out);
  // The value bytes as decimals joined by `delimiter`: 01 02 00 07 with "." -> "1.2.0.7".
  bool get_cmd_value(PAVO2_CMD_INDEX cmd, const std::string& delimiter, std::string& text,
                     std::uint16_t time_out);
  // Reply bytes 4..7, most significant first; the uint16 and uint8 forms keep its low bits.
  bool get_cmd_value(PAVO2_CMD_INDEX cmd, std::uint32_t& value, std::uint16_t time_out);
  bool get_cmd_value(PAVO2_CMD_INDEX cmd, std::uint16_t& value, std::uint16_t time_out);
  bool get_cmd_value(PAVO2_CMD_INDEX cmd, std::uint8_t& value, std::uint16_t time_out);
  // True when the last reply byte is not 0.
  bool get_cmd_value(PAVO2_CMD_INDEX cmd, bool& value, std::uint16_t time_out);
  // first = bytes 4..5, second = bytes 6..7.
  bool get_cmd_value(PAVO2_CMD_INDEX cmd, std::uint16_t& first, std::uint16_t& second,
                     std::uint16_t time_out);
  // Bytes 4..7 as a dotted address, byte 4 first.
  bool get_cmd_ip_address(PAVO2_CMD_INDEX cmd, std::string& address, std::uint16_t time_out);
  // The fixed-position forms (integers, pair, address) fail on a reply too short to hold them, which
  // only a CMD_ENABLE_NEAR_HR reply can be.

  // ---- Typed writes (each a sendCMD with a 32-bit value) ----
  bool set_cmd_value(PAVO2_CMD_INDEX cmd, std::uint32_t value);
  bool set_cmd_value(PAVO2_CMD_INDEX cmd, std::uint16_t value);
  bool set_cmd_value(PAVO2_CMD_INDEX cmd, std::uint8_t value);
  bool set_cmd_value(PAVO2_CMD_INDEX cmd, bool value);
  // Sends first x 65536 + second.
  bool set_cmd_value(PAVO2_CMD_INDEX cmd, std::uint16_t first, std::uint16_t second);
  // Sends the address bytes in text order; false without sending anything for an invalid text.
  bool set_cmd_ip_address(PAVO2_CMD_INDEX cmd, const std::string& address);

  // ---- Address texts ----
  // Removes leading and trailing spaces, then leading and trailing tabs; returns `s`.
  static std::string& trimSpace(std::string& s);
  // Dotted text (exactly three dots, digits only after trimming, every part below 256, an empty part
  // counting as 0) to its four bytes in text order; `out` is unchanged on false.
  static bool ip2Bytes(const std::string& text, std::uint8_t (&out)[4]);
  // ip2Bytes, then out[0] x 2^24 + out[1] x 2^16 + out[2] x 2^8 + out[3].
  static bool ip2Uint32(const std::string& text, std::uint32_t& value);
  // The four bytes as a dotted address, first byte first; false for a null pointer.
  static bool bytes2Ip(std::string& text, const std::uint8_t* bytes);

  // How often a waiting read looks at the link while no reply comes.
  static constexpr std::chrono::milliseconds LINK_POLL_INTERVAL{50};

 protected:
  explicit Pavo2CmdProtocol(std::shared_ptr<Pavo2Connector> connector) : m_connector(std::move(connector)) {}

  // Stores one bare reply under its code, replacing an unread reply of the same code, and wakes the
  // waiting readers. Replies shorter than the 4-byte header (they name no code) or longer than
  // MAX_CMD_DATA_SIZE are dropped. Receive thread.
  void storeReply(const char* data, std::size_t size);

  std::shared_ptr<Pavo2Connector> m_connector;

 private:
  std::mutex m_cmd_op_mutx;                                             // guards m_map_cmd
  std::condition_variable m_cmd_op_cond;                                // signalled for every stored reply
  std::map<std::uint16_t, std::shared_ptr<Pavo2CmdDataDef>> m_map_cmd;  // at most one unread reply per code
};

}  // namespace pavo2
