#include "sim_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "pavo2/pavo2_recording.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "sim_decoder.h"
#include "sim_encoder.h"

namespace pavo2sim {

namespace {

using Clock = std::chrono::steady_clock;
using platform::SOCKET;

// Whole lines on standard output, flushed, from any thread.
class Log {
 public:
  void line(const std::string& s) {
    std::lock_guard<std::mutex> lock(mtx_);
    std::cout << s << '\n' << std::flush;
  }

 private:
  std::mutex mtx_;
};

// Bytes 01 AB 03 with max 2 give "01 AB ..."; the dots appear only when something was cut off.
std::string hex_prefix(const Bytes& b, std::size_t max) {
  std::string s;
  // Room for the separating space, two digits and the terminating zero.
  char two[4];
  for (std::size_t i = 0; i < b.size() && i < max; ++i) {
    std::snprintf(two, sizeof two, "%s%02X", i ? " " : "", b[i]);
    s += two;
  }
  if (b.size() > max) s += " ...";
  return s;
}

// The value is added for writes only, since a read carries none worth showing.
std::string rx_line(const std::string& prefix, const DeviceCommand& c) {
  std::string s = "[sim] " + prefix + "rx " + (c.kind == CommandKind::Read ? "read " : "write ") +
                  command_name(c.index, c.code);
  if (c.kind == CommandKind::Write) s += " " + std::to_string(c.value);
  return s;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string hex_bytes(const std::uint8_t* b, std::size_t n) {
  std::string s;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", b[i]);
    s += two;
  }
  return s;
}

std::string dotted(const std::array<std::uint8_t, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

// What one link sent, as a raw link recording: every write (TCP) or datagram (UDP) one record, timed
// from the emulator's start. No file name: records nothing. Only whole records are written, and the
// file stops taking them at RECORD_LIMIT bytes, so a long run cannot fill the disk and the file stays
// readable.
class Recorder {
 public:
  // 512 shifted by 20 bits is 536870912 bytes, or 512 MiB, and the header counts towards it.
  static constexpr std::size_t RECORD_LIMIT = 512u << 20;

  // If the file cannot be opened, out_ stays closed and bytes() returns early, so the link runs on
  // without a recording.
  Recorder(const std::string& path, const DeviceIdentity& id, Clock::time_point epoch) : epoch_(epoch) {
    if (path.empty()) return;
    out_.open(path, std::ios::binary | std::ios::trunc);
    pavo2::RecordingHeader h;
    h.identity = "sn=" + hex_bytes(id.sn.data(), id.sn.size()) +
                 "\npn=" + hex_bytes(id.pn.data(), id.pn.size()) + "\nfirmware=" + dotted(id.fw_ver) +
                 "\nsource=pavo2-sim\n";
    write(pavo2::encode_recording_header(h));
  }
  // Data longer than RECORD_MAX_BYTES is cut into several records with the same time: two and a
  // half times the maximum gives two full records and one half-full one. The pieces are collected
  // in rec first, so that they are written together or not at all.
  void bytes(const std::uint8_t* data, std::size_t n) {
    const auto t = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch_).count();
    std::lock_guard<std::mutex> lock(mtx_);
    if (!out_.is_open()) return;
    std::string rec;
    for (std::size_t pos = 0; pos < n; pos += pavo2::RECORD_MAX_BYTES) {
      const std::size_t piece = std::min<std::size_t>(n - pos, pavo2::RECORD_MAX_BYTES);
      pavo2::append_record(rec, static_cast<std::uint64_t>(t), data + pos, piece);
    }
    // Checked before writing, so the file ends on a record boundary. Closing is final: later calls
    // find out_ closed and return, even if their data would have fitted.
    if (written_ + rec.size() > RECORD_LIMIT) {
      out_.close();
      return;
    }
    write(rec);
  }

 private:
  // Callers hold mtx_, except the constructor, which runs before the object is shared. Flushing
  // after each write hands the records to the system at once, so they do not wait in the stream's
  // buffer for the end of the run.
  void write(const std::string& b) {
    out_.write(b.data(), static_cast<std::streamsize>(b.size()));
    out_.flush();
    written_ += b.size();
  }

  const Clock::time_point epoch_;
  std::mutex mtx_;
  std::ofstream out_;
  std::size_t written_ = 0;
};

// ---- transports: what one link sends and receives ----

class LinkIo {
 public:
  virtual ~LinkIo() = default;
  // Waits up to timeout_ms for input and appends the commands it carried; false once the link is gone.
  virtual bool poll(int timeout_ms, std::vector<DeviceCommand>& commands) = 0;
  // Each send returns false once the link is gone.
  virtual bool send_reply(const Bytes& bare) = 0;
  virtual bool send_line(const LineHeader& h, const std::vector<StepSample>& samples) = 0;
  virtual bool send_ptp(const Bytes& payload) = 0;
  // Recorded link bytes as they are: one write (TCP) or one datagram (UDP).
  virtual bool send_raw(const std::uint8_t* data, std::size_t n) = 0;
  // The link's name in log lines ("tcp", "udp") and the prefix of its command lines.
  virtual std::string name() const = 0;
  virtual std::string rx_prefix() const = 0;
  // TCP connections end; the UDP link lives as long as the process.
  virtual bool closes() const = 0;
};

// Logs the bytes a link's input could not use.
void log_bad_input(Log& log, const std::string& prefix, const std::vector<Bytes>& payloads,
                   std::vector<DeviceCommand>& commands) {
  // Commands are appended in the order they arrived, behind what the caller already has. A payload
  // that does not parse is logged with at most its first 16 bytes and does not end the link.
  for (const Bytes& p : payloads) {
    if (std::optional<DeviceCommand> c = parse_bare_command(p)) {
      commands.push_back(std::move(*c));
    } else {
      log.line("[sim] " + prefix + "rx bad command " + hex_prefix(p, 16));
    }
  }
}

class TcpIo final : public LinkIo {
 public:
  // Takes over the socket: the destructor shuts it down and closes it, so the caller must not
  // close it as well. The log and the recorder must outlive this object.
  TcpIo(SOCKET s, const FaultSpec& faults, std::uint32_t seed, Log& log, Recorder& rec)
      : s_(s), shaper_(faults, seed), log_(log), rec_(rec) {
    platform::set_tcp_nodelay(s_);
    // Sends give up their wait now and then so that a stop request is seen even when the host reads
    // nothing.
    platform::set_send_timeout(s_, 200);
  }
  ~TcpIo() override {
    platform::shutdown_both(s_);
    platform::close_socket(s_);
  }

