// Arbitrary reply bytes through the reply validation and every typed read: the first input byte
// picks the command (modulo the table), the rest is the reply, which the fake device sends to each
// read with its code byte set to the one asked for. Also the address texts on the reply as text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_connector.h"
#include "pavo2/pavo2_msg_parser.h"
#include "wire_builders.h"

using pavo2::PAVO2_CMD_INDEX;
using pavo2::Pavo2CmdProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto cmd = static_cast<PAVO2_CMD_INDEX>(data[0] % pavo2::CMD_INDEX_LEN);
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::uint32_t i = 0; i <= pavo2::CMD_INDEX_LEN; ++i) {
    Pavo2CmdProtocol::check_cmd(static_cast<PAVO2_CMD_INDEX>(i), input.data(), input.size());
  }

  // One parser serves every input (building one costs more than most inputs); every reply the
  // responder stores is taken by the read that asked for it, so the reply table is empty between inputs.
  static const auto conn = [] {
    auto c = std::make_shared<wire_test::FakeConnector>();
    c->connected = false;  // reads take what the responder stored, or fail at once
    return c;
  }();
  static pavo2::Pavo2MsgParser parser(conn);
  conn->set_responder([&input](wire_test::FakeConnector& c, const std::string& written) {
    if (written.size() != 24 || static_cast<unsigned char>(written[18]) != 0xB0) return;
    std::string reply = input;
    if (reply.size() >= 4) reply[3] = written[19];
    c.inject(wire_test::msg_command(reply));
  });

  std::string text = "unchanged";
  std::uint32_t u32 = 0;
  std::uint16_t u16 = 0, second = 0;
  std::uint8_t u8 = 0;
  bool flag = false;
  parser.get_cmd_value(cmd, text, 1);
  parser.get_cmd_value(cmd, ".", text, 1);
  parser.get_cmd_value(cmd, u32, 1);
  parser.get_cmd_value(cmd, u16, 1);
  parser.get_cmd_value(cmd, u8, 1);
  parser.get_cmd_value(cmd, flag, 1);
  parser.get_cmd_value(cmd, u16, second, 1);
  parser.get_cmd_ip_address(cmd, text, 1);
  std::string raw;
  if (parser.recvCMD(cmd, raw, 1) && raw.size() != 4u + pavo2::PAVO2_CMD_ARG_LEN[cmd] &&
      cmd != pavo2::CMD_ENABLE_NEAR_HR) {
    std::abort();  // a reply passed the validation with the wrong length
  }

  std::uint8_t b[4];
  std::uint32_t value = 0;
  if (Pavo2CmdProtocol::ip2Bytes(input, b) != Pavo2CmdProtocol::ip2Uint32(input, value)) std::abort();
  std::string trimmed = input;
  Pavo2CmdProtocol::trimSpace(trimmed);
  parser.set_cmd_ip_address(pavo2::CMD_DEVICE_IP, input);
  conn->set_responder({});  // it refers to this input
  conn->clear_writes();     // what the fake transport recorded would pile up across inputs
  return 0;
}
