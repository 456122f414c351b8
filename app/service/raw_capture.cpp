/*
 * Builds a recording in memory as the encoded header followed by the capture's records, which are
 * appended unchanged and unchecked.
 */
#include "raw_capture.h"

#include "result_files.h"
#include "speed_profile.h"

std::string identity_text(const DeviceIdentity& id) {
  // `sdk` is neither tested nor written; one known field of the three is enough to write all three
  // keys.
  if (id.sn.empty() && id.pn.empty() && id.firmware.empty()) return "source=service\n";
  return "sn=" + id.sn + "\npn=" + id.pn + "\nfirmware=" + id.firmware + "\nsource=service\n";
}

std::string build_raw_recording(const RawCapture& raw, const AppConfig& c, const DeviceIdentity& identity,
                                const std::string& outcome) {
  pavo2::RecordingHeader h;
  h.from_service = raw.placed;
  // Start 5000000 and origin 5250000 give 250000; an origin before the start, such as the unset 0,
  // gives 0 instead of wrapping to a huge unsigned offset.
  h.origin_us = raw.origin_us >= raw.start_us ? static_cast<std::uint64_t>(raw.origin_us - raw.start_us) : 0;
  h.lines = raw.lines;
  h.placements = raw.placements;
  h.identity = identity_text(identity);
  h.settings = measurement_settings_text(c);
  if (c.scan.z_speed_type == "configuration") h.speed_profile = speed_rows_text(c.speed_profile.rows());
  h.outcome = outcome;
  return pavo2::encode_recording_header(h) + raw.records;
}

std::string raw_capture_incomplete_line() {
  return std::string("[错误] 原始数据记录不完整(超出上限或雷达重连)，未保存 ") + RAW_RECORDING_FILE;
}