  bool poll(int timeout_ms, std::vector<DeviceCommand>& commands) override {
    const int r = platform::wait_readable(s_, timeout_ms);
    // A wait broken off by a signal is no loss of the link; the device loop then checks for a stop
    // request itself.
    if (r < 0) return platform::last_net_error() == platform::NetError::Interrupted;
    if (r == 0) return true;
    std::uint8_t buf[4096];
    const long n = platform::recv_some(s_, buf, sizeof buf);
    // Zero bytes from a readable stream socket mean that the host has closed its sending side.
    if (n == 0) return false;
    if (n < 0) {
      const platform::NetError e = platform::last_net_error();
      return e == platform::NetError::WouldBlock || e == platform::NetError::Interrupted;
    }
    // The framer's count is a running total over the connection, so the difference is what this
    // one read added.
    const std::size_t dropped_before = framer_.dropped_bytes();
    const std::vector<Bytes> payloads = framer_.feed({buf, static_cast<std::size_t>(n)});
    if (framer_.dropped_bytes() > dropped_before) {
      log_.line("[sim] rx garbage " + std::to_string(framer_.dropped_bytes() - dropped_before) + " bytes");
    }
    log_bad_input(log_, "", payloads, commands);
    return true;
  }

  bool send_reply(const Bytes& bare) override { return send_frame(encode_frame(bare)); }
  bool send_line(const LineHeader& h, const std::vector<StepSample>& samples) override {
    return send_frame(encode_frame(encode_point_cloud(h, samples)));
  }
  bool send_ptp(const Bytes& payload) override { return send_frame(encode_frame(payload)); }
  // Recorded bytes go around shaper_, so the faults that shape frames do not alter a replay.
  bool send_raw(const std::uint8_t* data, std::size_t n) override {
    return send_fully(Bytes(data, data + n));
  }
  std::string name() const override { return "tcp"; }
  std::string rx_prefix() const override { return ""; }
  bool closes() const override { return true; }

 private:
  // The shaper turns one frame into the pieces to write; they must go out in order, and the first
  // failed piece ends the link.
  bool send_frame(const Bytes& frame) {
    for (const Bytes& piece : shaper_.shape(frame)) {
      if (!send_fully(piece)) return false;
    }
    return true;
  }

  // The socket may take only part of the data: if it accepts 600 of 1000 bytes, those 600 are
  // recorded and the next try starts at byte 600 with 400 left. Recording after each send keeps
  // bytes the socket did not take out of the file.
  bool send_fully(const Bytes& b) {
    std::size_t pos = 0;
    while (pos < b.size()) {
      const long n = platform::send_some(s_, b.data() + pos, b.size() - pos);
      if (n > 0) {
        rec_.bytes(b.data() + pos, static_cast<std::size_t>(n));
        pos += static_cast<std::size_t>(n);
        continue;
      }
      const platform::NetError e = platform::last_net_error();
      const bool retry =
          n < 0 && (e == platform::NetError::WouldBlock || e == platform::NetError::Interrupted);
      // A stop request is looked at only when a send made no progress, and it may leave a frame
      // partly sent; the link ends then, so nothing follows the fragment.
      if (!retry || platform::stop_requested()) return false;
    }
    return true;
  }

