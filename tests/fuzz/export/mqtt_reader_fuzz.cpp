// The reader of broker bytes on arbitrary chunks: it never reads past what it was given, an error
// stays an error, every packet it returns is one a publisher may be sent, and the packets do not
// depend on where the transport cut the stream.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "chunked_input.h"
#include "mqtt_wire.h"

namespace {

struct Outcome {
  std::vector<mqtt::Incoming> packets;
  bool error = false;
};

Outcome read_all(const std::vector<std::string>& chunks) {
  mqtt::Reader reader;
  Outcome out;
  for (const std::string& c : chunks) {
    reader.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
    mqtt::Incoming in;
    mqtt::Reader::Status st;
    while ((st = reader.next(in)) == mqtt::Reader::Status::Packet) {
      if (in.type != mqtt::TYPE_CONNACK && in.type != mqtt::TYPE_PUBACK && in.type != mqtt::TYPE_PINGRESP) {
        std::abort();
      }
      if (in.type == mqtt::TYPE_PUBACK && in.packet_id == 0) std::abort();
      out.packets.push_back(in);
    }
    if (st == mqtt::Reader::Status::Error) {
      if (reader.error().empty() || reader.next(in) != mqtt::Reader::Status::Error) std::abort();
      out.error = true;
      return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> chunks = fuzz_input::split_chunks(data, size);
  std::string whole;
  for (const std::string& c : chunks) whole += c;
  const Outcome cut = read_all(chunks);
  const Outcome one = read_all({whole});
  if (cut.error != one.error || cut.packets.size() != one.packets.size()) std::abort();
  for (std::size_t i = 0; i < cut.packets.size(); ++i) {
    const mqtt::Incoming& a = cut.packets[i];
    const mqtt::Incoming& b = one.packets[i];
    if (a.type != b.type || a.packet_id != b.packet_id || a.return_code != b.return_code ||
        a.session_present != b.session_present) {
      std::abort();
    }
  }
  return 0;
}
