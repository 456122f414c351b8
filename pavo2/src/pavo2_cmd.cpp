/*
 * Builds the device's command bytes, sends them through the connector and turns the replies back
 * into typed values. Typed reads go through recvCMD, which writes a read frame and waits until
 * storeReply has put a reply with the same code into m_map_cmd; that map is shared between threads
 * under m_cmd_op_mutx, and m_cmd_op_cond announces new entries. Typed writes end in sendCMD, which
 * sends an unlock frame first and does not wait for an answer. Numbers travel big-endian from byte
 * 4 on, and the address helpers translate between dotted text and such numbers.
 */
#include "pavo2/pavo2_cmd.h"

#include <algorithm>
#include <cstring>

#include "pavo2/utils.h"

namespace pavo2 {
namespace {

constexpr std::size_t VALUE_OFF = wire::CMD_HEADER_LEN;  // the value follows the 4-byte header
constexpr std::size_t FIXED_VALUE_END = VALUE_OFF + 4;   // bytes 4..7 hold every fixed-position value

bool valid_index(PAVO2_CMD_INDEX cmd) {
  // The cast turns a negative index into a huge number, so one comparison refuses both ends before
  // any table is indexed.
  return static_cast<std::uint32_t>(cmd) < CMD_INDEX_LEN;
}

std::uint8_t byte_at(const std::string& s, std::size_t i) {
  // Plain char may be signed: without the cast, byte 0xF0 shifted right by 4 would be a negative
  // table index, and byte 200 would print as -56.
  return static_cast<std::uint8_t>(s[i]);
}

// The table entry supplies the header and byte 2 is then overwritten with the kind, so one entry
// serves reads and writes. `cmd` must already have passed valid_index.
std::string command_head(PAVO2_CMD_INDEX cmd, std::uint8_t kind) {
  std::string bytes(wire::CMD_HEADER_LEN, '\0');
  std::memcpy(bytes.data(), PAVO2_CMD[cmd].data(), wire::CMD_HEADER_LEN);
  bytes[2] = static_cast<char>(kind);
  return bytes;
}

}  // namespace

Pavo2CmdDataDef::Pavo2CmdDataDef(const char* data, std::size_t size) {
  std::memset(szCmd, 0, sizeof szCmd);
  // Input longer than szCmd is cut to fit, and a null pointer gives an empty reply whatever `size`
  // says.
  cmdSize = (data == nullptr) ? 0 : std::min(size, sizeof szCmd);
  if (cmdSize > 0) std::memcpy(szCmd, data, cmdSize);
}

// ---- Command bytes and validation ----

std::string Pavo2CmdProtocol::packReadCommand(PAVO2_CMD_INDEX cmd) {
  if (!valid_index(cmd)) return {};
  return command_head(cmd, wire::CMD_KIND_READ);
}

std::string Pavo2CmdProtocol::packWriteCommand(PAVO2_CMD_INDEX cmd, std::uint32_t value) {
  if (!valid_index(cmd)) return {};
  std::string bytes = command_head(cmd, wire::CMD_KIND_WRITE);
  // The argument area is zeroed first and the value then fills bytes 4..7, so a longer argument
  // ends in zeros.
  bytes.resize(wire::CMD_HEADER_LEN + PAVO2_CMD_ARG_LEN[cmd], '\0');
  UInt32Val2BigOrder(value, bytes.data() + VALUE_OFF);
  return bytes;
}

bool Pavo2CmdProtocol::check_cmd(PAVO2_CMD_INDEX cmd, const char* content, std::size_t size) {
  if (!valid_index(cmd)) return false;
  // This reply is accepted at any length, so the typed reads test the size themselves before they
  // touch the value.
  if (cmd == CMD_ENABLE_NEAR_HR) return true;
  if (content == nullptr || size < wire::CMD_HEADER_LEN) return false;
  const auto* b = reinterpret_cast<const std::uint8_t*>(content);
  if (b[0] != wire::CMD_HEAD0 || b[1] != wire::CMD_HEAD1 || b[3] != PAVO2_CMD_CODE[cmd]) return false;
  // The argument length must match exactly: with a table length of 4, only 8-byte replies pass.
  // The size test above keeps this subtraction from wrapping.
  return size - wire::CMD_HEADER_LEN == PAVO2_CMD_ARG_LEN[cmd];
}

// ---- Reply table ----

void Pavo2CmdProtocol::storeReply(const char* data, std::size_t size) {
  if (data == nullptr || size < wire::CMD_HEADER_LEN || size > wire::MAX_CMD_DATA_SIZE) return;
  auto reply = std::make_shared<Pavo2CmdDataDef>(data, size);
  {
    std::lock_guard<std::mutex> lock(m_cmd_op_mutx);
    // A newer reply replaces an unread one of the same code. std::move is only a cast here, so
    // `reply` is still valid when CmdIndex() is read; the assignment itself empties it.
    m_map_cmd[reply->CmdIndex()] = std::move(reply);
  }
  // Readers of several codes may wait at once; each looks whether its own reply is there.
  m_cmd_op_cond.notify_all();
}

// Sends the read and blocks until a reply with its code is in the table, the time runs out
// (`time_out` in ms, 0 = no limit) or the link drops. `response` is the raw reply with its header.
bool Pavo2CmdProtocol::recvCMD(PAVO2_CMD_INDEX cmd, std::string& response, std::uint16_t time_out) {
  if (!valid_index(cmd) || !m_connector) return false;
  const std::string frame = packCommand2Proto(packReadCommand(cmd));
  // The frame goes out before the lock is taken. A reply that arrives before the wait begins is
  // not missed, because the loop looks in the table first.
  if (!m_connector->Write(frame.data(), frame.size())) return false;

  using clock = std::chrono::steady_clock;
  const std::uint16_t code = PAVO2_CMD_CODE[cmd];
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(time_out);
  std::shared_ptr<Pavo2CmdDataDef> reply;
  {
    std::unique_lock<std::mutex> lock(m_cmd_op_mutx);
    // The wait wakes at a short interval to look at the link, so that a read without limit ends when
    // the device goes away instead of waiting for a reply that cannot come.
    while (m_map_cmd.find(code) == m_map_cmd.end() && m_connector->IsConnected()) {
      clock::time_point until = clock::now() + LINK_POLL_INTERVAL;
      if (time_out != 0) {
        // Tested only after the table lookup, so a reply that arrives just at the deadline is
        // still taken.
        if (clock::now() >= deadline) return false;
        until = std::min(until, deadline);
      }
      m_cmd_op_cond.wait_until(lock, until);
    }
    const auto it = m_map_cmd.find(code);
    if (it == m_map_cmd.end()) return false;  // the link went down
    // The reply is taken out of the table, so it answers one read only; the copying below then
    // needs no lock.
    reply = std::move(it->second);
    m_map_cmd.erase(it);
  }
  response.assign(reply->szCmd, reply->cmdSize);
  // `response` is already filled when this check fails, which is why the typed reads receive into
  // a local string.
  return check_cmd(cmd, reply->szCmd, reply->cmdSize);
}

bool Pavo2CmdProtocol::unlockWrite() {
  if (!m_connector) return false;
  const std::string frame = packCommand2Proto(packWriteCommand(CMD_UNLOCK, 1));
  return m_connector->Write(frame.data(), frame.size());
}

bool Pavo2CmdProtocol::sendCMD(PAVO2_CMD_INDEX cmd, std::uint32_t value) {
  // The index is tested first, so an unknown command does not unlock anything. unlockWrite also
  // covers the missing connector for the write below.
  if (!valid_index(cmd) || !unlockWrite()) return false;
  const std::string frame = packCommand2Proto(packWriteCommand(cmd, value));
  return m_connector->Write(frame.data(), frame.size());
}

// ---- Typed reads ----

bool Pavo2CmdProtocol::get_cmd_value(PAVO2_CMD_INDEX cmd, std::string& hex, std::uint16_t time_out) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string reply;
  if (!recvCMD(cmd, reply, time_out)) return false;
  std::string text;
  for (std::size_t i = VALUE_OFF; i < reply.size(); ++i) {
    // High digit first and always two digits per byte: 0x0A gives "0A".
    text += DIGITS[byte_at(reply, i) >> 4];
    text += DIGITS[byte_at(reply, i) & 0x0F];
  }
  hex = std::move(text);
  return true;
}