  SOCKET s_;
  TxShaper shaper_;
  CommandFramer framer_;
  Log& log_;
  Recorder& rec_;
};

class UdpIo final : public LinkIo {
 public:
  // With a configured destination, scan lines go there while replies still go to the host that
  // sent the last valid message. Without one, both go to that host.
  UdpIo(SOCKET s, const SimOptions& o, Log& log, Recorder& rec)
      : s_(s), shaper_(o.faults, o.seed + 7), log_(log), rec_(rec), segment_points_(o.segment_points) {
    if (o.udp_dest) fixed_dest_ = platform::ipv4_endpoint(o.udp_dest->first, o.udp_dest->second);
  }

  bool poll(int timeout_ms, std::vector<DeviceCommand>& commands) override {
    const int r = platform::wait_readable(s_, timeout_ms);
    // Failed waits and receives count as no input, because this link has no connection that could
    // be lost.
    if (r <= 0) return true;
    std::string ip;
    std::uint16_t port = 0;
    const long n = platform::recv_from(s_, buf_.data(), buf_.size(), ip, &port);
    if (n < 0) return true;
    const std::span<const std::uint8_t> datagram(buf_.data(), static_cast<std::size_t>(n));
    const std::optional<Bytes> bare = command_from_message(datagram);
    if (!bare) {
      log_.line("[sim] udp rx bad datagram " + std::to_string(n) + " bytes");
      return true;
    }
    // The sender is remembered once the datagram decodes as a message, even if the command inside
    // then turns out to be bad. An undecodable datagram does not redirect the stream.
    sender_ = platform::ipv4_endpoint(ip, port);
    log_bad_input(log_, "udp ", {*bare}, commands);
    return true;
  }

  bool send_reply(const Bytes& bare) override {
    if (sender_) send_datagram(encode_command_message(bare), *sender_);
    return true;
  }

  bool send_line(const LineHeader& h, const std::vector<StepSample>& samples) override {
    const std::optional<platform::Ipv4Endpoint> dest = fixed_dest_ ? fixed_dest_ : sender_;
    if (!dest) return true;
    for (const Bytes& seg :
         encode_scan_segments(h, static_cast<std::uint16_t>(h.packet_id), samples, segment_points_, 0)) {
      send_datagram(seg, *dest);
    }
    return true;
  }

  // Deviation reports travel only in frames; the message protocol has no use for them.
  bool send_ptp(const Bytes&) override { return true; }
  bool send_raw(const std::uint8_t* data, std::size_t n) override {
    const std::optional<platform::Ipv4Endpoint> dest = fixed_dest_ ? fixed_dest_ : sender_;
    // Only datagrams the system accepted are recorded. As on TCP, the shaper is not applied to a
    // replay.
    if (dest && platform::send_to(s_, data, n, *dest) > 0) rec_.bytes(data, n);
    return true;
  }
  std::string name() const override { return "udp"; }
  std::string rx_prefix() const override { return "udp "; }
  bool closes() const override { return false; }

 private:
  // Datagrams may be lost; a failed send is not the end of the link.
  void send_datagram(const Bytes& d, const platform::Ipv4Endpoint& to) {
    const Bytes out = shaper_.shape_datagram(d);
    if (platform::send_to(s_, out.data(), out.size(), to) > 0) rec_.bytes(out.data(), out.size());
  }

  SOCKET s_;
  TxShaper shaper_;
  Log& log_;
  Recorder& rec_;
  std::size_t segment_points_;
  // Larger than any UDP payload over IPv4 (65507 bytes), so a received datagram is not cut short.
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65536);
  std::optional<platform::Ipv4Endpoint> fixed_dest_;
  std::optional<platform::Ipv4Endpoint> sender_;
};

// ---- the device loop of one link ----

class DeviceLoop {
 public:
  // The options, registers, log, transport and replay are held by reference or pointer and must
  // outlive the loop. The session and the scanner are its own, so each TCP connection starts with
  // fresh ones. The report offsets use a seed different from the scanner's, so the two do not draw
  // the same sequence.
  DeviceLoop(const SimOptions& o, RegisterModel& regs, Log& log, Clock::time_point epoch, LinkIo& io,
             std::uint32_t seed, const pavo2::Recording* replay = nullptr)
      : o_(o),
        replay_(replay),
        log_(log),
        epoch_(epoch),
        io_(io),
        session_(regs, o.write_replies),
        regs_(regs),
        scanner_(o.scene, seed),
        rng_(seed ^ 0x5bd1e995u) {}

  // Serves until the link is gone, the device closes it, or a stop is requested.
  void run() {
    std::vector<DeviceCommand> commands;
    while (!platform::stop_requested()) {
      const Clock::time_point now = Clock::now();
      commands.clear();
      if (!io_.poll(wait_ms(now), commands)) break;
      // Commands come before replies and replies before lines. Without a reply delay, the answer
      // to a start command therefore leaves in the same round, ahead of the stream's first line.
      for (const DeviceCommand& c : commands) on_command(c, Clock::now());
      if (!send_due_replies(Clock::now())) break;
      if (streaming_ && !stream_step()) break;
    }
    // A link that ends in the middle of a stream still gets its summary line in the log.
    if (streaming_) stream_off();
  }

