// The messages a plant's systems receive: a result carries its reply as sent plus its figures, times
// and origin; the export settings refuse what would misroute or leak results.

#include "result_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config.h"
#include "mqtt_exporter.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The cast is needed for any clock whose tick is coarser than a millisecond, where the conversion
// would not be implicit; finer ticks lose nothing.
system_clock::time_point at_ms(long long ms) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(milliseconds(ms)));
}

// The whole text is compared, so key order counts as well as values. The reply's own fields are
// spliced in without their braces, between the origin and the figures.
TEST(ResultMessage, CountCarriesItsReplyFiguresAndOrigin) {
  AnsweredResult r;
  r.function = "count";
  r.reply = R"({"code":503,"message":"link lost","count":7,"task_id":"T-1"})";
  r.code = 503;
  r.task_dir = "data/20270104/004000_T-1";
  r.points = 12345;
  r.stream.measured = true;
  r.stream.lines = 98;
  r.stream.expected = 100;
  r.stream.longest_gap_ms = 340;
  r.faults.link_lost = true;
  r.layer = 2;
  // Written with one decimal: 1500.26 becomes 1500.3.
  r.layer_area_mm2 = 1500.26;
  r.started = at_ms(1799023200000);  // 2027-01-04T00:40:00.000Z
  // 10123 ms after the start, which must come out as 00:40:10.123.
  r.stopped = at_ms(1799023210123);
  r.replied = at_ms(1799023210150);
  const MessageOrigin o{"st1-1-2-3", "st1", "A1B2", "0.1.0"};
  // The flags cut_at_bound, stream_interrupted and files_saved were not set above, so their values
  // here are the defaults of AnsweredResult.
  EXPECT_EQ(result_message(r, o),
            R"({"result_id":"st1-1-2-3","station":"st1","function":"count","code":503,"message":"link lost",)"
            R"("count":7,"task_id":"T-1","layer":2,"layer_area_mm2":1500.3,)"
            R"("integrity":{"lines_received":98,"lines_expected":100,"longest_gap_ms":340,"points":12345,)"
            R"("cut_at_bound":false,"link_lost":true,"stream_interrupted":false,"files_saved":true},)"
            R"("task_folder":"data/20270104/004000_T-1","started_at":"2027-01-04T00:40:00.000Z",)"
            R"("stopped_at":"2027-01-04T00:40:10.123Z","replied_at":"2027-01-04T00:40:10.150Z",)"
            R"("device_sn":"A1B2","version":"0.1.0"})");
}

