/*
 * Repeats a count or a check offline from a recording or a saved point cloud, writes the result
 * files into a folder and prints the reply on standard output. run() takes the options filled by
 * parse_command_line, loads the input and builds two configurations: the recorded one as a
 * baseline and the one actually used. The latter must be complete, speed profile included, before
 * a recording is decoded, because the frame filters and the position of each scan line depend on
 * it. The resulting points go to write_result, which runs the chosen analysis and collects file
 * errors for the reply and the exit code. Helpers report failure by returning false with a reason
 * in a string.
 */
#include "analyze.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "config.h"
#include "console.h"
#include "count.h"
#include "detect.h"
#include "filter.h"
#include "pavo2/pavo2_frame_parser.h"
#include "pavo2/pavo2_recording.h"
#include "pcd_reader.h"
#include "platform/fs.h"
#include "result_files.h"
#include "result_reply.h"
#include "speed_profile.h"
#include "task_folder.h"
#include "travel_axis.h"

namespace analyze {

namespace {

// Largest input file read: a recording at the driver's bound with room for its header, or a cloud of
// that size.
constexpr std::uintmax_t MAX_INPUT_BYTES = std::uintmax_t{1} << 30;

// Reads the whole file in binary mode into `out`. Only a regular file is accepted, and its size is
// checked before any memory is taken. An empty file succeeds with empty content, leaving it to the
// parser to judge; after a failure `out` may hold partial data and must not be used.
bool read_file(const std::string& path, std::string& out, std::string& error) {
  unsigned long long size = 0;
  if (platform::file_kind(path, &size) != platform::FileKind::Regular) {
    error = "cannot open " + path;
    return false;
  }
  if (size > MAX_INPUT_BYTES) {
    // Shifting by 20 bits turns bytes into MiB: 2^30 becomes 1024 in the message.
    error = path + " is larger than " + std::to_string(MAX_INPUT_BYTES >> 20) + " MiB";
    return false;
  }
  // Through the platform layer: a UTF-8 path reaches the wide-character calls on Windows.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(platform::open_file(path, "rb"), &std::fclose);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  out.resize(static_cast<std::size_t>(size));
  // A file that became shorter after its size was taken gives a short read, which is reported
  // instead of leaving zero bytes at the end.
  if (std::fread(out.data(), 1, out.size(), in.get()) != out.size()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

bool is_directory(const std::string& path) {
  return platform::file_kind(path) == platform::FileKind::Directory;
}

// True for regular files only, so a folder that happens to bear a recording's name is not chosen
// as input.
bool file_exists(const std::string& path) {
  return platform::file_kind(path) == platform::FileKind::Regular;
}

// Accepts the text only if strtod consumed all of it, so "12mm" is refused. errno is cleared first
// because strtod sets it on a range error but never resets it. The finite check turns away "inf"
// and "nan", which strtod reads without complaint, and the empty test is needed because there the
// end pointer also stands on the terminator.
bool read_number(const std::string& text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && errno == 0 && std::isfinite(out);
}

// "400,300,250,6" gives l=400, w=300, h=250 and maxPerLayer=6. `box` is written only after every
// part has passed, so a refused text leaves it unchanged.
bool parse_box(const std::string& text, CountParams& box) {
  std::vector<std::string> parts;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) parts.push_back(part);
  double v[4];
  if (parts.size() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (!read_number(parts[static_cast<std::size_t>(i)], v[i]) || v[i] <= 0) return false;
  }
  // The number of boxes must be whole, so 2.5 is refused. The upper bound keeps the conversion to
  // int in range, since converting a double that does not fit is undefined.
  if (v[3] != std::floor(v[3]) || v[3] > 1e6) return false;
  box.l = v[0];
  box.w = v[1];
  box.h = v[2];
  box.maxPerLayer = static_cast<int>(v[3]);
  return true;
}

// What an analysis starts from.
struct Input {
  // Tells which of `recording` and `cloud` is filled; the other stays empty. Later steps branch on
  // this flag and not on the file name.
  bool from_recording = false;
  std::string source;             // the file read
  pavo2::Recording recording;     // from_recording
  std::vector<CountPoint> cloud;  // otherwise: lidar_data.pcd as it was written
};

// Resolves a folder to one file and reads it. The recording is preferred over the cloud, whose
// coordinates are already rounded. A path that is not a folder is taken as the file itself, and
// its name decides the format.
bool load_input(const std::string& path, Input& in, std::string& error) {
  std::string file = path;
  if (is_directory(path)) {
    const std::string raw = path + "/" + RAW_RECORDING_FILE;
    const std::string pcd = path + "/" + CHECK_CLOUD_FILE;
    if (file_exists(raw)) {
      file = raw;
    } else if (file_exists(pcd)) {
      file = pcd;
    } else {
      error = "the folder " + path + " holds neither " + RAW_RECORDING_FILE + " nor " + CHECK_CLOUD_FILE;
      return false;
    }
  }
  in.source = file;
  std::string bytes;
  if (!read_file(file, bytes, error)) return false;
  // The length test comes first because size() - 4 would wrap around for a shorter name. Only a
  // lower-case ".pcd" ending selects the cloud reader; every other name is read as a recording.
  const bool pcd = file.size() >= 4 && file.compare(file.size() - 4, 4, ".pcd") == 0;
  if (pcd) {
    if (!read_pcd_ascii(bytes, in.cloud, error)) {
      error = file + ": " + error;
      return false;
    }
    return true;
  }
  in.from_recording = true;
  // The bytes are moved, not copied, since a recording can be as large as the input limit.
  // write_result later saves them again from the recording.
  if (!pavo2::read_recording(std::move(bytes), in.recording, error)) {
    error = file + ": " + error;
    return false;
  }
  return true;
}

// The configuration an analysis uses: the built-in defaults, the settings the recording holds, then
// the --config file. `recorded` gets the first two.
bool build_config(const Input& in, const std::string& config_path, AppConfig& recorded, AppConfig& used,
                  std::string& error) {
  // Starts from fresh defaults so that nothing the caller's object held before remains.
  recorded = AppConfig{};
  if (in.from_recording && !in.recording.header.settings.empty()) {
    apply_config_text(in.recording.header.settings, recorded, nullptr);
  }
  // A copy, so that the --config file changes only `used`. run() compares the two afterwards to
  // list what differs from the recording.
  used = recorded;
  if (config_path.empty()) return true;
  std::string text;
  if (!read_file(config_path, text, error)) return false;
  std::vector<std::string> warnings;
  apply_config_text(strip_comment_lines(text), used, &warnings);
  // Warnings about the --config file are shown to the user, while the analysis goes on; only an
  // unreadable file makes this function fail.
  for (const std::string& w : warnings) console_error(w);
  return true;
}

// The speed profile of profile mode into `used`: the recorded one when the recording measured with a
// profile, otherwise ./config/speed.txt as the service would load it.
void install_profile(const Input& in, const AppConfig& recorded, AppConfig& used) {
  const std::string& text = in.recording.header.speed_profile;
  // Both configurations must be in profile mode. If --config switches a fixed-speed recording to
  // profile mode, the text in its header is not what that scan was measured with, so the speed
  // file is used instead.
  if (used.scan.z_speed_type == "configuration" && in.from_recording &&
      recorded.scan.z_speed_type == "configuration" && !text.empty()) {
    used.speed_profile = SpeedProfile(parse_speed_profile(text, nullptr));
    console_line("[分析] 使用记录中的速度剖面 (" + std::to_string(used.speed_profile.rows().size()) + "行)");
    return;
  }
  used.speed_profile = profile_for_mode(used.scan.z_speed_type, used.scan.z_speed, SPEED_PROFILE_PATH);
}

// The recording's lines through the driver's frame parser and filters. A recording of the service
// says where its collector placed each line (line number and elapsed milliseconds): exactly those
// lines go exactly there. A recording without placements (the emulator's) places every line by its
// receive time after the recording's time zero.
std::vector<CountPoint> points_from_recording(const pavo2::Recording& rec, const AppConfig& c,
                                              std::size_t& lines, std::size_t& missing) {
  // The filter levels come from the configuration in use, so --config can change them, and they
  // are set before the first chunk so that they hold for every line.
  pavo2::Pavo2FrameParser parser(nullptr);
  parser.enable_tail_filter(static_cast<std::uint16_t>(c.radar.tail_filter));
  parser.enable_front_filter(static_cast<std::uint16_t>(c.radar.front_filter));
  parser.enable_hr_filter(static_cast<std::uint16_t>(c.radar.far_hr_filter));
  const pavo2::RecordingHeader& h = rec.header;
  const bool placed = h.from_service;
  const auto origin = static_cast<std::int64_t>(h.origin_us);
  std::vector<CountPoint> points;
  // Placements are met strictly in order, so their line numbers must rise. One whose line has
  // already gone by is never matched and also holds back all those after it, which then show up in
  // `missing`.
  std::size_t next = 0;  // the next placement to meet
  std::uint64_t decoded = 0;
  lines = 0;
  // Chunks are fed in recorded order with their own receive times, and the parser is emptied after
  // each one before the next goes in.
  for (const pavo2::RecordedChunk& chunk : rec.chunks) {
    auto unit = std::make_unique<pavo2::Pavo2RecvDataUnit>(
        reinterpret_cast<const char*>(rec.chunk_data(chunk)), chunk.size);
    parser.receive(std::move(unit), static_cast<std::int64_t>(chunk.time_us));
    pavo2::pavo_packet_info_scan_t packet;
    while (parser.getScansAvailable() > 0 && parser.recvData(packet, 1)) {
      // Counts every line the parser delivers, starting at 1, including those that are skipped
      // below; placements refer to this number.
      ++decoded;
      double elapsed = 0.0;
      if (placed) {
        if (next >= h.placements.size() || h.placements[next].line != decoded) continue;
        elapsed = h.placements[next++].elapsed_ms;
      } else {
        // Lines received before time zero would get a negative elapsed time, so they are left out.
        if (packet.recv_time_us < origin) continue;
        // The division is done on integers, which drops the fraction of a millisecond: 12900 us
        // after the origin gives 12 ms.
        elapsed = static_cast<double>((packet.recv_time_us - origin) / 1000);
      }
      scan_convert_points(packet, z_for_elapsed(elapsed, c), points, c);
      // Counts only the lines that contributed to the cloud, unlike `decoded`.
      ++lines;
    }
  }
  // Placements never met name lines that the bytes did not yield. With three placements and two
  // met this is 1, and run() then refuses the recording.
  missing = placed ? h.placements.size() - next : 0;
  return points;
}

// States what the analysis is based on. For a cloud file it also warns that rounded coordinates
// may shift the result slightly, so a small difference from the live run is not mistaken for an
// error.
void print_source(const Input& in) {
  if (!in.from_recording) {
    console_line("[分析] 输入: " + in.source + " (" + std::to_string(in.cloud.size()) +
                 " 点; 坐标已四舍五入到 0.1 mm, 结果可能与现场略有不同)");
    return;
  }
  const pavo2::Recording& r = in.recording;
  // The receive time of the last chunk serves as the duration; the empty test is needed because
  // back() on an empty vector is undefined.
  const double seconds = r.chunks.empty() ? 0.0 : static_cast<double>(r.chunks.back().time_us) / 1e6;
  const std::string sn = pavo2::recording_field(r.header.identity, "sn");
  console_line(
      "[分析] 输入: " + in.source + " (" +
      (pavo2::recording_field(r.header.identity, "source") == "service" ? "服务记录" : "模拟器记录") +
      ", 设备SN=" + (sn.empty() ? "-" : sn) + ", " + std::to_string(r.chunks.size()) + " 块, " +
      std::to_string(r.bytes.size()) + " 字节, " + fmt_fixed(seconds, 3) + " s)");
  if (r.header.settings.empty()) console_line("[分析] 记录不含测量配置: 使用内置默认值与 --config");
}

// The folder written: --out, or a new task folder as the service makes it (`renamed` when its plain
// name was taken). False with the reason.
bool output_folder(const Options& o, const AppConfig& c, std::string& dir, std::string& error,
                   bool& renamed) {
  // Only a new task folder can set `renamed`. With --out it keeps the caller's value, so the reply
  // names no replaced folder.
  if (o.out_dir.empty()) return create_task_dir(o.task_id, c, dir, error, &renamed);
  dir = o.out_dir;
  return make_dirs(dir, &error);
}

// What the live request knew of its collection, from a recording of the service: the link and bound
// faults and the stream, its gap judged by the analysis's own scan.max_line_gap_ms. Nothing for a
// cloud file or a recording of the emulator.
void recorded_outcome(const Input& in, const AppConfig& used, RequestFaults& faults,
                      StreamContinuity& stream) {
  // For a cloud file the first test already returns, leaving faults and stream as the caller made
  // them, that is, without any fault.
  if (!in.from_recording || !read_recording_outcome(in.recording.header.outcome, faults, stream)) return;
  // Judged anew from the recorded stream, so a --config with another scan.max_line_gap_ms can
  // change this verdict and with it the reply.
  faults.stream_interrupted = stream_interrupted(stream, used.scan.max_line_gap_ms);
  if (faults.link_lost) console_line("[分析] 记录的现场结果: 采集期间雷达连接中断");
  if (faults.stream_interrupted)
    console_line("[分析] 记录的现场结果: " + stream_interrupted_line(stream, used.scan.max_line_gap_ms));
  if (faults.cut_at_bound) console_line("[分析] 记录的现场结果: 扫描点数达到 scan.max_points 上限");
}

// Writes the result files of the command into a new folder and returns the reply; `code` becomes 3
// when a file could not be written (the reply then says 500, as the service's would). A recording's
// outcome gives the reply the live request's code: its cloud was incomplete in the same way.
std::string write_result(const Options& o, const Input& in, const std::vector<CountPoint>& points,
                         const AppConfig& used, int& code) {
  RequestFaults faults;
  StreamContinuity stream;
  recorded_outcome(in, used, faults, stream);
  const int max_gap = used.scan.max_line_gap_ms;
  FileFaults files;
  std::string dir;
  std::string error;
  bool renamed = false;
  const bool have_dir = output_folder(o, used, dir, error, renamed);
  // A missing folder does not stop the analysis. It is noted like any file that could not be
  // written, so the reply is still produced and the exit code becomes 3.
  if (!have_dir) files.add("folder " + error);
  const std::string renamed_dir = renamed ? dir : "";
  // Puts the recording's bytes into the result folder. Does nothing for a cloud file or when there
  // is no folder, and a failure joins the other file errors.
  const auto keep_recording = [&] {
    if (have_dir && in.from_recording && !save_raw_recording(dir, in.recording.bytes, &error))
      files.add(error);
  };
  std::string reply;
  if (o.function == "count") {
    CountParams box = o.box;
    box.task_id = o.task_id;
    CountRun run = run_count_pipeline(points, box, used);
    console_line("[分析] count结束: 点数=" + std::to_string(points.size()) +
                 ", 结果=" + std::to_string(run.job.total));
    // When the pipeline did not run there is nothing to write, so the folder gets neither result
    // files nor the recording; the reply is still made from the total.
    if (run.ran && have_dir) {
      // Stream and warnings must be in the job before write_count_files is called, because that
      // call gets the job and nothing else about the collection.
      run.job.stream = stream;
      run.job.warnings = incomplete_cloud_lines(faults, stream, max_gap);
      for (const std::string& e : write_count_files(dir, run.job, used).errors) files.errors.push_back(e);
      keep_recording();
    }
    // Has to come after the last write and before the reply text, which takes the write failure
    // from `faults`.
    if (files.any()) {
      faults.write_failed = true;
      faults.write_error = files.summary();
    }
    reply = count_reply_text(run.job.total, o.task_id, faults, renamed_dir);
  } else {
    DetectResult result;
    // Without a folder the check still runs to fill `result`, but gets no list for file errors,
    // since the folder's failure is already noted.
    detect_analyze_slices(points, dir, &result, used, have_dir ? &files : nullptr,
                          check_collection_text(faults, stream, max_gap));
    keep_recording();
    if (files.any()) {
      faults.write_failed = true;
      faults.write_error = files.summary();
    }
    reply = check_reply_text(result, o.task_id, faults, renamed_dir);
  }
  // Depends on file errors alone: an analysis whose reply reports a problem with the cloud still
  // exits with 0.
  code = files.any() ? 3 : 0;
  return reply;
}

}  // namespace

// Compares two settings texts line by line and describes each changed value with its full key
// path. Lines are paired by position, so both texts must have the same keys in the same order, one
// per line; run() ensures this by producing both with the same function. Inside the group "scan",
// "z_speed": 100 against 120 gives "scan.z_speed = 120 (记录: 100)".
std::vector<std::string> settings_differences(const std::string& recorded, const std::string& used) {
  std::vector<std::string> out;
  std::istringstream a(recorded);
  std::istringstream b(used);
  std::string la;
  std::string lb;
  std::vector<std::string> groups;
  auto key_of = [](const std::string& line) {
    const std::size_t q1 = line.find('"');
    // Without a first quote the search must not go on: npos + 1 wraps to 0 and would start again
    // at the beginning of the line.
    const std::size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    return q2 == std::string::npos ? std::string() : line.substr(q1 + 1, q2 - q1 - 1);
  };
  auto value_of = [](const std::string& line) {
    std::size_t p = line.find(": ");
    std::string v = p == std::string::npos ? std::string() : line.substr(p + 2);
    // The comma is dropped so that the last value of a group, which has none, prints the same way
    // as the others.
    if (!v.empty() && v.back() == ',') v.pop_back();
    return v;
  };
  while (std::getline(a, la) && std::getline(b, lb)) {
    // Only an opening brace with a key starts a group. The outermost brace has no name and would
    // add an empty part to every path.
    if (!la.empty() && la.back() == '{' && la.find('"') != std::string::npos) {
      groups.push_back(key_of(la));
      continue;
    }
    // A closing brace counts only on a line without quotes, so a brace inside a quoted value does
    // not end the group.
    if (la.find('}') != std::string::npos && la.find('"') == std::string::npos) {
      // The brace closing the whole text finds the list already empty, because its opening brace
      // was never added; pop_back on an empty vector is undefined.
      if (!groups.empty()) groups.pop_back();
      continue;
    }
    if (la == lb) continue;
    std::string path;
    for (const std::string& g : groups) path += g + ".";
    out.push_back(path + key_of(la) + " = " + value_of(lb) + " (记录: " + value_of(la) + ")");
  }
  return out;
}

// Returns the exit status. Every return of 1 comes before write_result, so unusable input leaves
// no output folder behind.
int run(const Options& o) {
  // Must come before any message: standard output is reserved for the one reply line, so that
  // another program can read it.
  console_progress_to_stderr(true);
  const auto unusable = [](const std::string& why) {
    console_error("[错误] 无法使用输入: " + why);
    return 1;
  };
  Input in;
  std::string error;
  if (!load_input(o.input, in, error)) return unusable(error);
  AppConfig recorded;
  AppConfig used;
  if (!build_config(in, o.config_path, recorded, used, error)) {
    console_error("[错误] 无法读取配置: " + error);
    return 1;
  }
  print_source(in);
  // For a cloud file the recorded side is the built-in defaults, so this lists what --config
  // changed from them.
  for (const std::string& d :
       settings_differences(measurement_settings_text(recorded), measurement_settings_text(used))) {
    console_line("[分析] 配置不同于记录: " + d);
  }
  install_profile(in, recorded, used);

  std::vector<CountPoint> points;
  if (in.from_recording) {
    std::size_t lines = 0;
    std::size_t missing = 0;
    points = points_from_recording(in.recording, used, lines, missing);
    // Going on would give a result from fewer lines than the service had, while looking like a
    // faithful repetition, so the recording is refused.
    if (missing > 0) {
      return unusable(in.source + ": corrupt recording: " + std::to_string(missing) +
                      " placed scan lines are not in its bytes");
    }
    console_line("[分析] 解码扫描线 " + std::to_string(lines) + " 条, 点数 " + std::to_string(points.size()));
  } else {
    // Moving is fine here, since the size was printed earlier and write_result uses only the
    // recording part of `in`.
    points = std::move(in.cloud);
  }

  int code = 0;
  const std::string reply = write_result(o, in, points, used, code);
  std::cout << reply << "\n" << std::flush;
  return code;
}

// Fills `out` from the arguments after the program name, so argc must be at least 1. The command
// has to come first; options and the input may then follow in any order. On Error, `error` holds
// the reason and `out` may be partly filled.
ParseOutcome parse_command_line(int argc, const char* const* argv, Options& out, std::string& error) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    // Looked for before anything else, so help and version work at any position, even next to an
    // otherwise wrong command line.
    if (a == "--help" || a == "-h") return ParseOutcome::Help;
    if (a == "--version") return ParseOutcome::Version;
  }
  if (args.empty()) {
    error = "a command is needed: count or check";
    return ParseOutcome::Error;
  }
  out.function = args[0];
  if (out.function != "count" && out.function != "check") {
    error = "unknown command '" + out.function + "' (count or check)";
    return ParseOutcome::Error;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--box" || a == "--config" || a == "--out" || a == "--task-id") {
      if (!has_value) {
        error = a + " needs a value";
        return ParseOutcome::Error;
      }
      // Steps past the value so that the loop does not take it for the input. The value is used as
      // it stands, even with a leading dash, and a repeated option keeps its last value.
      const std::string& v = args[++i];
      if (a == "--box") {
        if (!parse_box(v, out.box)) {
          error = "--box wants L,W,H,N: three lengths in mm above 0 and a whole number of boxes per layer";
          return ParseOutcome::Error;
        }
        out.box_given = true;
      }
      if (a == "--config") out.config_path = v;
      if (a == "--out") out.out_dir = v;
      if (a == "--task-id") out.task_id = v;
    } else if (!a.empty() && a[0] == '-') {
      // Refusing unknown options keeps a mistyped one from being taken for the input path.
      error = "unknown option '" + a + "'";
      return ParseOutcome::Error;
    } else if (out.input.empty()) {
      out.input = a;
    } else {
      error = "more than one input ('" + out.input + "', '" + a + "')";
      return ParseOutcome::Error;
    }
  }
  // Also catches an empty string given as the input, which the loop cannot tell from none.
  if (out.input.empty()) {
    error = "an input is needed: a recording (.p2rec) or a task folder";
    return ParseOutcome::Error;
  }
  // Checked after the loop because --box may stand before or after the input.
  if (out.function == "count" && !out.box_given) {
    error = "count needs --box L,W,H,N";
    return ParseOutcome::Error;
  }
  return ParseOutcome::Run;
}