  std::uint64_t lines_sent() const { return total_sent_; }
  bool closed_by_device() const { return closed_by_device_; }
  // The device closed the link to restart its listener (the restart fault).
  bool restart_due() const { return restart_due_; }

 private:
  // The flood fault overrides the rate set in the registers, so a motor speed write has no effect
  // on it.
  double line_rate() const {
    return o_.faults.flood_hz > 0 ? o_.faults.flood_hz : regs_.stream_settings().line_rate_hz;
  }

  Clock::time_point line_due(std::uint64_t k) const {
    const double s = static_cast<double>(k - rate_base_k_) / rate_;
    return rate_base_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }

  // How long the next poll may wait: until the next line, reply or report, at most 100 ms.
  int wait_ms(Clock::time_point now) const {
    Clock::time_point until = now + std::chrono::milliseconds(100);
    if (streaming_ && replay_) {
      if (replay_idle(now)) {
        until = std::min(until, line_due(k_));
      } else if (replay_pos_ < replay_->chunks.size()) {
        until = std::min(until, replay_due(replay_pos_));
      }
    } else if (streaming_ && !o_.faults.silent) {
      if (pause_until_) {
        until = std::min(until, *pause_until_);
      } else {
        if (o_.max_rate) return 0;
        until = std::min(until, line_due(k_));
      }
      if (next_ptp_) until = std::min(until, *next_ptp_);
    }
    if (!pending_.empty()) until = std::min(until, pending_.front().first);
    if (until <= now) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    return static_cast<int>((us + 999) / 1000);
  }

  void on_command(const DeviceCommand& c, Clock::time_point now) {
    log_.line(rx_line(io_.rx_prefix(), c));
    const std::string what =
        std::string(c.kind == CommandKind::Read ? "read " : "write ") + command_name(c.index, c.code);
    // The index is compared with CMD_INDEX_LEN first, so read_withheld is asked only about indexes
    // below that length.
    const bool withheld =
        c.kind == CommandKind::Read && c.index < pavo2::CMD_INDEX_LEN && read_withheld(o_.faults, c.index);
    // The session handles the command even when its reply is withheld or the device is silent;
    // those faults hold back the answer, not the command's effect.
    const CommandOutcome out = session_.handle(c);
    for (const std::string& note : out.notes)
      log_.line("[sim] " + io_.rx_prefix() + "ignored " + what + ": " + note);
    if (withheld) log_.line("[sim] " + io_.rx_prefix() + "no reply to " + what + " (fault)");
    if (out.reply && !withheld && !o_.faults.silent) {
      // Only answers to reads are falsified; the answer to a write goes out as the session made
      // it.
      const Bytes reply = c.kind == CommandKind::Read ? falsify_reply(o_.faults, *out.reply) : *out.reply;
      pending_.emplace_back(now + std::chrono::milliseconds(o_.faults.reply_delay_ms), reply);
    }
    if (out.stream == CommandOutcome::Stream::Start) stream_on(now);
    if (out.stream == CommandOutcome::Stream::Stop) stream_off();
  }

  bool send_due_replies(Clock::time_point now) {
    while (!pending_.empty() && pending_.front().first <= now) {
      if (!io_.send_reply(pending_.front().second)) return false;
      pending_.pop_front();
    }
    return true;
  }

