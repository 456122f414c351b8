/*
 * Turns the command line and scene files into one SimOptions and prints the help from the same
 * option table. Both inputs go through apply_setting, which finds the row by name, settles whether
 * a value belongs to it and runs the row's setter; the setter checks the text and writes the
 * field. Settings take effect in the order they are read, so a later value replaces an earlier
 * one, while solids, dropped lines and ignored reads add up. Rules that span several options wait
 * for finish, which has to run after the last setting. The first error ends the parse.
 */
#include "sim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/net.h"
#include "sim_decoder.h"

namespace pavo2sim {

namespace {

using Setter = std::function<bool(SimOptions&, const std::string& value, std::string& err)>;

// One row of the option table. The name carries no dashes, so the same row serves the command line
// and scene files. A non-null arg is both the placeholder shown in the help and the mark that a
// value is required; with nullptr the setter is called with an empty string. The setter returns
// false with a message, to which apply_option adds the option's name.
struct OptionDef {
  const char* section;
  const char* name;
  const char* arg;  // nullptr for a switch
  const char* help;
  Setter set;
};

// ---- value readers: false with `err` set when the text is not acceptable ----

bool read_double(const std::string& text, double lo, double hi, double& out, std::string& err) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The empty text needs its own test, because strtod then stops at the terminating zero just as
  // it does after a complete number. The isfinite test is needed for NaN, which would pass both
  // range comparisons. The output is left untouched on failure, so a field keeps its former value.
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < lo || v > hi) {
    std::ostringstream o;
    o << "'" << text << "' is not a number from " << lo << " to " << hi;
    err = o.str();
    return false;
  }
  out = v;
  return true;
}

bool read_uint(const std::string& text, std::uint64_t lo, std::uint64_t hi, std::uint64_t& out,
               std::string& err) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // A leading minus is refused by hand because strtoull accepts it and negates modulo 2^64:
  // "-18446744073709551615" would come back as 1 and pass most ranges.
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v < lo || v > hi) {
    err = "'" + text + "' is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  out = v;
  return true;
}

// A setter for an unsigned field reached through an accessor.
template <typename T>
Setter uint_field(std::function<T&(SimOptions&)> field, std::uint64_t lo, std::uint64_t hi) {
  // Captures by value, since the accessor and the limits are parameters that are gone when the
  // setter runs. The upper limit must fit T, or the cast below would cut off high bits: a 16-bit
  // field takes at most 65535.
  return [=](SimOptions& o, const std::string& v, std::string& err) {
    std::uint64_t x = 0;
    if (!read_uint(v, lo, hi, x, err)) return false;
    field(o) = static_cast<T>(x);
    return true;
  };
}

// A setter for a double field reached through an accessor.
Setter double_into(std::function<double&(SimOptions&)> field, double lo, double hi) {
  return [=](SimOptions& o, const std::string& v, std::string& err) {
    // The accessor yields the field itself and read_double assigns it only after all checks, so no
    // temporary is needed here.
    return read_double(v, lo, hi, field(o), err);
  };
}

// Sets a fixed value and ignores the text. The value is false for the switches that take something
// away, such as no-floor and empty, whose fields hold the positive sense.
Setter flag(std::function<bool&(SimOptions&)> field, bool value = true) {
  return [=](SimOptions& o, const std::string&, std::string&) {
    field(o) = value;
    return true;
  };
}

