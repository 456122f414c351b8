/*
 * Builds the result, status and link messages by joining text rather than through a JSON library.
 * Strings therefore go through json_quote(), while numbers, flag() and iso_utc_ms() already yield
 * finished JSON values and must not be quoted again. The reply's own members are spliced into the
 * result message as they stand.
 */
#include "result_message.h"

#include <cstdio>

#include "civil_date.h"
#include "console.h"
#include "json_utils.h"

namespace {

std::string flag(bool v) {
  return v ? "true" : "false";
}

// The members of a JSON object's text without its braces; empty when `object` is not braced.
std::string members_of(const std::string& object) {
  // Only the outermost characters are examined; the text between them is not parsed. "{}" gives an
  // empty string too, just like text without braces.
  if (object.size() < 2 || object.front() != '{' || object.back() != '}') return {};
  return object.substr(1, object.size() - 2);
}

}  // namespace

std::string iso_utc_ms(std::chrono::system_clock::time_point t) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (ms == 0) return "null";
  const long long day_ms = 86400000LL;
  long long days = ms / day_ms;
  long long rest = ms % day_ms;
  // Division rounds toward zero, so a time before 1970 needs its remainder moved into the previous
  // day: -1 ms becomes day -1 with 86399999 ms, that is 23:59:59.999.
  if (rest < 0) {
    rest += day_ms;
    --days;
  }
  long long y = 0;
  unsigned mo = 0;
  unsigned d = 0;
  civil_date::civil_from_days(days, y, mo, d);
  char buf[48];
  // The quotes are part of the value, so that null can stand without them. A remainder of 45296789
  // ms prints as 12:34:56.789.
  std::snprintf(buf, sizeof buf, "\"%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ\"", y, mo, d,
                rest / 3600000, rest / 60000 % 60, rest / 1000 % 60, rest % 1000);
  return buf;
}

std::string result_message(const AnsweredResult& r, const MessageOrigin& o) {
  std::string m = "{\"result_id\":" + json_quote(o.result_id) + ",\"station\":" + json_quote(o.station) +
                  ",\"function\":" + json_quote(r.function);
  // A reply {"code":0} adds ,"code":0 at the top level. Its keys are not compared with those
  // written here, so a new key must not share a name with a reply member.
  const std::string reply = members_of(r.reply);
  if (!reply.empty()) {
    m += "," + reply;
  } else {
    // Keeps the message valid JSON when the reply is no braced object: its text travels as one
    // quoted string beside the code.
    m += ",\"code\":" + std::to_string(r.code) + ",\"reply\":" + json_quote(r.reply);
  }
  if (r.function == "count") {
    m += ",\"layer\":" + std::to_string(r.layer) + ",\"layer_area_mm2\":" + fmt_fixed(r.layer_area_mm2, 1);
  }
  const StreamContinuity& s = r.stream;
  // files_saved is the inverse of write_failed, unlike the other flags, which are passed on
  // unchanged.
  m += ",\"integrity\":{\"lines_received\":" + std::to_string(s.lines) +
       ",\"lines_expected\":" + std::to_string(s.expected) +
       ",\"longest_gap_ms\":" + std::to_string(s.longest_gap_ms) + ",\"points\":" + std::to_string(r.points) +
       ",\"cut_at_bound\":" + flag(r.faults.cut_at_bound) + ",\"link_lost\":" + flag(r.faults.link_lost) +
       ",\"stream_interrupted\":" + flag(r.faults.stream_interrupted) +
       ",\"files_saved\":" + flag(!r.faults.write_failed) + "}";
  m += ",\"task_folder\":" + json_quote(r.task_dir) + ",\"started_at\":" + iso_utc_ms(r.started) +
       ",\"stopped_at\":" + iso_utc_ms(r.stopped) + ",\"replied_at\":" + iso_utc_ms(r.replied) +
       ",\"device_sn\":" + json_quote(o.device_sn) + ",\"version\":" + json_quote(o.version) + "}";
  return m;
}

std::string status_message(const StatusFields& s) {
  std::string m = "{\"state\":" + std::string(s.online ? "\"online\"" : "\"offline\"") +
                  ",\"station\":" + json_quote(s.station) + ",\"version\":" + json_quote(s.version);
  // The offline text doubles as the last will, which the broker receives at connect time, so a
  // time in it could not be that of the outage. `at` and the device fields are ignored when
  // offline.
  if (s.online) {
    m += ",\"device\":{\"sn\":" + json_quote(s.device_sn) + ",\"pn\":" + json_quote(s.device_pn) +
         ",\"firmware\":" + json_quote(s.firmware) + "},\"since\":" + iso_utc_ms(s.at);
  }
  return m + "}";
}

// The state is quoted as given and not checked against the known names.
std::string link_message(const LinkFields& l) {
  return "{\"station\":" + json_quote(l.station) + ",\"link\":" + json_quote(l.state) +
         ",\"losses\":" + std::to_string(l.losses) +
         ",\"reconnect_attempts\":" + std::to_string(l.reconnect_attempts) + ",\"at\":" + iso_utc_ms(l.at) +
         "}";
}