  void stream_on(Clock::time_point now) {
    streaming_ = true;
    stream_t0_ = now;
    // Taken next to the steady start time: PTP time stamps are this wall-clock start plus steady
    // time elapsed, so a later change of the system clock does not make them jump.
    stream_t0_system_ = std::chrono::system_clock::now();
    // Line numbers, and with them the packet ids, start from 0 in every stream; total_sent_ is
    // left alone because the close and restart faults count over the whole link.
    k_ = 0;
    stream_sent_ = 0;
    rate_ = line_rate();
    rate_base_ = now;
    rate_base_k_ = 0;
    replay_pos_ = 0;
    replay_base_ =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.replay_delay_s));
    replay_done_ = false;
    const StreamSettings s = regs_.stream_settings();
    next_ptp_.reset();
    // The first report is due at once and the following ones a period apart.
    if (s.ptp && s.ptp_report_hz > 0) next_ptp_ = now;
    log_.line("[sim] " + io_.rx_prefix() + "stream on");
  }

  // Counts lines measured from the scene only, so the summary of a replay shows lines=0.
  void stream_off() {
    streaming_ = false;
    const double secs = seconds_between(stream_t0_, Clock::now());
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(3);
    o << "[sim] " << io_.rx_prefix() << "stream off lines=" << stream_sent_ << " seconds=" << secs;
    o.precision(1);
    o << " rate=" << (secs > 0 ? static_cast<double>(stream_sent_) / secs : 0.0);
    log_.line(o.str());
  }

  // When record k of the replay is due: its recorded time after the first one's, at the replay speed,
  // from the stream start (or the start of the current loop); at once for speed 0.
  Clock::time_point replay_due(std::size_t k) const {
    if (o_.replay_speed <= 0) return replay_base_;
    // Records at 5000000 and 5300000 us replayed at speed 2 are due 0 and 150000 us after
    // replay_base_. The recording's own start offset drops out, so its first record is due right
    // at the base.
    const double us = static_cast<double>(replay_->chunks[k].time_us - replay_->chunks.front().time_us);
    return replay_base_ + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double, std::micro>(us / o_.replay_speed));
  }

  // Before its first byte is due and after its end (without --replay-loop), a replay sends lines of an
  // empty view instead, as a device keeps streaming while nothing passes: a host that waits for the
  // first line comes up within the replay delay, and a scan stopped after the end sees no silence.
  bool replay_idle(Clock::time_point now) const {
    return replay_->chunks.empty() || replay_done_ || now < replay_due(0);
  }

  // Empty lines on the line schedule, which starts afresh when they resume after the recorded bytes.
  bool send_idle_lines(Clock::time_point now) {
    if (line_due(k_) + std::chrono::milliseconds(100) < now) {
      rate_base_ = now;
      rate_base_k_ = k_;
    }
    for (int burst = 0; burst < 64 && line_due(k_) <= now; ++burst) {
      if (!send_one_line(now, false)) return false;
    }
    return true;
  }

  // Sends the recorded bytes that are due; false when the link is gone.
  bool replay_step() {
    const Clock::time_point now = Clock::now();
    if (replay_idle(now)) return send_idle_lines(now);
    for (int burst = 0; burst < 64 && replay_pos_ < replay_->chunks.size(); ++burst) {
      if (replay_due(replay_pos_) > now) return true;
      const pavo2::RecordedChunk& c = replay_->chunks[replay_pos_++];
      if (!io_.send_raw(replay_->chunk_data(c), c.size)) return false;
      ++replay_sent_;
    }
    if (replay_pos_ >= replay_->chunks.size() && o_.replay_loop && !replay_->chunks.empty()) {
      replay_pos_ = 0;
      replay_base_ = Clock::now();
      log_.line("[sim] " + io_.rx_prefix() + "replay loop");
    } else if (replay_pos_ >= replay_->chunks.size() && !replay_done_) {
      replay_done_ = true;
      log_.line("[sim] " + io_.rx_prefix() + "replay end records=" + std::to_string(replay_sent_));
    }
    return true;
  }

  // Sends the lines (and reports) that are due; false when the link is gone or the device closed it.
  bool stream_step() {
    if (replay_) return replay_step();
    if (o_.faults.silent) return true;
    if (pause_until_ && !pause_over(Clock::now())) return send_ptp_report(Clock::now());
    const double rate = line_rate();
    if (rate != rate_) {  // a motor speed write: the new rate counts from the next line on
      rate_base_ = line_due(k_);
      rate_base_k_ = k_;
      rate_ = rate;
    }
    Clock::time_point now = Clock::now();
    if (!o_.max_rate && now - line_due(k_) > std::chrono::seconds(1)) {
      // The host did not take the data for a second: the lines of that time are lost, as on a device.
      const auto behind = static_cast<std::uint64_t>(seconds_between(rate_base_, now) * rate_) + rate_base_k_;
      log_.line("[sim] " + io_.rx_prefix() + "stream late: skipped " + std::to_string(behind - k_) +
                " lines");
      k_ = behind;
    }
    for (int burst = 0; burst < 64; ++burst) {
      if (!o_.max_rate && line_due(k_) > now) break;
      if (!send_one_line(now)) return false;
      if (closed_by_device_) return false;
      if (o_.max_rate) break;  // look at the input between lines
      now = Clock::now();
    }
    return send_ptp_report(Clock::now());
  }

  // One line of the scene (or, without `scene`, of an empty view: no returns).
  bool send_one_line(Clock::time_point now, bool scene = true) {
    const StreamSettings s = regs_.stream_settings();
    const double t =
        o_.max_rate ? seconds_between(stream_t0_, now) : seconds_between(stream_t0_, line_due(k_));
    LineHeader h;
    h.packet_id = static_cast<std::uint32_t>(k_);
    h.ptp_en = s.ptp;
    h.process_delay = o_.process_delay;
    h.data_type = s.data_type;
    h.angle_resolution = s.angle_step;
    h.start_angle = s.start_angle;
    h.end_angle = s.end_angle;
    if (s.ptp) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(stream_t0_system_.time_since_epoch()).count();
      h.time_stamp = static_cast<std::uint64_t>(ns) + static_cast<std::uint64_t>(std::llround(t * 1e9));
    } else {
      h.time_stamp =
          static_cast<std::uint64_t>(std::llround((seconds_between(epoch_, stream_t0_) + t) * 1e6));
    }
    const std::uint64_t k = k_++;
    if (scanner_.line_dropped(static_cast<std::uint32_t>(k))) return true;
    BeamGeometry g;
    g.start_angle = s.start_angle;
    g.step = s.angle_step;
    g.count = line_step_count(h);
    g.max_range_mm = s.max_range_mm;
    if (scene) {
      scanner_.scan_line(g, t, samples_);
    } else {
      samples_.assign(g.count, StepSample{});
    }
    if (!io_.send_line(h, samples_)) return false;
    ++stream_sent_;
    ++total_sent_;
    if (io_.closes() && o_.faults.close_after_lines > 0 && total_sent_ >= o_.faults.close_after_lines) {
      log_.line("[sim] closing " + io_.name() + " after " + std::to_string(total_sent_) + " lines (fault)");
      closed_by_device_ = true;
    }
    if (!paused_ && o_.faults.pause_after_lines > 0 && total_sent_ >= o_.faults.pause_after_lines) {
      paused_ = true;
      pause_until_ = Clock::now() + std::chrono::milliseconds(o_.faults.pause_ms);
      log_.line("[sim] " + io_.rx_prefix() + "pausing the stream for " + std::to_string(o_.faults.pause_ms) +
                " ms after " + std::to_string(total_sent_) + " lines (fault)");
    }
    if (io_.closes() && o_.faults.restart_after_lines > 0 && total_sent_ >= o_.faults.restart_after_lines) {
      log_.line("[sim] restarting " + io_.name() + " after " + std::to_string(total_sent_) +
                " lines (fault)");
      closed_by_device_ = true;
      restart_due_ = true;
    }
    return true;
  }

  // The pause fault: true once it is over, with the lines due meanwhile skipped (a device that stalled
  // does not send them late).
  bool pause_over(Clock::time_point now) {
    if (now < *pause_until_) return false;
    pause_until_.reset();
    const auto due = static_cast<std::uint64_t>(seconds_between(rate_base_, now) * rate_) + rate_base_k_;
    const std::uint64_t skipped = due > k_ ? due - k_ : 0;
    k_ = std::max(k_, due);
    log_.line("[sim] " + io_.rx_prefix() + "stream resumed after the pause: skipped " +
              std::to_string(skipped) + " lines");
    return true;
  }

  bool send_ptp_report(Clock::time_point now) {
    const StreamSettings s = regs_.stream_settings();
    if (!s.ptp || s.ptp_report_hz == 0) {
      // Forgetting the schedule makes the first report due at once when reports are switched on
      // again in the middle of a stream.
      next_ptp_.reset();
      return true;
    }
    if (!next_ptp_) next_ptp_ = now;
    // Below, the schedule moves on by one period from the planned time, not from now, so a late
    // report does not lower the average rate. Each call sends at most one report, and a backlog is
    // worked off over the following rounds.
    if (*next_ptp_ > now) return true;
    *next_ptp_ +=
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s.ptp_report_hz));
    const auto sync_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::uniform_int_distribution<std::int64_t> offset(-500, 500);
    return io_.send_ptp(encode_ptp_deviation(sync_ns, offset(rng_)));
  }

  const SimOptions& o_;
  const pavo2::Recording* replay_;  // null: scan lines of the scene
  std::size_t replay_pos_ = 0;      // next record to send
  Clock::time_point replay_base_{};
  // Counted over the whole link: a new stream does not reset it.
  std::uint64_t replay_sent_ = 0;
  bool replay_done_ = false;
  Log& log_;
  Clock::time_point epoch_;
  LinkIo& io_;
  DeviceSession session_;
  RegisterModel& regs_;
  Scanner scanner_;
  std::mt19937 rng_;
  // Replies with the time each becomes due, earliest first.
  std::deque<std::pair<Clock::time_point, Bytes>> pending_;
  // Kept between lines so that its memory can be used again.
  std::vector<StepSample> samples_;

  bool streaming_ = false;
  bool paused_ = false;  // the pause fault has begun (it happens once)
  std::optional<Clock::time_point> pause_until_;
  bool closed_by_device_ = false;
  bool restart_due_ = false;
  Clock::time_point stream_t0_{};
  std::chrono::system_clock::time_point stream_t0_system_{};
  std::uint64_t k_ = 0;  // next line number of the stream
  std::uint64_t stream_sent_ = 0;
  std::uint64_t total_sent_ = 0;  // lines sent on this link (for the close-after fault)
  double rate_ = 50.0;
  Clock::time_point rate_base_{};
  std::uint64_t rate_base_k_ = 0;
  std::optional<Clock::time_point> next_ptp_;
};