bool Pavo2CmdProtocol::get_cmd_value(PAVO2_CMD_INDEX cmd, const std::string& delimiter, std::string& text,
                                     std::uint16_t time_out) {
  std::string reply;
  if (!recvCMD(cmd, reply, time_out)) return false;
  std::string joined;
  for (std::size_t i = VALUE_OFF; i < reply.size(); ++i) {
    if (i > VALUE_OFF) joined += delimiter;
    joined += std::to_string(byte_at(reply, i));
  }
  text = std::move(joined);
  return true;
}

bool Pavo2CmdProtocol::get_cmd_value(PAVO2_CMD_INDEX cmd, std::uint32_t& value, std::uint16_t time_out) {
  std::string reply;
  // Needed besides check_cmd, which may accept a reply with fewer than four value bytes.
  if (!recvCMD(cmd, reply, time_out) || reply.size() < FIXED_VALUE_END) return false;
  value = UInt32Val2HostOrder(reply.data() + VALUE_OFF);
  return true;
}

bool Pavo2CmdProtocol::get_cmd_value(PAVO2_CMD_INDEX cmd, std::uint16_t& value, std::uint16_t time_out) {
  std::uint32_t v = 0;
  if (!get_cmd_value(cmd, v, time_out)) return false;
  // Keeps the low half of the 32-bit value: 0x00012345 gives 0x2345.
  value = static_cast<std::uint16_t>(v);
  return true;
}