bool read_hex_bytes(const std::string& text, std::size_t n, std::uint8_t* out, std::string& err) {
  // The exact length is checked first, so the substr calls below stay inside the text and exactly
  // n bytes are written. The caller's buffer must hold n bytes.
  if (text.size() != 2 * n) {
    err = "'" + text + "' must be exactly " + std::to_string(2 * n) + " hexadecimal digits";
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    char* end = nullptr;
    const std::string pair = text.substr(2 * i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    // strtol would accept a sign or a leading blank within a pair, so "+5" would pass as 5 without
    // this test. A pair such as "0x" is caught by the end pointer, which stops at the x.
    if (*end != '\0' || pair.find_first_of("+- ") != std::string::npos) {
      err = "'" + text + "' is not hexadecimal";
      return false;
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

bool read_version(const std::string& text, std::array<std::uint8_t, 4>& out, std::string& err) {
  // Collected in a local array, so the version in force stays as it was when a later part turns
  // out bad.
  std::array<std::uint8_t, 4> v{};
  std::stringstream in(text);
  std::string part;
  int n = 0;
  while (std::getline(in, part, '.')) {
    std::uint64_t x = 0;
    // The count is tested before the part is stored, which keeps v[n++] inside the four entries
    // when a fifth number follows. The message of read_uint is replaced by one that shows the
    // whole text.
    if (n >= 4 || !read_uint(part, 0, 255, x, err)) {
      err = "'" + text + "' is not four numbers 0 ... 255 joined by '.'";
      return false;
    }
    v[n++] = static_cast<std::uint8_t>(x);
  }
  // Catches too few parts: "2.1.0" leaves n at 3.
  if (n != 4) {
    err = "'" + text + "' is not four numbers 0 ... 255 joined by '.'";
    return false;
  }
  out = v;
  return true;
}

// "AxBxC" or "AxB" into doubles.
bool read_dims(const std::string& text, std::size_t count, std::vector<double>& out, std::string& err) {
  std::stringstream in(text);
  std::string part;
  std::vector<double> v;
  while (std::getline(in, part, 'x')) {
    double d = 0;
    // Zero passes here because the meaning of the numbers is not known yet. The callers apply the
    // stricter rules: box sides above 0, grid sides whole and from 1 to 100.
    if (!read_double(part, 0, 1e7, d, err)) return false;
    v.push_back(d);
  }
  // The count is fixed by the caller, 3 for a box and 2 for a grid, so callers may index the
  // result up to that count without a further check.
  if (v.size() != count) {
    err = "'" + text + "' must be " + std::to_string(count) + " numbers joined by 'x'";
    return false;
  }
  out = v;
  return true;
}

bool read_endpoint(const std::string& text, std::pair<std::string, std::uint16_t>& out, std::string& err) {
  // The port is what follows the last colon. The npos test comes first in the condition below, so
  // the substr calls run only with a valid position. Port 0 is refused here, while the listening
  // ports take it as any free port.
  const std::size_t colon = text.rfind(':');
  std::uint64_t port = 0;
  if (colon == std::string::npos || !platform::is_ipv4_text(text.substr(0, colon)) ||
      !read_uint(text.substr(colon + 1), 1, 65535, port, err)) {
    err = "'" + text + "' is not IP:PORT";
    return false;
  }
  out = {text.substr(0, colon), static_cast<std::uint16_t>(port)};
  return true;
}

bool set_solid(SimOptions& o, const std::string& v, std::string& err) {
  std::stringstream in(v);
  std::string part;
  std::vector<double> n;
  while (std::getline(in, part, ',')) {
    double d = 0;
    if (!read_double(part, -1e7, 1e7, d, err)) return false;
    n.push_back(d);
  }
  // The size test comes first, so the indexed comparisons run only on six values. They are strict,
  // which rules out a solid of zero thickness; y is a depth, so the top has the smaller number.
  if (n.size() != 6 || !(n[0] < n[1]) || !(n[2] < n[3]) || !(n[4] < n[5])) {
    err = "'" + v + "' must be X0,X1,YTOP,YBOTTOM,S0,S1 with X0<X1, YTOP<YBOTTOM, S0<S1";
    return false;
  }
  // Appended rather than assigned, which makes the option repeatable: each use adds one solid to
  // the scene.
  o.scene.solids.push_back(Solid{n[0], n[1], n[2], n[3], n[4], n[5], false});
  return true;
}

bool set_drop_lines(SimOptions& o, const std::string& v, std::string& err) {
  std::stringstream in(v);
  std::string part;
  while (std::getline(in, part, ',')) {
    // A part without a dash is a range of one line. "5,8-10" gives the pairs (5,5) and (8,10). The
    // second number is read with the first as its lower limit, so a reversed range such as "10-8"
    // is an error.
    const std::size_t dash = part.find('-');
    std::uint64_t a = 0, b = 0;
    if (!read_uint(part.substr(0, dash), 0, 0xFFFFFFFFu, a, err) ||
        !read_uint(dash == std::string::npos ? part : part.substr(dash + 1), a, 0xFFFFFFFFu, b, err)) {
      err = "'" + v + "' must be line numbers or ranges FIRST-LAST joined by ','";
      return false;
    }
    // Pairs are added to those already there, so several uses of the option combine. The order of
    // the pairs and overlaps between them are not checked.
    o.scene.noise.drop_lines.emplace_back(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
  }
  return true;
}

bool set_ignore_reads(SimOptions& o, const std::string& v, std::string& err) {
  // Sets a separate switch and leaves the list alone. read_withheld tests the switch first, so ALL
  // wins over names given before or after it.
  if (v == "ALL" || v == "all") {
    o.faults.ignore_all_reads = true;
    return true;
  }
  std::stringstream in(v);
  std::string name;
  while (std::getline(in, name, ',')) {
    const pavo2::PAVO2_CMD_INDEX i = command_index_of_name(name);
    // CMD_INDEX_LEN is the lookup's answer for an unknown name. It must not get into the list,
    // because describe_faults turns the entries back into names.
    if (i == pavo2::CMD_INDEX_LEN) {
      err = "'" + name + "' is not a command name (CMD_SN, CMD_PN, ...)";
      return false;
    }
    o.faults.ignore_reads.push_back(i);
  }
  return true;
}

// Applies the file's settings at the point where the option stands. Options before it on the
// command line can be overridden by the file, options after it override the file. The file's own
// message, with path and line number, passes through err.
bool set_scene(SimOptions& o, const std::string& v, std::string& err) {
  return load_scene_file(v, o, err);
}

// The single source of parsing and of the help text.
std::vector<OptionDef> option_table() {
  // Rows of one section have to stay together, because help_text prints a heading each time the
  // section changes from one row to the next. Defaults quoted in the help strings are plain text,
  // not taken from SimOptions, so a changed default needs its string changed too. The accessor
  // lambdas spell out their reference return type; without it they would return a copy instead of
  // the field.
  return {
      // ---- network ----
      {"Network", "address", "IP",
       "address to bind (default 127.0.0.1; another address serves a real network)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         // Checked while parsing, so a host name or a mistyped address ends with a message naming
         // the option instead of failing later at the bind.
         if (!platform::is_ipv4_text(v)) {
           err = "'" + v + "' is not an IPv4 address";
           return false;
         }
         o.address = v;
         return true;
       }},
      {"Network", "tcp-port", "N", "TCP port of the frame protocol (default 0 = any free port)",
       uint_field<std::uint16_t>([](SimOptions& o) -> std::uint16_t& { return o.tcp_port; }, 0, 65535)},
      {"Network", "udp-port", "N",
       "also serve the message protocol on this UDP port (0 = any free port; default off)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         std::uint64_t x = 0;
         if (!read_uint(v, 0, 65535, x, err)) return false;
         o.udp_port = static_cast<std::uint16_t>(x);
         return true;
       }},
      {"Network", "udp-dest", "IP:PORT",
       "send UDP scan data here (default: to the sender of the last command)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         std::pair<std::string, std::uint16_t> e;
         // Read into a temporary pair, so the destination is set only from a complete address and
         // port.
         if (!read_endpoint(v, e, err)) return false;
         o.udp_dest = e;
         return true;
       }},
      {"Network", "record", "FILE",
       "record what the device sends as a raw link recording (.p2rec, as the service's log.record_raw\n"
       "writes them): every write to a TCP host into FILE, every UDP datagram into FILE.udp, each\n"
       "with its time since the emulator started; each stops taking records at 512 MiB",
       [](SimOptions& o, const std::string& v, std::string& err) {
         // An empty name can arrive as "--record=", which counts as a given value and therefore
         // passes the missing-value test in apply_setting.
         if (v.empty()) {
           err = "--record needs a file name";
           return false;
         }
         o.record_path = v;
         return true;
       }},
      // ---- replay ----
      {"Replay", "replay", "FILE",
       "serve a raw link recording (.p2rec, from the service or from --record) as the device: the\n"
       "commands are answered as usual, and after the data-enable write the recorded bytes are sent\n"
       "as they were recorded, at their recorded pace, instead of scan lines of the scene",
       [](SimOptions& o, const std::string& v, std::string& err) {
         if (v.empty()) {
           err = "--replay needs a file name";
           return false;
         }
         o.replay_path = v;
         return true;
       }},
      {"Replay", "replay-speed", "X",
       "pace of the replay: 1 as recorded, 2 twice as fast, 0 as fast as the link takes it (default 1)",
       double_into([](SimOptions& o) -> double& { return o.replay_speed; }, 0.0, 1000.0)},
      {"Replay", "replay-delay", "S",
       "seconds between the data-enable write and the first recorded byte, so that a host that settles\n"
       "after switching the stream on (the service waits 2 s) and then starts a scan sees all of it (default 0)",
       double_into([](SimOptions& o) -> double& { return o.replay_delay_s; }, 0.0, 3600.0)},
      {"Replay", "replay-loop", nullptr,
       "start the recording again from its beginning when it ends (default: once)",
       flag([](SimOptions& o) -> bool& { return o.replay_loop; })},
      // ---- device ----
      {"Device", "sn", "HEX8", "serial number, 4 bytes (default 0012AB0C)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         // The helper writes through a bare pointer, so the byte count has to match the size of
         // the field: 4 here and for the part number, 8 for the MAC value.
         return read_hex_bytes(v, 4, o.identity.sn.data(), err);
       }},
      {"Device", "pn", "HEX8", "part number, 4 bytes (default 20240315)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         return read_hex_bytes(v, 4, o.identity.pn.data(), err);
       }},
      {"Device", "os-ver", "A.B.C.D", "OS version (default 2.1.0.3)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         return read_version(v, o.identity.os_ver, err);
       }},
      {"Device", "fw-ver", "A.B.C.D", "firmware version (default 1.2.0.7)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         return read_version(v, o.identity.fw_ver, err);
       }},
      {"Device", "mac", "HEX16", "MAC value, 8 bytes (default 0000021A2B3C4D5E)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         return read_hex_bytes(v, 8, o.identity.mac.data(), err);
       }},
      {"Device", "temperature", "C", "temperature in degrees Celsius (default 41.5)",
       double_into([](SimOptions& o) -> double& { return o.identity.temperature_c; }, -1000, 1000)},
      {"Device", "write-replies", nullptr,
       "answer writes too (EB 90 A0 code + the value now in force; default off)",
       flag([](SimOptions& o) -> bool& { return o.write_replies; })},
      // ---- stream ----
      {"Stream", "rate", "HZ", "scan lines per second, paced on the steady clock (default 50)",
       double_into([](SimOptions& o) -> double& { return o.stream.line_rate_hz; }, 0.1, 100000)},
      {"Stream", "max-rate", nullptr,
       "send lines back to back as fast as the link takes them (throughput tests)",
       flag([](SimOptions& o) -> bool& { return o.max_rate; })},
      {"Stream", "angle-start", "A", "first beam angle, hundredths of a degree (default 9000)",
       uint_field<std::uint16_t>([](SimOptions& o) -> std::uint16_t& { return o.stream.start_angle; }, 0,
                                 35999)},
      {"Stream", "angle-end", "A", "end of the angle range, exclusive (default 27000)",
       uint_field<std::uint16_t>([](SimOptions& o) -> std::uint16_t& { return o.stream.end_angle; }, 1,
                                 36000)},
      {"Stream", "angle-step", "A", "angular step, hundredths of a degree (default 5: 3600 samples a line)",
       uint_field<std::uint16_t>([](SimOptions& o) -> std::uint16_t& { return o.stream.angle_step; }, 1,
                                 3600)},
      {"Stream", "data-type", "0|1|2",
       "point format: 0 intensity+distance, 1 two echoes, 2 distance only (default 0)",
       uint_field<std::uint16_t>([](SimOptions& o) -> std::uint16_t& { return o.stream.data_type; }, 0, 2)},
      {"Stream", "process-delay", "N", "process delay field of every packet (default 0)",
       uint_field<std::uint16_t>([](SimOptions& o) -> std::uint16_t& { return o.process_delay; }, 0, 65535)},
      {"Stream", "ptp", nullptr,
       "64-bit time stamps: nanoseconds on the system clock (default: 32-bit,\n"
       "microseconds since the emulator started)",
       flag([](SimOptions& o) -> bool& { return o.stream.ptp; })},
      {"Stream", "ptp-reports", "HZ",
       "PTP deviation reports per second while PTP is on and data flows (TCP; default 0)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         // Read as 64 bits and narrowed only after the range check; the limit of 1000 fits the
         // 32-bit field.
         std::uint64_t x = 0;
         if (!read_uint(v, 0, 1000, x, err)) return false;
         o.stream.ptp_report_hz = static_cast<std::uint32_t>(x);
         return true;
       }},
      {"Stream", "max-range", "MM", "farthest return; beyond it the distance is 0 (default 30000)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         std::uint64_t x = 0;
         if (!read_uint(v, 1, 131070, x, err)) return false;
         o.stream.max_range_mm = static_cast<std::uint32_t>(x);
         return true;
       }},
      {"Stream", "segment-points", "N", "samples per UDP segment (default 600)",
       uint_field<std::size_t>([](SimOptions& o) -> std::size_t& { return o.segment_points; }, 1, 8000)},
      {"Stream", "seed", "N", "seed of every random choice (noise, dropouts, smear, faults; default 1)",
       uint_field<std::uint32_t>([](SimOptions& o) -> std::uint32_t& { return o.seed; }, 0, 0xFFFFFFFFu)},
      // ---- scene ----
      {"Scene", "scene", "FILE",
       "read settings from a scene file (same names without '--', one per line; files it\n"
       "names are taken relative to it)",
       set_scene},
      {"Scene", "floor", "MM", "depth of the floor below the sensor (default 1600)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         // Giving a depth also switches the floor back on, so "--no-floor --floor 1200" ends with
         // a floor at 1200 mm, and the reverse order ends with none.
         o.scene.floor = true;
         return read_double(v, 1, 131070, o.scene.floor_depth, err);
       }},
      {"Scene", "no-floor", nullptr, "no floor: beams that miss everything return nothing",
       flag([](SimOptions& o) -> bool& { return o.scene.floor; }, false)},
      {"Scene", "empty", nullptr, "an empty belt: no boxes",
       flag([](SimOptions& o) -> bool& { return o.scene.load.present; }, false)},
      {"Scene", "box", "LxWxH", "box size: l along the travel, w across, h high, mm (default 400x300x250)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         std::vector<double> d;
         if (!read_dims(v, 3, d, err)) return false;
         // read_dims lets 0 through, and a box needs an extent in all three directions.
         if (d[0] <= 0 || d[1] <= 0 || d[2] <= 0) {
           err = "box sides must be positive";
           return false;
         }
         // The sides are stored only after all three have passed, in the order of the text:
         // 400x300x250 gives l 400 along the travel, w 300 across and h 250 high.
         o.scene.load.l = d[0];
         o.scene.load.w = d[1];
         o.scene.load.h = d[2];
         return true;
       }},
      {"Scene", "grid", "AxB", "boxes in one layer: A across the plane x B along the travel (default 3x2)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         std::vector<double> d;
         if (!read_dims(v, 2, d, err)) return false;
         // read_dims returns doubles, so the comparison with floor is what rejects a grid such as
         // 2.5x2. The limits of 1 and 100 also keep the casts to int below in range.
         if (d[0] < 1 || d[1] < 1 || d[0] > 100 || d[1] > 100 || d[0] != std::floor(d[0]) ||
             d[1] != std::floor(d[1])) {
           err = "grid sides must be whole numbers 1 ... 100";
           return false;
         }
         // A total given with --boxes is kept here, because finish divides it by the grid in force
         // at the end; the two options may come in either order.
         o.scene.load.across = static_cast<int>(d[0]);
         o.scene.load.along = static_cast<int>(d[1]);
         return true;
       }},
      {"Scene", "layers", "N", "layers including the top one (default 3)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         std::uint64_t x = 0;
         if (!read_uint(v, 1, 100, x, err)) return false;
         o.scene.load.layers = static_cast<int>(x);
         // A layer count implies a load, so it cancels an earlier --empty. It also discards an
         // earlier --boxes total, which finish would otherwise use to overwrite the layers just
         // set. A later --boxes wins in turn.
         o.scene.load.present = true;
         o.boxes.reset();
         return true;
       }},
      {"Scene", "top-layer", "N", "boxes in the top layer, 1 ... A*B (default 2)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         std::uint64_t x = 0;
         // 10000 is the largest possible layer, a grid of 100 x 100. Whether the number fits the
         // chosen grid is checked in finish, since --grid may still follow.
         if (!read_uint(v, 1, 10000, x, err)) return false;
         o.scene.load.top_layer = static_cast<int>(x);
         // Discards an earlier total for the same reason as --layers: the later option decides.
         o.boxes.reset();
         return true;
       }},
      {"Scene", "boxes", "N",
       "total boxes instead of --layers/--top-layer: full layers, the rest on top (0 = empty)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         std::uint64_t x = 0;
         if (!read_uint(v, 0, 1000000, x, err)) return false;
         // Only stored here. The split into layers, and the meaning of 0 as an empty belt, are
         // worked out in finish once the grid is final.
         o.boxes = static_cast<int>(x);
         return true;
       }},
      {"Scene", "gap", "MM", "space between neighbouring boxes (default 0)",
       double_into([](SimOptions& o) -> double& { return o.scene.load.gap; }, 0, 1e6)},
      {"Scene", "lead-in", "MM",
       "travel before the load reaches the scan plane (default 600: 3 s at 20 cm/s)",
       double_into([](SimOptions& o) -> double& { return o.scene.load.lead_in; }, -1e7, 1e7)},
      {"Scene", "offset-x", "MM", "centre of the load across the plane (default 0, under the sensor)",
       double_into([](SimOptions& o) -> double& { return o.scene.load.offset_x; }, -1e6, 1e6)},
      {"Scene", "reflective", "none|top|all", "boxes that return intensity 2000 (default none)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         // The words are compared exactly, so "Top" is refused; the field keeps its former value
         // in that case.
         if (v == "none")
           o.scene.load.reflective = Reflective::None;
         else if (v == "top")
           o.scene.load.reflective = Reflective::Top;
         else if (v == "all")
           o.scene.load.reflective = Reflective::All;
         else {
           err = "'" + v + "' must be none, top or all";
           return false;
         }
         return true;
       }},
      {"Scene", "solid", "X0,X1,YTOP,YBOTTOM,S0,S1",
       "a further solid: x across, y depth, s along the travel, mm (repeatable)", set_solid},
      {"Scene", "speed", "CMS", "travel speed, cm/s (default 20, the service's default z_speed)",
       double_into([](SimOptions& o) -> double& { return o.scene.motion.speed_cm_s; }, -1e5, 1e5)},
      {"Scene", "speed-profile", "FILE",
       "travel along a speed.txt profile (rows 'time_ms distance_mm') instead",
       [](SimOptions& o, const std::string& v, std::string& err) {
         // The file is read while the options are parsed, so a missing or too short profile stops
         // the program before it opens a port. A second use replaces the first profile as a whole.
         return load_speed_profile_rows(v, o.scene.motion.profile, err);
       }},
      {"Scene", "motion-delay", "MS",
       "the load starts moving MS after the stream starts (default 0; 2000 lines a profile up with\n"
       "a scan the service starts as soon as it is up, after its 2 s settle wait)",
       double_into([](SimOptions& o) -> double& { return o.scene.motion.start_delay_ms; }, 0, 1e9)},
      {"Scene", "repeat", "MM", "repeat the scene every MM of travel (default 0 = pass once)",
       double_into([](SimOptions& o) -> double& { return o.scene.motion.repeat_mm; }, 0, 1e9)},
      {"Scene", "target", nullptr, "add a receding target: a plate under the sensor whose depth grows",
       flag([](SimOptions& o) -> bool& { return o.scene.target.enabled; })},
      {"Scene", "target-start", "MM", "target depth at the stream start (default 200)",
       double_into([](SimOptions& o) -> double& { return o.scene.target.start_depth; }, 1, 131070)},
      {"Scene", "target-speed", "CMS", "speed at which the target recedes, cm/s (default 20)",
       double_into([](SimOptions& o) -> double& { return o.scene.target.speed_cm_s; }, -1e5, 1e5)},
      {"Scene", "target-end", "MM", "depth where the target stops (default 1500)",
       double_into([](SimOptions& o) -> double& { return o.scene.target.end_depth; }, 1, 131070)},
      {"Scene", "target-width", "MM", "width of the target across the plane (default 600)",
       double_into([](SimOptions& o) -> double& { return o.scene.target.width; }, 1, 1e6)},
      // ---- noise ----
      {"Noise", "noise", "MM", "standard deviation of Gaussian range noise (default 0)",
       double_into([](SimOptions& o) -> double& { return o.scene.noise.range_sigma_mm; }, 0, 10000)},
      {"Noise", "dropout", "P", "probability that a line is not sent; its number is skipped (default 0)",
       double_into([](SimOptions& o) -> double& { return o.scene.noise.dropout; }, 0, 1)},
      {"Noise", "drop-lines", "A-B[,C-D]", "line numbers (0 = first line of the stream) that are not sent",
       set_drop_lines},
      {"Noise", "smear", "N", "isolated stray returns per line (intensity 100; default 0)",
       [](SimOptions& o, const std::string& v, std::string& err) {
         std::uint64_t x = 0;
         if (!read_uint(v, 0, 10000, x, err)) return false;
         // The limit of 10000 applied above keeps the cast to int in range.
         o.scene.noise.smear_per_line = static_cast<int>(x);
         return true;
       }},
      // ---- faults ----
      {"Faults", "split-writes", "MAX", "send every frame in random writes of 1 ... MAX bytes",
       uint_field<std::size_t>([](SimOptions& o) -> std::size_t& { return o.faults.split_max; }, 1, 1000000)},
      {"Faults", "garbage", "N", "write N random bytes in front of frames (see --garbage-every)",
       uint_field<std::size_t>([](SimOptions& o) -> std::size_t& { return o.faults.garbage_bytes; }, 1,
                               1000000)},
      {"Faults", "garbage-every", "K",
       "garbage in front of every K-th frame of a connection but its first (default 1: every frame)",
       uint_field<std::uint32_t>([](SimOptions& o) -> std::uint32_t& { return o.faults.garbage_every; }, 1,
                                 1000000)},
      {"Faults", "close-after", "N", "close the connection after N lines",
       uint_field<std::uint32_t>([](SimOptions& o) -> std::uint32_t& { return o.faults.close_after_lines; },
                                 1, 0xFFFFFFFFu)},
      {"Faults", "restart-after", "N",
       "after N lines close the connection and the listener, stay down (see --down-ms), then listen\n"
       "again on the same port; once per run",
       uint_field<std::uint32_t>([](SimOptions& o) -> std::uint32_t& { return o.faults.restart_after_lines; },
                                 1, 0xFFFFFFFFu)},
      {"Faults", "down-ms", "MS", "how long --restart-after keeps the port closed (default 2000)",
       uint_field<std::uint32_t>([](SimOptions& o) -> std::uint32_t& { return o.faults.restart_down_ms; }, 0,
                                 600000)},
      {"Faults", "pause-after", "N",
       "after N lines of a connection stop the stream for --pause-ms while the link and the commands\n"
       "stay up; the lines due meanwhile are lost; once per connection",
       uint_field<std::uint32_t>([](SimOptions& o) -> std::uint32_t& { return o.faults.pause_after_lines; },
                                 1, 0xFFFFFFFFu)},
      {"Faults", "pause-ms", "MS", "how long --pause-after stops the stream (default 2000)",
       uint_field<std::uint32_t>([](SimOptions& o) -> std::uint32_t& { return o.faults.pause_ms; }, 1,
                                 600000)},
      {"Faults", "ignore-reads", "ALL|CMD[,CMD]", "never answer these reads (ALL, or names such as CMD_SN)",
       set_ignore_reads},
      {"Faults", "reply-delay", "MS", "answer commands MS milliseconds late",
       uint_field<std::uint32_t>([](SimOptions& o) -> std::uint32_t& { return o.faults.reply_delay_ms; }, 0,
                                 600000)},
      {"Faults", "wrong-reply", "code|length", "answer reads with another command's code, or one byte short",
       [](SimOptions& o, const std::string& v, std::string& err) {
         // Only one kind of wrong reply can be active, because both share one field; a second use
         // of the option replaces the first.
         if (v == "code")
           o.faults.wrong_reply = WrongReply::Code;
         else if (v == "length")
           o.faults.wrong_reply = WrongReply::Length;
         else {
           err = "'" + v + "' must be code or length";
           return false;
         }
         return true;
       }},
      {"Faults", "silent", nullptr, "accept connections and commands, send nothing",
       flag([](SimOptions& o) -> bool& { return o.faults.silent; })},
      {"Faults", "refuse", nullptr, "bind the TCP port without listening: every connect is refused",
       flag([](SimOptions& o) -> bool& { return o.faults.refuse; })},
      {"Faults", "no-accept", nullptr, "listen with a full accept queue: connects never complete",
       flag([](SimOptions& o) -> bool& { return o.faults.no_accept; })},
      {"Faults", "random-bytes", nullptr, "send random bytes instead of every frame (and datagram)",
       flag([](SimOptions& o) -> bool& { return o.faults.random_bytes; })},
      {"Faults", "flood", "HZ", "send lines at HZ, far more than the 50 a host expects",
       double_into([](SimOptions& o) -> double& { return o.faults.flood_hz; }, 0.1, 100000)},
  };
}

