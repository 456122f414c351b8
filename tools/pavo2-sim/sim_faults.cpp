/*
 * Turns the switches of a FaultSpec into actual misbehaviour. The free functions print the active
 * switches, decide whether a read stays unanswered and spoil a finished reply, while TxShaper
 * alters the outgoing bytes of one connection. The shaper's frame counter and seeded generator
 * advance with the frames, so their order decides which bytes and cuts come out.
 */
#include "sim_faults.h"

#include <algorithm>
#include <sstream>

#include "sim_decoder.h"

namespace pavo2sim {

bool FaultSpec::any() const {
  // Rests on the printed text, so a new switch counts as active only once describe_faults prints
  // it.
  return describe_faults(*this) != "none";
}

std::string describe_faults(const FaultSpec& f) {
  std::ostringstream o;
  if (f.split_max > 0) o << " split-writes=" << f.split_max;
  if (f.garbage_bytes > 0) o << " garbage=" << f.garbage_bytes << " garbage-every=" << f.garbage_every;
  if (f.close_after_lines > 0) o << " close-after=" << f.close_after_lines;
  if (f.restart_after_lines > 0)
    o << " restart-after=" << f.restart_after_lines << " down-ms=" << f.restart_down_ms;
  if (f.pause_after_lines > 0) o << " pause-after=" << f.pause_after_lines << " pause-ms=" << f.pause_ms;
  if (f.ignore_all_reads) {
    o << " ignore-reads=ALL";
  } else if (!f.ignore_reads.empty()) {
    o << " ignore-reads=";
    for (std::size_t i = 0; i < f.ignore_reads.size(); ++i) {
      o << (i ? "," : "") << command_name(f.ignore_reads[i], 0);
    }
  }
  if (f.reply_delay_ms > 0) o << " reply-delay=" << f.reply_delay_ms;
  if (f.wrong_reply == WrongReply::Code) o << " wrong-reply=code";
  if (f.wrong_reply == WrongReply::Length) o << " wrong-reply=length";
  if (f.silent) o << " silent";
  if (f.refuse) o << " refuse";
  if (f.no_accept) o << " no-accept";
  if (f.random_bytes) o << " random-bytes";
  if (f.flood_hz > 0) o << " flood=" << f.flood_hz;
  const std::string s = o.str();
  // Each word was written with a leading space; substr(1) drops the first one.
  return s.empty() ? "none" : s.substr(1);
}

bool read_withheld(const FaultSpec& f, pavo2::PAVO2_CMD_INDEX index) {
  return f.ignore_all_reads ||
         std::find(f.ignore_reads.begin(), f.ignore_reads.end(), index) != f.ignore_reads.end();
}

Bytes falsify_reply(const FaultSpec& f, const Bytes& bare_reply) {
  Bytes b = bare_reply;
  if (b.size() < pavo2::wire::CMD_HEADER_LEN) return b;
  if (f.wrong_reply == WrongReply::Code) {
    const pavo2::PAVO2_CMD_INDEX i = pavo2::cmd_index_of_code(b[3]);
    // The last command wraps round to entry 0, and a code outside the table also becomes entry 0.
    const std::uint32_t next = (i < pavo2::CMD_INDEX_LEN ? i + 1 : 0) % pavo2::CMD_INDEX_LEN;
    b[3] = pavo2::PAVO2_CMD_CODE[next];
  } else if (f.wrong_reply == WrongReply::Length) {
    b.pop_back();
  }
  return b;
}

Bytes TxShaper::random_bytes(std::size_t n, bool avoid_frame_head) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes b(n);
  // Draws int values because the standard does not allow uniform_int_distribution over 8-bit
  // types.
  for (auto& v : b) v = static_cast<std::uint8_t>(byte(rng_));
  // Garbage must not begin like a frame, or a receiver could not tell where the garbage ends.
  if (avoid_frame_head && !b.empty() && b[0] == 0xFF) b[0] = 0x00;
  return b;
}

std::vector<Bytes> TxShaper::shape(const Bytes& frame) {
  const std::uint64_t index = frames_++;
  Bytes whole;
  // The index counts from 0, so garbage_every 3 hits indexes 3 and 6, the fourth and seventh
  // frames. The max keeps a 0 from dividing by zero.
  if (f_.garbage_bytes > 0 && index > 0 && index % std::max<std::uint32_t>(f_.garbage_every, 1) == 0) {
    whole = random_bytes(f_.garbage_bytes, true);
  }
  if (f_.random_bytes) {
    const Bytes noise = random_bytes(frame.size(), false);
    whole.insert(whole.end(), noise.begin(), noise.end());
  } else {
    whole.insert(whole.end(), frame.begin(), frame.end());
  }
  if (f_.split_max == 0) return {std::move(whole)};

  std::vector<Bytes> writes;
  // Garbage and frame are cut as one run of bytes, so a single write can hold the end of one and
  // the start of the other.
  std::uniform_int_distribution<std::size_t> size(1, f_.split_max);
  std::size_t pos = 0;
  while (pos < whole.size()) {
    const std::size_t n = std::min(size(rng_), whole.size() - pos);
    writes.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(pos),
                        whole.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return writes;
}

// Garbage and splitting do not apply to datagrams; only the random-bytes switch does.
Bytes TxShaper::shape_datagram(const Bytes& datagram) {
  ++frames_;
  return f_.random_bytes ? random_bytes(datagram.size(), false) : datagram;
}

}  // namespace pavo2sim
