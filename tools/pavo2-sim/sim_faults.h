#pragma once
// Misbehaviour on demand, for reliability tests of the host: how frames are cut into writes, what is
// put between them, which replies are withheld, delayed or wrong, and whether the device accepts
// connections at all. All switches are off by default.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pavo2/pavo2_wire.h"
#include "sim_encoder.h"

namespace pavo2sim {

enum class WrongReply { None, Code, Length };

struct FaultSpec {
  std::size_t split_max = 0;            // > 0: every frame goes out in writes of 1 ... split_max bytes
  std::size_t garbage_bytes = 0;        // random bytes written in front of a frame ...
  std::uint32_t garbage_every = 1;      // ... of every n-th frame of a connection (not the first)
  std::uint32_t close_after_lines = 0;  // > 0: the device closes the connection after this many lines
  // > 0: once per run, after this many lines the device closes the connection and its listener, keeps
  // the port closed for restart_down_ms (connects are refused) and then listens on the same port again.
  std::uint32_t restart_after_lines = 0;
  std::uint32_t restart_down_ms = 2000;
  // > 0: once per connection, after this many lines the stream stops for pause_ms while the link and
  // the commands stay up (a hung sensor head, a stalled network); the lines due meanwhile are lost.
  std::uint32_t pause_after_lines = 0;
  std::uint32_t pause_ms = 2000;
  bool ignore_all_reads = false;                     // no read is answered
  std::vector<pavo2::PAVO2_CMD_INDEX> ignore_reads;  // these reads are not answered
  std::uint32_t reply_delay_ms = 0;
  WrongReply wrong_reply = WrongReply::None;  // Code: another command's code; Length: one byte short
  bool silent = false;                        // accepts and reads, sends nothing at all
  bool refuse = false;                        // the TCP port is bound but not listening: connects are refused
  bool no_accept = false;                     // listening with a full accept queue: connects never complete
  bool random_bytes = false;  // every frame or datagram is replaced by random bytes of its length
  double flood_hz = 0;        // > 0: lines go out at this rate instead of the configured one

  bool any() const;
};

// "none", or the active switches as "name=value" words in a stable order.
std::string describe_faults(const FaultSpec& f);

// True when the fault switches withhold the reply to a read of `index`.
bool read_withheld(const FaultSpec& f, pavo2::PAVO2_CMD_INDEX index);

// The reply as the faulty device sends it: with the code of the next command of the table, or with its
// last byte cut off; unchanged when no wrong-reply switch is on.
Bytes falsify_reply(const FaultSpec& f, const Bytes& bare_reply);

// Turns the frames of one connection into the writes that carry them, applying random bytes, garbage
// and splitting. One instance per connection; not thread-safe.
class TxShaper {
 public:
  TxShaper(const FaultSpec& f, std::uint32_t seed) : f_(f), rng_(seed) {}
  // The writes (one send call each) for the next frame; their concatenation is the frame, preceded by
  // garbage when that frame is due for it.
  std::vector<Bytes> shape(const Bytes& frame);
  // A datagram as it goes out: replaced by random bytes under that fault, otherwise unchanged.
  Bytes shape_datagram(const Bytes& datagram);
  std::uint64_t frames() const { return frames_; }

 private:
  Bytes random_bytes(std::size_t n, bool avoid_frame_head);

  FaultSpec f_;
  std::mt19937 rng_;
  std::uint64_t frames_ = 0;
};

}  // namespace pavo2sim
