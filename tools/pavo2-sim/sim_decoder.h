#pragma once
// What the device understands of the bytes it receives: bare commands, the frames that carry them
// over TCP and the command messages that carry them over UDP. Takes bytes only; no sockets.
//
// Unlike the host's parser, the device's framer looks for the next frame head after a broken frame,
// so one bad frame costs only itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pavo2/pavo2_wire.h"
#include "sim_encoder.h"

namespace pavo2sim {

enum class CommandKind { Read, Write };

// One command as the device received it.
struct DeviceCommand {
  CommandKind kind = CommandKind::Read;
  std::uint8_t code = 0;
  pavo2::PAVO2_CMD_INDEX index = pavo2::CMD_INDEX_LEN;  // CMD_INDEX_LEN for a code not in the table
  std::uint32_t value = 0;  // first four value bytes of a write, most significant first (0 if fewer)
  Bytes value_bytes;        // every byte behind the 4-byte header
};

// Decodes a bare command: EB 90 B0 code (read) or EB 90 A0 code [value] (write). Empty for anything
// shorter than 4 bytes or with another header.
std::optional<DeviceCommand> parse_bare_command(std::span<const std::uint8_t> bytes);

// The symbolic name of a command index ("CMD_SN"); "code=0xNN" for codes outside the table.
std::string command_name(pavo2::PAVO2_CMD_INDEX index, std::uint8_t code);
// The index of a name as command_name prints it ("CMD_SN"), CMD_INDEX_LEN if unknown.
pavo2::PAVO2_CMD_INDEX command_index_of_name(const std::string& name);

// Cuts a TCP byte stream into frame payloads.
class CommandFramer {
 public:
  // Appends received bytes; returns the payloads of the frames completed by them, in order. Bytes
  // that cannot start a frame are skipped up to the next frame head and counted in dropped_bytes().
  std::vector<Bytes> feed(std::span<const std::uint8_t> bytes);
  std::size_t dropped_bytes() const { return dropped_; }
  std::size_t buffered_bytes() const { return buf_.size(); }

 private:
  // Frames longer than this are treated as garbage: commands are at most 12 bytes.
  static constexpr std::size_t MAX_PAYLOAD = 4096;
  Bytes buf_;
  std::size_t dropped_ = 0;
};

// The bare command inside a UDP command message (header type 17, command, 4 trailing bytes); empty
// for any other datagram or one too short to hold a command.
std::optional<Bytes> command_from_message(std::span<const std::uint8_t> datagram);

}  // namespace pavo2sim
