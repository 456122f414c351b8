// Arbitrary datagrams (the chunks of the input) through the message protocol parser; every scan
// that comes out must match its header, and stored replies must fit the reply table.
//
// One parser serves every input (building one costs more than most inputs): after each input a
// first segment of an empty scan closes whatever scan the input left open, and the queue and reply
// table are drained, so that no input sees what an earlier one left.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fake_connector.h"
#include "fuzz_input.h"
#include "pavo2/pavo2_msg_parser.h"
#include "wire_builders.h"

namespace {

struct Target {
  std::shared_ptr<wire_test::FakeConnector> conn = std::make_shared<wire_test::FakeConnector>();
  pavo2::Pavo2MsgParser parser{conn};
  Target() { conn->connected = false; }
};

void drain(pavo2::Pavo2MsgParser& parser) {
  pavo2::pavo_point_cloud_scan line;
  while (parser.getScansAvailable() > 0 && parser.recvData(line, 1)) {
    if (line.data.empty() || line.ptp_en || line.process_delay != 0) std::abort();
  }
  std::string reply;
  for (std::uint32_t i = 0; i < pavo2::CMD_INDEX_LEN; ++i) {
    if (parser.recvCMD(static_cast<pavo2::PAVO2_CMD_INDEX>(i), reply, 1) &&
        (reply.size() < 4 || reply.size() > pavo2::wire::MAX_CMD_DATA_SIZE)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Target t;
  static const std::string reset = [] {
    wire_test::Segment s;
    s.scan_points = 0;
    return s.datagram();
  }();
  const driver_fuzz::Input in = driver_fuzz::split_input(data, size);
  for (const auto& datagram : in.chunks)
    t.conn->inject(datagram.substr(0, pavo2::Pavo2RecvDataUnit::CAPACITY));
  t.conn->inject(reset);
  drain(t.parser);
  t.conn->clear_writes();  // the read requests of drain() would pile up across inputs
  return 0;
}