// The result points into the table passed in, so callers hold the table in a local variable for as
// long as they use the row. Returns nullptr for an unknown name, and the match is exact:
// abbreviations are not accepted.
const OptionDef* find_option(const std::vector<OptionDef>& table, const std::string& name) {
  for (const OptionDef& d : table) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

bool apply_option(SimOptions& o, const OptionDef& d, const std::string& value, std::string& err) {
  if (d.set(o, value, err)) return true;
  // Setters do not know which option they serve, so the name is put in front here. For a scene
  // file the prefixes nest: "--scene: demo.txt:3: --grid: ...", with the option on the command
  // line first and the one in the file last.
  err = std::string("--") + d.name + ": " + err;
  return false;
}

// Checks the combination once everything is read; resolves --boxes against the grid.
bool finish(SimOptions& o, std::string& err) {
  LoadSpec& l = o.scene.load;
  if (o.boxes) {
    // Overrides the layer fields with values worked out from the total, whatever order the options
    // came in.
    const int per = l.per_layer();
    if (*o.boxes == 0) {
      l.present = false;
    } else {
      l.present = true;
      // Rounds up to whole layers and puts the rest on top. With 6 boxes a layer, 14 gives (14 +
      // 5) / 6 = 3 layers and 14 - 12 = 2 on top; 12 gives 2 layers with a full top layer of 6,
      // never an empty one.
      l.layers = (*o.boxes + per - 1) / per;
      l.top_layer = *o.boxes - (l.layers - 1) * per;
    }
  }
  // An empty belt skips this check, so a top layer too large for the grid does no harm without a
  // load. The lower limit is 1 because the layer count includes the top layer.
  if (l.present && (l.top_layer < 1 || l.top_layer > l.per_layer())) {
    err = "--top-layer must be 1 ... " + std::to_string(l.per_layer()) + " for a " +
          std::to_string(l.across) + "x" + std::to_string(l.along) + " grid";
    return false;
  }
  // Has to come before the step check below, which relies on a positive range.
  if (o.stream.start_angle >= o.stream.end_angle) {
    err = "--angle-start must be below --angle-end";
    return false;
  }
  // The integer division counts whole steps: 9000 to 27000 by 5 gives 3600, while 9000 to 9004 by
  // 5 gives 0 and is refused. The setter of --angle-step admits no 0, so the division is defined.
  if ((o.stream.end_angle - o.stream.start_angle) / o.stream.angle_step < 1) {
    err = "the angle range holds no step of --angle-step";
    return false;
  }
  // One leaves the port bound without listening, the other needs a listener with a full queue, so
  // both cannot hold for one port.
  if (o.faults.refuse && o.faults.no_accept) {
    err = "--refuse and --no-accept exclude each other";
    return false;
  }
  return true;
}

std::string trim(const std::string& s) {
  // The carriage return is in the set so that files with Windows line ends read the same; getline
  // leaves it at the end of the line.
  const std::size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const std::size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The common path of both inputs. from_file changes two things: a switch may carry yes or no, and
// the scene option is refused. A missing value is an empty optional, which differs from a value
// that is an empty string. err is set on each failure.
bool apply_setting(SimOptions& o, const std::string& name, const std::optional<std::string>& value,
                   bool from_file, std::string& err) {
  // Held in a local because the row found next points into it.
  const std::vector<OptionDef> table = option_table();
  const OptionDef* d = find_option(table, name);
  if (!d || name == "help") {
    err = "unknown option --" + name;
    return false;
  }
  // Without this, a file naming itself would recurse through set_scene and load_scene_file without
  // end.
  if (from_file && name == "scene") {
    err = "a scene file cannot include another one";
    return false;
  }
  if (!d->arg) {
    // On the command line a switch is given by its name alone, so "--ptp=1" is an error and not a
    // quiet synonym.
    if (value && !from_file) {
      err = "--" + name + " takes no value";
      return false;
    }
    // In a file a switch may stand alone or with yes, true or 1. The negative words do nothing:
    // they do not undo a switch that an earlier setting turned on, so "no-floor no" leaves the
    // floor as it was.
    if (value && from_file && *value != "yes" && *value != "true" && *value != "1") {
      if (*value == "no" || *value == "false" || *value == "0") return true;  // switch left as it is
      err = "--" + name + " is a switch (yes or no)";
      return false;
    }
    return apply_option(o, *d, "", err);
  }
  // Only a scene file line gets this far without a value, since parse_command_line has already
  // fetched or demanded one for its own options.
  if (!value) {
    err = "--" + name + " needs a value (" + d->arg + ")";
    return false;
  }
  return apply_option(o, *d, *value, err);
}

}  // namespace

bool load_speed_profile_rows(const std::string& path, std::vector<std::pair<double, double>>& rows,
                             std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  // Rows are gathered here and moved to the caller only on success, so a failed load leaves the
  // former profile in place.
  std::vector<std::pair<double, double>> out;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    // Both # and ; begin a comment line here, whereas scene files know only #.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    std::istringstream fields(t);
    double ms = 0, mm = 0;
    // A row that does not begin with two numbers, such as a line of column titles, is skipped
    // without an error. Further columns are ignored.
    if (!(fields >> ms >> mm)) continue;
    // Compared with the last row kept, not the last one read: times 0, 100, 100, 50, 200 keep 0,
    // 100 and 200. The kept times are therefore strictly increasing.
    if (!out.empty() && ms <= out.back().first) continue;  // times must increase
    out.emplace_back(ms, mm);
  }
  // Two rows are the least that describe a movement from one point to another. Skipped rows do not
  // count, so a file with many unusable lines can end here too.
  if (out.size() < 2) {
    error = path + " holds fewer than 2 profile rows";
    return false;
  }
  rows = std::move(out);
  return true;
}