// Only the function and reply are filled in, which shows what a message looks like when layer and
// times are unset.
TEST(ResultMessage, CheckHasNoLayerAndQuotesWhatItIsGiven) {
  AnsweredResult r;
  r.function = "check";
  r.reply = R"({"code":200,"message":"detect done","start":{"fill_pct":90.00,"y_max":1.0,"y_median":1.0}})";
  const std::string m = result_message(r, MessageOrigin{"id", "st\"1", "", "v"});
  EXPECT_NE(m.find(R"("station":"st\"1")"), std::string::npos) << m;
  // The trailing zeros of 90.00 survive only if the reply is copied as text; parsing and printing
  // the number again could shorten it.
  EXPECT_NE(m.find(R"("start":{"fill_pct":90.00)"), std::string::npos) << m;
  // This also rules out layer_area_mm2, since the search would match its first letters.
  EXPECT_EQ(m.find("layer"), std::string::npos) << m;
  // An unset time is written as a bare null, not as a quoted string or the 1970 epoch.
  EXPECT_NE(m.find(R"("started_at":null)"), std::string::npos) << m;
}

// 2000 is divisible by 400 and has a 29 February; 2100 is divisible by 100 but not 400 and has
// none. The last two cases are 1 ms apart and must step straight from 28 February to 1 March. The
// JSON quotes are part of the returned text.
TEST(ResultMessage, UtcTimesAcrossLeapDaysAndCenturies) {
  const struct {
    long long ms;
    const char* text;
  } cases[] = {
      {1, "\"1970-01-01T00:00:00.001Z\""},
      {951782400000, "\"2000-02-29T00:00:00.000Z\""},
      {4107542399999, "\"2100-02-28T23:59:59.999Z\""},
      {4107542400000, "\"2100-03-01T00:00:00.000Z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc_ms(at_ms(c.ms)), c.text) << c.ms;
}

TEST(ResultMessage, StatusOnlineNamesTheDeviceAndOfflineIsShort) {
  StatusFields s;
  s.station = "st1";
  s.version = "0.1.0";
  // The state is offline until online is set, and the offline form has neither device nor since.
  EXPECT_EQ(status_message(s), R"({"state":"offline","station":"st1","version":"0.1.0"})");
  s.online = true;
  s.device_sn = "SN";
  s.device_pn = "PN";
  s.firmware = "FW";
  s.at = at_ms(1799023200000);
  EXPECT_EQ(status_message(s), R"({"state":"online","station":"st1","version":"0.1.0","device":{"sn":"SN",)"
                               R"("pn":"PN","firmware":"FW"},"since":"2027-01-04T00:40:00.000Z"})");
}

TEST(ExportSettings, DefaultsComeFromTheStationName) {
  AppConfig c;
  c.result_export.station = "line3";
  const ExportSettings s = export_settings(c);
  EXPECT_EQ(s.topic_prefix, "pavo2/line3");
  EXPECT_EQ(s.client_id, "pavo2-line3");
  EXPECT_EQ(s.port, 1883);
  EXPECT_EQ(s.qos, 1);
  // The setting is in bytes: 64 x 2^20 = 67108864.
  EXPECT_EQ(s.outbox_max_bytes, 64ull << 20);
  // An empty string means no problem, so a configuration with only the station set is already
  // usable.
  EXPECT_EQ(export_settings_problem(s), "");
}

TEST(ExportSettings, WhatCannotBeUsedIsRefusedWithItsKey) {
  const struct {
    const char* what;
    void (*change)(AppConfig&);
    const char* key;
  } cases[] = {
      {"TLS asked of a build without it", [](AppConfig& c) { c.result_export.mqtt.tls_ca_file = "ca.pem"; },
       "tls_ca_file"},
      {"no host", [](AppConfig& c) { c.result_export.mqtt.host = ""; }, "export.mqtt.host"},
      {"a wildcard in the prefix", [](AppConfig& c) { c.result_export.mqtt.topic_prefix = "plant/+"; },
       "topic_prefix"},
      {"a password without a user", [](AppConfig& c) { c.result_export.mqtt.password_file = "pw"; },
       "password_file"},
      {"port 0", [](AppConfig& c) { c.result_export.mqtt.port = 0; }, "export.mqtt.port"},
  };
  // Each case starts from a fresh default configuration, so the single change is the only possible
  // cause of the refusal. The text must name the key, which is what lets an operator find the
  // setting.
  for (const auto& t : cases) {
    AppConfig c;
    t.change(c);
    EXPECT_NE(export_settings_problem(export_settings(c)).find(t.key), std::string::npos) << t.what;
  }
  AppConfig named;
  named.result_export.mqtt.host = "broker.plant";  // resolved when connecting, not refused
  EXPECT_EQ(export_settings_problem(export_settings(named)), "");
}

TEST(ExportSettings, TheConfigurationFileSetsAndBoundsTheKeys) {
  AppConfig c;
  // Three values lie outside their bounds and are moved to the nearest limit rather than rejected:
  // qos 5 becomes 1, keepalive_s 1 becomes 5 and outbox_max_mb 0 becomes 1. The others must arrive
  // unchanged.
  apply_config_text(
      R"({"export": {"station": "s9", "mqtt": {"enable": true, "host": "10.0.0.5", "port": 8883,)"
      R"("topic_prefix": "plant/a", "client_id": "cid", "qos": 5, "keepalive_s": 1,)"
      R"("username": "u", "password_file": "/etc/pw", "outbox_max_mb": 0}}})",
      c, nullptr);
  const AppConfig::Export::Mqtt& m = c.result_export.mqtt;
  EXPECT_EQ(c.result_export.station, "s9");
  EXPECT_TRUE(m.enable);
  EXPECT_EQ(m.host, "10.0.0.5");
  EXPECT_EQ(m.port, 8883);
  EXPECT_EQ(m.topic_prefix, "plant/a");
  EXPECT_EQ(m.client_id, "cid");
  EXPECT_EQ(m.qos, 1);
  EXPECT_EQ(m.keepalive_s, 5);
  EXPECT_EQ(m.username, "u");
  EXPECT_EQ(m.password_file, "/etc/pw");
  EXPECT_EQ(m.outbox_max_mb, 1);
  // Checked on a new AppConfig because the text above has switched enable on in c.
  EXPECT_FALSE(AppConfig{}.result_export.mqtt.enable) << "off by default";
}

}  // namespace