// ---- sockets of the process ----

struct Sockets {
  SOCKET tcp = platform::NO_SOCKET;
  SOCKET udp = platform::NO_SOCKET;
  std::vector<SOCKET> fillers;  // connections that keep the accept queue full
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  // In run_sim this runs after the UDP thread has been joined, so no loop is still using the
  // sockets. It also closes whatever open_sockets had opened before it failed.
  ~Sockets() {
    for (SOCKET s : fillers) platform::close_socket(s);
    platform::close_socket(tcp);
    platform::close_socket(udp);
  }
};

// Connects to our own listener until the accept queue holds no more, so that the next connect
// attempt of a host hangs in its handshake.
void fill_accept_queue(const std::string& address, Sockets& sk) {
  // Stops at the first connection that does not complete within 300 ms, which is taken as the sign
  // of a full queue, and after 16 in any case.
  for (int i = 0; i < 16; ++i) {
    const SOCKET s = platform::tcp_socket();
    if (s == platform::NO_SOCKET) return;
    if (!platform::connect_ipv4(s, address, sk.tcp_port, 300)) {
      platform::close_socket(s);
      return;
    }
    // Must stay open until the end, since these connections are what occupies the queue.
    sk.fillers.push_back(s);
  }
}

bool open_sockets(const SimOptions& o, Sockets& sk, std::string& error) {
  sk.tcp = platform::tcp_socket();
  if (sk.tcp == platform::NO_SOCKET || !platform::prepare_listener(sk.tcp) ||
      !platform::bind_ipv4(sk.tcp, o.address, o.tcp_port)) {
    error = "cannot bind TCP " + o.address + ":" + std::to_string(o.tcp_port);
    return false;
  }
  // With the refuse fault the socket is bound but does not listen: the port stays taken and
  // connection attempts are turned down. The no_accept fault asks for the shortest queue, so that
  // few connections fill it.
  if (!o.faults.refuse && !platform::listen_socket(sk.tcp, o.faults.no_accept ? 0 : 1)) {
    error = "cannot listen on TCP " + o.address + ":" + std::to_string(o.tcp_port);
    return false;
  }
  // Asked of the system after binding, because a requested port of 0 makes it choose one.
  // fill_accept_queue connects to this port, so it must come later.
  sk.tcp_port = platform::local_port(sk.tcp);
  if (o.faults.no_accept) fill_accept_queue(o.address, sk);
  if (o.udp_port) {
    sk.udp = platform::udp_socket();
    if (sk.udp == platform::NO_SOCKET || !platform::bind_ipv4(sk.udp, o.address, *o.udp_port)) {
      error = "cannot bind UDP " + o.address + ":" + std::to_string(*o.udp_port);
      return false;
    }
    sk.udp_port = platform::local_port(sk.udp);
  }
  return true;
}