// The raw string is printed exactly as laid out here. Exit statuses 0, 1 and 3 are the values
// run() returns, so a change there has to be made in this text too.
std::string help_text() {
  return R"(Usage:
  pavo2-analyze count --box L,W,H,N INPUT [--config FILE] [--out DIR] [--task-id ID]
  pavo2-analyze check INPUT [--config FILE] [--out DIR] [--task-id ID]
  pavo2-analyze --help | --version

Runs the measuring service's own count or check again, offline, and writes a task folder with the same
files the service writes (count: count_data.pcd, count_points.jpg, count_layer.jpg, log.txt; check:
lidar_data.pcd, lidar_data_shifted.pcd, the slice clouds and pictures, log.txt). The reply JSON the
service would have sent is the one line on standard output; progress and errors go to standard error.

INPUT
  A raw link recording (lidar_raw.p2rec from a task folder of a service with log.record_raw on, or a
  file written by pavo2-sim --record), or a task folder. A folder with lidar_raw.p2rec is analysed
  from that recording; a folder without one from its lidar_data.pcd (a check's cloud, as received),
  whose coordinates are rounded to 0.1 mm, so the result may differ slightly from the live one.

  From a recording the bytes go through the driver's own frame parser and driver-side filters, and
  every scan line is placed on the travel axis exactly where the service placed it (the recording
  keeps each line's elapsed time; a recording of pavo2-sim places lines by their receive times): the
  same configuration gives the same reply and byte-identical clouds and pictures.

OPTIONS
  --box L,W,H,N    count only (required): box length, width and height in mm, boxes per full layer.
  --config FILE    a configuration file in the service's format (config/config); its values override
                   the settings the recording holds. Without it the recorded settings are used (the
                   built-in defaults for a recording without settings and for a lidar_data.pcd).
                   Every value that differs from the recorded one is printed ("配置不同于记录").
                   Keys that matter: radar.hz and the driver-side filter levels, scan.z_speed and
                   scan.z_speed_type, detect.*, count.*, filter.* (polygon, tail_cut, sparse_cut).
                   In profile mode the recording's speed profile is used, else ./config/speed.txt.
  --out DIR        the folder to write into (created); default a new task folder
                   data/YYYYMMDD/HHMMSS_<task id> under the working directory, as the service makes.
  --task-id ID     the task id of the reply and of the default folder name; default none.
  --help, -h       this text.
  --version        the version.

EXIT STATUS
  0  the analysis ran; the reply is on standard output (its code says what the result is)
  1  the input or the configuration could not be used: a missing file, a truncated or corrupt
     recording, an unreadable cloud; the reason is on standard error and nothing is written
  2  the command line was wrong
  3  the analysis ran but a result file could not be written (the reply says 500 and which file)
)";
}

}  // namespace analyze