// Applies the file line by line straight to out and stops at the first error, with the settings of
// earlier lines already in place. It does not call finish, so a --boxes total stays unresolved and
// combinations stay unchecked until the caller has read everything.
bool load_scene_file(const std::string& path, SimOptions& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read scene file " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted as well, so the number in an error message is the one an
    // editor shows.
    ++number;
    std::string t = trim(line);
    // Only a whole line can be a comment; a # after a value becomes part of the value.
    if (t.empty() || t[0] == '#') continue;
    // The name ends at the first blank, tab or equals sign, so "grid 3x2", "grid=3x2" and "grid =
    // 3x2" mean the same. In the last form the rest is "= 3x2"; the sign is removed and the text
    // trimmed again.
    const std::size_t split = t.find_first_of(" \t=");
    const std::string name = t.substr(0, split);
    std::optional<std::string> value;
    if (split != std::string::npos) {
      std::string rest = trim(t.substr(split));
      if (!rest.empty() && rest[0] == '=') rest = trim(rest.substr(1));
      // A name followed by nothing, or by a bare equals sign, counts as having no value. That is
      // right for a switch and an error for the other options.
      if (!rest.empty()) value = rest;
    }
    // Files named in a scene file are found next to it.
    if (name == "speed-profile" && value && !value->empty() && (*value)[0] != '/') {
      // Takes the folder part of the scene file's own path: "scenes/a.txt" naming "speed.txt"
      // gives "scenes/speed.txt". A scene path without a slash lies in the working directory, so
      // the name can stay as it is.
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) value = path.substr(0, slash + 1) + *value;
    }
    std::string err;
    if (!apply_setting(out, name, value, true, err)) {
      error = path + ":" + std::to_string(number) + ": " + err;
      return false;
    }
  }
  return true;
}