// The listening socket on sk.tcp_port again after the restart fault closed it; retried every 100 ms
// while the port is still taken.
bool reopen_listener(const SimOptions& o, Sockets& sk, Log& log) {
  // Binds sk.tcp_port, not the configured port, so that a port chosen by the system at the start
  // is found again at the same number. The result is false only when a stop was requested.
  while (!platform::stop_requested()) {
    const SOCKET s = platform::tcp_socket();
    if (s != platform::NO_SOCKET && platform::prepare_listener(s) &&
        platform::bind_ipv4(s, o.address, sk.tcp_port) && platform::listen_socket(s, 1)) {
      sk.tcp = s;
      log.line("[sim] listening again tcp=" + o.address + ":" + std::to_string(sk.tcp_port));
      return true;
    }
    platform::close_socket(s);
    platform::wait_for_stop(100);
  }
  return false;
}

void serve_tcp(const SimOptions& o, RegisterModel& regs, Log& log, Clock::time_point epoch, Sockets& sk,
               Recorder& rec, const pavo2::Recording* replay) {
  // Added to the seed, so each connection gets different random numbers, yet the n-th one gets the
  // same seed in every run.
  std::uint32_t connection = 0;
  SimOptions conn_options = o;  // the restart fault fires once: later connections run without it
  while (!platform::stop_requested()) {
    // Under these faults no connection is accepted; the thread only waits for the stop request.
    if (o.faults.refuse || o.faults.no_accept) {
      platform::wait_for_stop(100);
      continue;
    }
    // Waits at most 100 ms, so that a stop request is noticed without any connection. While one
    // host is served, others wait in the accept queue.
    if (platform::wait_readable(sk.tcp, 100) <= 0) continue;
    const SOCKET c = platform::accept_socket(sk.tcp);
    if (c == platform::NO_SOCKET) continue;
    ++connection;
    log.line("[sim] connected tcp");
    std::uint64_t lines = 0;
    bool restart = false;
    {
      // io is declared before loop, which refers to it, so it is destroyed after it.
      TcpIo io(c, conn_options.faults, o.seed + connection, log, rec);
      DeviceLoop loop(conn_options, regs, log, epoch, io, o.seed + connection, replay);
      loop.run();
      lines = loop.lines_sent();
      restart = loop.restart_due();
    }  // the connection closes here
    log.line("[sim] disconnected tcp lines=" + std::to_string(lines));
    if (!restart) continue;
    // Changed only after the loop that refers to conn_options is gone.
    conn_options.faults.restart_after_lines = 0;
    platform::close_socket(sk.tcp);
    sk.tcp = platform::NO_SOCKET;
    log.line("[sim] listener closed for " + std::to_string(o.faults.restart_down_ms) + " ms (fault)");
    platform::wait_for_stop(static_cast<int>(o.faults.restart_down_ms));
    if (!reopen_listener(o, sk, log)) return;
  }
}

