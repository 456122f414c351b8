// The scan request's time arithmetic over the whole double range: the first 8 bytes are a double
// (every bit pattern: NaN, infinities, subnormals, the largest values), and the whole input is also
// the text of a scanTime in a start and a ConfigureSpeed command. Whatever comes, the honoured time
// stays within its bound, the auto-stop delay is whole milliseconds within a day, and the deadline
// it gives lies after now, far inside the clock's range.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_protocol.h"
#include "config.h"
#include "request_coordinator.h"

namespace {

constexpr long long MAX_DELAY_MS = static_cast<long long>(1000 * MAX_SCAN_TIME_S);

void check_delay(double seconds) {
  const long long ms = scan_time_delay(seconds).count();
  if (ms < 0 || ms > MAX_DELAY_MS) std::abort();
  if (!(seconds > 0) && ms != 0) std::abort();
  if (seconds > MAX_SCAN_TIME_S && ms != MAX_DELAY_MS) std::abort();
  if (seconds > 0 && seconds <= MAX_SCAN_TIME_S && ms != static_cast<long long>(1000.0 * seconds))
    std::abort();
  const auto now = std::chrono::steady_clock::now();
  if (now + scan_time_delay(seconds) < now) std::abort();
}

void check_start(const std::string& msg) {
  const ScanStartRequest r = read_scan_start(msg);
  if (r.scan_time_s > MAX_SCAN_TIME_S) std::abort();
  if (r.requested_scan_time_s > MAX_SCAN_TIME_S && r.scan_time_s != MAX_SCAN_TIME_S) std::abort();
  check_delay(r.scan_time_s);
  if (start_ack_text(r).empty()) std::abort();
}

void check_configure_speed(const std::string& msg) {
  bool capped = false;
  const double seconds = cap_seconds(configure_speed_seconds(msg, AppConfig{}), MAX_SPEED_RECORD_S, &capped);
  if (!(seconds > 0 && seconds <= MAX_SPEED_RECORD_S)) std::abort();
  if (configure_speed_done_text(0, seconds).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= sizeof(double)) {
    double v = 0.0;
    std::memcpy(&v, data, sizeof v);
    check_delay(v);
    bool capped = false;
    const double bounded = cap_seconds(v, MAX_SCAN_TIME_S, &capped);
    if (bounded > MAX_SCAN_TIME_S || capped != (v > MAX_SCAN_TIME_S)) std::abort();
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_start(R"({"function":"count","scan":"start","scanTime":)" + text + "}");
  check_configure_speed(R"({"function":"ConfigureSpeed","scanTime":)" + text + "}");
  return 0;
}