// Works from left to right, writing each option into out at once. Help and version return as soon
// as they are met, so options behind them are not looked at, but an error before them is reported
// first. On Error, out may be partly filled.
ParseOutcome parse_command_line(int argc, const char* const* argv, SimOptions& out, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return ParseOutcome::Help;
    if (a == "--version") return ParseOutcome::Version;
    // The size test refuses a bare "--", which would otherwise give an empty option name.
    if (a.rfind("--", 0) != 0 || a.size() == 2) {
      error = "unexpected argument '" + a + "' (options begin with --; see --help)";
      return ParseOutcome::Error;
    }
    std::string name = a.substr(2);
    std::optional<std::string> value;
    // Splits at the first equals sign, so the value itself may contain more of them.
    const std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // The table is needed already here to know whether the next argument belongs to this option.
    // An unknown name passes on without a value and is reported by apply_setting.
    const std::vector<OptionDef> table = option_table();
    const OptionDef* d = find_option(table, name);
    if (d && d->arg && !value) {
      if (i + 1 >= argc) {
        error = "--" + name + " needs a value (" + d->arg + ")";
        return ParseOutcome::Error;
      }
      // The next argument is taken whatever it looks like, so negative numbers work, as in
      // "--offset-x -200". It also means that an option with a forgotten value takes the following
      // option as its value.
      value = argv[++i];
    }
    if (!apply_setting(out, name, value, false, error)) return ParseOutcome::Error;
  }
  // Runs after the whole line is read, because the options it compares may come in any order and
  // from a scene file.
  return finish(out, error) ? ParseOutcome::Run : ParseOutcome::Error;
}