// A host that buffers 64 KiB of received bytes cannot take a frame longer than that.
void warn_oversized_lines(const SimOptions& o, Log& log) {
  LineHeader h;
  h.start_angle = o.stream.start_angle;
  h.end_angle = o.stream.end_angle;
  h.angle_resolution = o.stream.angle_step;
  h.data_type = o.stream.data_type;
  // Encodes a line without samples just to measure its frame. Only the start-up settings are
  // checked; a later register write that makes lines longer gives no warning.
  const std::size_t frame = encode_frame(encode_point_cloud(h, {})).size();
  if (frame > 65536) {
    log.line("[sim] warning: a scan line is a frame of " + std::to_string(frame) +
             " bytes; a host that buffers 64 KiB of received data cannot take it");
  }
}

// Reads the recording to replay; false with the reason on standard error.
bool load_replay(const std::string& path, pavo2::Recording& out, Log& log) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::string error;
  // Catches a file that could not be opened. One that opens but is empty goes on to
  // read_recording.
  if (!in && bytes.empty()) {
    error = "cannot read " + path;
  } else if (!pavo2::read_recording(std::move(bytes), out, error)) {
    error = path + ": " + error;
  } else if (out.chunks.empty()) {
    error = path + ": the recording holds no bytes to replay";
  } else {
    // The time from the first to the last record, as recorded; replay speed and delay are not
    // included.
    const double secs = static_cast<double>(out.chunks.back().time_us - out.chunks.front().time_us) / 1e6;
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(3);
    o << "[sim] replay " << path << " records=" << out.chunks.size() << " bytes=" << out.bytes.size()
      << " seconds=" << secs;
    log.line(o.str());
    return true;
  }
  std::cerr << "pavo2-sim: " << error << "\n";
  return false;
}

}  // namespace

int run_sim(const SimOptions& o) {
  // Taken first, as time zero for the recordings and for the time stamps of lines sent without
  // PTP.
  const Clock::time_point epoch = Clock::now();
  Log log;
  if (!platform::net_startup() || !platform::install_stop_handler()) {
    std::cerr << "pavo2-sim: cannot set up sockets and signals\n";
    return 1;
  }
  pavo2::Recording replay;
  if (!o.replay_path.empty() && !load_replay(o.replay_path, replay, log)) return 1;
  log.line(ground_truth_line(o.scene));
  log.line("[sim] faults: " + describe_faults(o.faults));
  warn_oversized_lines(o, log);

  Sockets sk;
  std::string error;
  if (!open_sockets(o, sk, error)) {
    std::cerr << "pavo2-sim: " << error << "\n";
    return 1;
  }
  // Filled from the bound sockets, so that a port chosen by the system is the one the registers
  // report. udp_port stays 0 when UDP is off.
  NetworkSettings net;
  net.device_ip = o.address;
  net.tcp_port = sk.tcp_port;
  net.udp_port = sk.udp_port;
  if (o.udp_dest) {
    net.dest_ip = o.udp_dest->first;
    net.dest_port = o.udp_dest->second;
  }
  RegisterModel regs(o.identity, o.stream, net);

  log.line("[sim] ready tcp=" + o.address + ":" + std::to_string(sk.tcp_port) +
           " udp=" + (o.udp_port ? o.address + ":" + std::to_string(sk.udp_port) : std::string("off")));

  Recorder tcp_record(o.record_path, o.identity, epoch);
  // Each link writes its own file: with "run.rec" for TCP, the UDP link uses "run.rec.udp". The
  // empty name turns recording off.
  Recorder udp_record(o.record_path.empty() || !o.udp_port ? std::string() : o.record_path + ".udp",
                      o.identity, epoch);
  // Null makes the loops measure the scene. A loaded recording has data here, because load_replay
  // turns down one without records.
  const pavo2::Recording* replay_ptr = replay.bytes.empty() ? nullptr : &replay;
  std::thread udp_thread;
  if (sk.udp != platform::NO_SOCKET) {
    // Most captures refer to locals of run_sim, which stay valid because the thread is joined
    // before the function returns.
    udp_thread = std::thread([&o, &regs, &log, epoch, udp = sk.udp, &udp_record, replay_ptr] {
      UdpIo io(udp, o, log, udp_record);
      // The offset of 1000 keeps this seed away from those of the first TCP connections, which
      // count up from 1.
      DeviceLoop loop(o, regs, log, epoch, io, o.seed + 1000, replay_ptr);
      loop.run();
    });
  }
  serve_tcp(o, regs, log, epoch, sk, tcp_record, replay_ptr);
  // serve_tcp comes back only after a stop request, which also ends the UDP loop, so this wait is
  // short. Destroying a thread that was not joined would terminate the process.
  if (udp_thread.joinable()) udp_thread.join();
  log.line("[sim] stopped");
  return 0;
}

}  // namespace pavo2sim