bool Pavo2CmdProtocol::get_cmd_value(PAVO2_CMD_INDEX cmd, std::uint8_t& value, std::uint16_t time_out) {
  std::uint32_t v = 0;
  if (!get_cmd_value(cmd, v, time_out)) return false;
  value = static_cast<std::uint8_t>(v);
  return true;
}

bool Pavo2CmdProtocol::get_cmd_value(PAVO2_CMD_INDEX cmd, bool& value, std::uint16_t time_out) {
  std::string reply;
  if (!recvCMD(cmd, reply, time_out) || reply.empty()) return false;
  // The last byte decides, so the test works for any argument length.
  value = reply.back() != '\0';
  return true;
}

bool Pavo2CmdProtocol::get_cmd_value(PAVO2_CMD_INDEX cmd, std::uint16_t& first, std::uint16_t& second,
                                     std::uint16_t time_out) {
  std::string reply;
  if (!recvCMD(cmd, reply, time_out) || reply.size() < FIXED_VALUE_END) return false;
  first = UInt16Val2HostOrder(reply.data() + VALUE_OFF);
  second = UInt16Val2HostOrder(reply.data() + VALUE_OFF + 2);
  return true;
}

bool Pavo2CmdProtocol::get_cmd_ip_address(PAVO2_CMD_INDEX cmd, std::string& address, std::uint16_t time_out) {
  std::string reply;
  if (!recvCMD(cmd, reply, time_out) || reply.size() < FIXED_VALUE_END) return false;
  return bytes2Ip(address, reinterpret_cast<const std::uint8_t*>(reply.data() + VALUE_OFF));
}

// ---- Typed writes ----

bool Pavo2CmdProtocol::set_cmd_value(PAVO2_CMD_INDEX cmd, std::uint32_t value) {
  return sendCMD(cmd, value);
}
bool Pavo2CmdProtocol::set_cmd_value(PAVO2_CMD_INDEX cmd, std::uint16_t value) {
  return sendCMD(cmd, value);
}
bool Pavo2CmdProtocol::set_cmd_value(PAVO2_CMD_INDEX cmd, std::uint8_t value) {
  return sendCMD(cmd, value);
}
bool Pavo2CmdProtocol::set_cmd_value(PAVO2_CMD_INDEX cmd, bool value) {
  return sendCMD(cmd, value ? 1u : 0u);
}

bool Pavo2CmdProtocol::set_cmd_value(PAVO2_CMD_INDEX cmd, std::uint16_t first, std::uint16_t second) {
  // The first value takes the upper half, matching the two-value read: 100 and 200 travel as
  // 0x006400C8.
  return sendCMD(cmd, (std::uint32_t{first} << 16) | second);
}

bool Pavo2CmdProtocol::set_cmd_ip_address(PAVO2_CMD_INDEX cmd, const std::string& address) {
  std::uint32_t value = 0;
  if (!ip2Uint32(address, value)) return false;
  return sendCMD(cmd, value);
}

// ---- Address texts ----

std::string& Pavo2CmdProtocol::trimSpace(std::string& s) {
  if (s.empty()) return s;
  for (const char c : {' ', '\t'}) {
    const std::size_t first = s.find_first_not_of(c);
    if (first == std::string::npos) {
      s.clear();
      return s;
    }
    s.erase(0, first);
    s.erase(s.find_last_not_of(c) + 1);
  }
  return s;
}

bool Pavo2CmdProtocol::ip2Bytes(const std::string& text, std::uint8_t (&out)[4]) {
  // Three dots mean four parts; a text with another count is refused before parsing. `out` is
  // written only on success.
  if (text.empty() || std::count(text.begin(), text.end(), '.') != 3) return false;
  std::string s = text;
  trimSpace(s);
  std::uint8_t parts[4] = {0, 0, 0, 0};
  std::size_t part = 0;
  unsigned value = 0;
  for (const char c : s) {
    if (c == '.') {
      if (++part > 3) return false;
      value = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so `value` never grows beyond 2559 and cannot overflow.
    if (value > 255) return false;
    parts[part] = static_cast<std::uint8_t>(value);
  }
  // Trimming may not remove a dot, so exactly four parts were seen.
  std::memcpy(out, parts, sizeof parts);
  return true;
}

bool Pavo2CmdProtocol::ip2Uint32(const std::string& text, std::uint32_t& value) {
  std::uint8_t b[4];
  if (!ip2Bytes(text, b)) return false;
  // The first part becomes the highest byte: parts 1, 2, 3, 4 give 0x01020304, which
  // packWriteCommand sends in the same order.
  value = UInt32Val2HostOrder(b);
  return true;
}

bool Pavo2CmdProtocol::bytes2Ip(std::string& text, const std::uint8_t* bytes) {
  if (bytes == nullptr) return false;
  text = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
  return true;
}

}  // namespace pavo2