std::string help_text() {
  std::ostringstream o;
  // The scene described here is fixed text and has to follow the defaults by hand. Its figures
  // hang together: 2 x 6 + 2 = 14 boxes, 1600 - 3 x 250 = 850 mm to the top surface, and 600 + 2 x
  // 400 = 1400 mm for the end of the load.
  o << "Usage: pavo2-sim [OPTION]...\n"
       "An emulated Pavo2 LiDAR on this machine: it answers the device commands over TCP (frame\n"
       "protocol) and optionally UDP (message protocol), and streams scan lines of a scene after the\n"
       "host's data-enable write. One TCP client is served at a time; a new connection after the\n"
       "previous one closed is served fresh. Ends cleanly on SIGINT or SIGTERM (exit code 0).\n"
       "\n"
       "The default scene: floor 1600 mm below the sensor, 14 boxes of 400x300x250 mm (two full layers\n"
       "of 3 across x 2 along, 2 boxes on top, top surface 850 mm below the sensor) passing the scan\n"
       "plane from 600 to 1400 mm of travel at 20 cm/s. The service's built-in area polygon reaches only\n"
       "670 mm below the sensor: to count this load, configure filter.polygon to cover it, for example\n"
       "(-700,0) (-700,1650) (700,1650) (700,0), and count with l=400 w=300 h=250 maxPerLayer=6.\n";
  const char* section = "";
  const std::vector<OptionDef> table = option_table();
  for (const OptionDef& d : table) {
    // Compared as strings, since equal literals in different rows need not share one address.
    if (std::string(section) != d.section) {
      section = d.section;
      o << "\n" << section << ":\n";
    }
    std::string left = std::string("  --") + d.name + (d.arg ? std::string(" ") + d.arg : std::string());
    o << left;
    // The help begins in column 30. "  --address IP" has 14 characters and gets 16 blanks; the row
    // for --solid has 34, so its help moves to the next line, indented by the same 30.
    if (left.size() < 30) {
      o << std::string(30 - left.size(), ' ');
    } else {
      o << "\n" << std::string(30, ' ');
    }
    std::string help = d.help;
    // Indents the continuation lines of a help string. The search goes on behind the line break
    // just handled, and the blanks inserted there contain no further break, so the loop ends.
    for (std::size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1)) {
      help.insert(nl + 1, std::string(30, ' '));
    }
    o << help << "\n";
  }
  // Help and version have no row in the table, because parse_command_line handles them itself;
  // their lines are written out here, aligned by hand to column 30.
  o << "  --help                      this text\n"
       "  --version                   the version\n"
       "\n"
       "Standard output, one line each (stable, for scripts and tests):\n"
       "  [sim] ground truth: boxes=B layers=L top_layer=T per_layer=P box=LxWxH floor=F top_depth=D ...\n"
       "  [sim] faults: none | NAME[=VALUE] ...\n"
       "  [sim] ready tcp=IP:PORT udp=IP:PORT|off      (printed once the ports are open)\n"
       "  [sim] connected tcp                          [sim] disconnected tcp lines=N\n"
       "  [sim] rx read CMD_SN                         [sim] rx write CMD_ENABLE_DATA 1\n"
       "  [sim] ignored write CMD_SN: read-only        [sim] no reply to read CMD_PN (fault)\n"
       "  [sim] rx garbage N bytes                     [sim] rx bad command EB 90 C5 A5\n"
       "  [sim] stream on                              [sim] stream off lines=N seconds=S rate=R\n"
       "  [sim] closing tcp after N lines (fault)      [sim] stream late: skipped N lines\n"
       "  [sim] restarting tcp after N lines (fault)   [sim] listener closed for MS ms (fault)\n"
       "  [sim] listening again tcp=IP:PORT            (the same port, after --down-ms)\n"
       "  (lines of the UDP link carry \"udp \" after \"[sim] \")\n"
       "  [sim] stopped\n"
       "\n"
       "A write takes effect only right after an unlock write (CMD_UNLOCK with value 1); one unlock admits\n"
       "one write. Writes without it, and writes to read-only settings, are logged and ignored.\n";
  return o.str();
}

}  // namespace pavo2sim
