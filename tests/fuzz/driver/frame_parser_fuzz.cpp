// Arbitrary byte chunks, split where the fuzzer chooses, through the frame protocol parser with the
// filter levels the first byte selects; every line that comes out must be well formed.
//
// One parser serves every input (building one costs more than most inputs): after each input its
// stream buffer is emptied with a unit that cannot fit behind anything buffered, and its queues and
// reply table are drained, so that no input sees what an earlier one left.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fake_connector.h"
#include "fuzz_input.h"
#include "pavo2/pavo2_frame_parser.h"

namespace {

struct Target {
  std::shared_ptr<wire_test::FakeConnector> conn = std::make_shared<wire_test::FakeConnector>();
  pavo2::Pavo2FrameParser parser{conn};
  Target() { conn->connected = false; }  // a read never waits: what is stored is all there is
};

void drain(pavo2::Pavo2FrameParser& parser) {
  pavo2::pavo_point_cloud_scan line;
  while (parser.getScansAvailable() > 0 && parser.recvData(line, 1)) {
    if (line.angle_resolution == 0 || line.start_angle >= line.end_angle) std::abort();
    const std::size_t steps =
        static_cast<std::size_t>(line.end_angle - line.start_angle) / line.angle_resolution;
    if (line.data.size() != 0 && line.data.size() != steps && line.data.size() != 2 * steps) std::abort();
  }
  pavo2::pavo_ptp_deviation d{};
  while (parser.getPtpDeviationsAvailable() > 0 && parser.recvPtpDeviation(d, 1)) {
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
  const driver_fuzz::Input in = driver_fuzz::split_input(data, size);
  t.parser.enable_hr_filter(in.settings & 0x03);
  t.parser.enable_tail_filter((in.settings >> 2) & 0x03);
  t.parser.enable_front_filter((in.settings >> 4) & 0x03);
  constexpr std::size_t UNIT = pavo2::Pavo2RecvDataUnit::CAPACITY;
  for (const auto& chunk : in.chunks) {
    for (std::size_t pos = 0; pos < chunk.size(); pos += UNIT) t.conn->inject(chunk.substr(pos, UNIT));
  }
  drain(t.parser);
  static const std::string reset(UNIT, '\0');
  t.conn->inject(reset);
  drain(t.parser);
  t.conn->clear_writes();  // the read requests of drain() would pile up across inputs
  return 0;
}
