// The command protocol's decisions and reply texts: which messages are commands, how a start is read,
// what the replies say, and that every reply is valid JSON whatever the task id holds.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "http_parse.h"
#include "json_check.h"
#include "service_fixture.h"

namespace {

using servers_test::JsonCheck;

// Tests the checker itself first, because the reply tests further down rest on it: a checker that
// accepted everything would let them pass without proving anything.
TEST(JsonCheck, TellsValidFromInvalid) {
  // A bare number or a bare string is a complete JSON text too, and blanks around the value are
  // allowed. The nested string holds an escaped backslash, an escaped quote and a unicode escape
  // in a row.
  for (const char* ok :
       {R"({"a":1,"b":[true,false,null],"c":{"d":"e\\\"\u00e9"}})", "-0.5e+3", R"("x")", " {} "}) {
    EXPECT_TRUE(JsonCheck::valid(ok)) << ok;
  }
  // Each text breaks one rule: a string left open because its last quote is escaped, a raw control
  // byte, a leading zero, a trailing comma, one brace too many, no value at all, an unknown
  // escape, and a raw newline inside a string.
  for (const char* bad : {R"({"a":"b\"})", "{\"a\":\"\x01\"}", R"({"a":01})", R"({"a":1,})", R"({"a":1}})",
                          "", R"({"a":"\q"})", "{\"a\":\"b\nc\"}"}) {
    EXPECT_FALSE(JsonCheck::valid(bad)) << bad;
  }
}

struct ClassifyCase {
  const char* msg;
  CommandKind kind;
};

// The kind depends on the exact spelling of function and, for count and check alone, on scan.
// Count and check give the same kind, so the function name has to be read again later to tell them
// apart: count with start and check with start are both ScanStart.
TEST(ClassifyCommand, FollowsTheCommandTable) {
  const ClassifyCase cases[] = {
      {R"({"function":"config"})", CommandKind::Config},
      {R"({"function":"CONFIG"})", CommandKind::None},  // case-sensitive
      {R"({"function":"Config"})", CommandKind::None},
      {R"({"function":"ConfigureSpeed"})", CommandKind::ConfigureSpeed},
      {R"({"function":"configurespeed","scanTime":3})", CommandKind::ConfigureSpeed},
      {R"({"function":"configureSpeed"})", CommandKind::None},  // only the two spellings
      {R"({"function":"CONFIGURESPEED"})", CommandKind::None},
      {R"({"function":"count","scan":"start"})", CommandKind::ScanStart},
      {R"({"function":"check","scan":"start"})", CommandKind::ScanStart},
      {R"({"function":"count","scan":"stop"})", CommandKind::ScanStop},
      {R"({"function":"check","scan":"stop"})", CommandKind::ScanStop},
      {R"({"function":"count"})", CommandKind::None},  // neither start nor stop
      {R"({"function":"check","scan":"pause"})", CommandKind::None},
      {R"({"function":"count","scan":"STOP"})", CommandKind::None},
      {R"({"function":"Count","scan":"stop"})", CommandKind::None},
      {R"({"function":"reboot"})", CommandKind::None},
      {R"({"scan":"stop"})", CommandKind::None},  // no function
      {"", CommandKind::None},
      {"{}", CommandKind::None},
      {R"({"function":config})", CommandKind::Config},  // a bare word is read as its text
      {R"({"cmd":{"function":"count","scan":"stop"}})", CommandKind::ScanStop},  // first match at any depth
      {R"({"function":"config","scan":"start"})", CommandKind::Config},  // scan is not read for config
  };
  for (const ClassifyCase& c : cases) EXPECT_EQ(classify_command(c.msg), c.kind) << c.msg;
}

// The reader reports no failure. A field it cannot use becomes zero or empty, and whether the box
// is good enough to count with is decided when the scan is started.
TEST(ReadScanStart, ReadsTheBoxAndFallsBackFromMaxPerLayerToMax) {
  const ScanStartRequest a = read_scan_start(
      R"({"function":"count","scan":"start","task_id":"T7","scanTime":10,"l":400,"w":300,"h":250,"max":6})");
  EXPECT_EQ(a.function, "count");
  EXPECT_EQ(a.task_id, "T7");
  // The id is held twice, in the request and in its box, and both copies must agree.
  EXPECT_EQ(a.box.task_id, "T7");
  EXPECT_DOUBLE_EQ(a.scan_time_s, 10);
  EXPECT_DOUBLE_EQ(a.box.l, 400);
  EXPECT_DOUBLE_EQ(a.box.w, 300);
  EXPECT_DOUBLE_EQ(a.box.h, 250);
  EXPECT_EQ(a.box.maxPerLayer, 6);

  struct Case {
    const char* fields;
    int expected;
  };
  // Fractions are cut toward zero, so 5.9 gives 5 and -2.7 gives -2; a negative number is passed
  // on, not corrected. Converting a double that does not fit an int is undefined in C++, so 1e300
  // has to be limited to 2147483647 before the conversion, and nan needs its own answer, 0.
  const Case cases[] = {
      {R"("maxPerLayer":8,"max":6)", 8},  // maxPerLayer wins
      {R"("max":6,"maxPerLayer":8)", 8},
      {R"("maxPerLayer":"8","max":6)", 6},  // a quoted number is missing
      {R"("maxPerLayer":5.9)", 5},          // truncated
      {R"("maxPerLayer":-2.7)", -2},
      {R"("maxPerLayer":1e300)", 2147483647},  // saturates instead of overflowing
      {R"("maxPerLayer":nan)", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    // The fields are spliced in after a comma, so the empty case produces an object with a
    // trailing comma. The reader tolerates that although it is not valid JSON, and finds no layer
    // count.
    EXPECT_EQ(read_scan_start(std::string(R"({"function":"count","scan":"start",)") + c.fields + "}")
                  .box.maxPerLayer,
              c.expected)
        << c.fields;
  }
  // With nothing but the command itself, the id is empty and the numbers are 0. A scan time of 0
  // means that the scan runs until it is stopped.
  const ScanStartRequest bare = read_scan_start(R"({"function":"check","scan":"start"})");
  EXPECT_EQ(bare.task_id, "");
  EXPECT_EQ(bare.scan_time_s, 0);
  EXPECT_EQ(bare.box.l, 0);
}

TEST(StartAck, NamesFunctionTaskIdAndWholeSeconds) {
  struct Case {
    const char* msg;
    const char* ack;
  };
  // scanTime appears only when the time read is above 0, and the test is made before the fraction
  // is cut. So 0.5 is shown as 0, which still tells the client that a timer runs, while 0 and -3
  // leave the field out. 1e300 is shown as the 86400 it was limited to.
  const Case cases[] = {
      {R"({"function":"count","scan":"start","task_id":"A1","scanTime":2.9})",
       R"({"code":200,"message":"scan start","function":"count","task_id":"A1","scanTime":2})"},
      {R"({"function":"check","scan":"start"})", R"({"code":200,"message":"scan start","function":"check"})"},
      {R"({"function":"check","scan":"start","scanTime":0})",
       R"({"code":200,"message":"scan start","function":"check"})"},
      {R"({"function":"check","scan":"start","scanTime":-3})",
       R"({"code":200,"message":"scan start","function":"check"})"},
      {R"({"function":"count","scan":"start","scanTime":0.5})",
       R"({"code":200,"message":"scan start","function":"count","scanTime":0})"},
      {R"({"function":"count","scan":"start","scanTime":1e300})",
       R"({"code":200,"message":"scan start","function":"count","scanTime":86400})"},
  };
  for (const Case& c : cases) EXPECT_EQ(start_ack_text(read_scan_start(c.msg)), c.ack) << c.msg;
}

TEST(StopWhileIdle, CountRepliesWithZeroCheckWithoutCount) {
  EXPECT_EQ(not_running_text("count"), R"({"code":200,"message":"scan not running","count":0})");
  EXPECT_EQ(not_running_text("check"), R"({"code":200,"message":"scan not running"})");
  // Through the dispatcher, as both front ends use it.
  servers_test::Service service;
  // A new service has no scan running, so the stop takes the idle path. The blanks around the
  // message must not keep it from being recognised.
  EXPECT_EQ(service.text_reply(R"(  {"function":"count","scan":"stop"}  )"),
            R"({"code":200,"message":"scan not running","count":0})");
  EXPECT_EQ(service.text_reply(R"({"function":"check","scan":"stop"})"),
            R"({"code":200,"message":"scan not running"})");
}

TEST(Dispatch, WhatIsNotACommandIsNotHandledAndGetsNoReply) {
  for (const char* msg : {"", "   ", R"({"function":"CONFIG"})", R"({"function":"count"})",
                          R"({"function":"check","scan":"halt"})", "not json at all"}) {
    // A new service for each message, so that no outcome depends on the message before it.
    servers_test::Service service;
    TextReply out;
    // The reply is filled beforehand because an empty one could not show the difference between a
    // dispatcher that wrote nothing and one that cleared the text or replied with an empty one.
    out.reply("untouched");
    EXPECT_FALSE(service.protocol.dispatch(msg, out)) << msg;
    EXPECT_EQ(out.text(), "untouched") << msg;
  }
}

TEST(ConfigureSpeedSeconds, ScanTimeElseCollectDurationElseFive) {
  AppConfig c;
  c.scan.collect_duration_s = 6;
  EXPECT_DOUBLE_EQ(configure_speed_seconds(R"({"function":"ConfigureSpeed"})", c), 6);
  EXPECT_DOUBLE_EQ(configure_speed_seconds(R"({"function":"ConfigureSpeed","scanTime":3.5})", c), 3.5);
  // A negative scanTime counts as not given, so the configured 6 is used instead.
  EXPECT_DOUBLE_EQ(configure_speed_seconds(R"({"function":"ConfigureSpeed","scanTime":-1})", c), 6);
  // A configured duration of 0 counts as not set either, which leaves the built-in 5.
  c.scan.collect_duration_s = 0;
  EXPECT_DOUBLE_EQ(configure_speed_seconds(R"({"function":"ConfigureSpeed"})", c), 5);
  EXPECT_EQ(
      configure_speed_done_text(312, 6.0),
      R"({"code":200,"message":"configure speed done","rows":312,"duration":6,"file":"config/speed.txt"})");
  // The duration is cut to whole seconds in the reply only: a recording of 3.5 s is reported as 3.
  EXPECT_EQ(
      configure_speed_done_text(10, 3.5),
      R"({"code":200,"message":"configure speed done","rows":10,"duration":3,"file":"config/speed.txt"})");
}

TEST(ResultReplies, CountAndCheckTexts) {
  EXPECT_EQ(count_reply_text(14, "T1"), R"({"code":200,"message":"count done","count":14,"task_id":"T1"})");
  // An empty task id drops its field, but a count of 0 is a result and stays.
  EXPECT_EQ(count_reply_text(0, ""), R"({"code":200,"message":"count done","count":0})");
  DetectResult r;
  // A result that is not valid has no measurements to show, so neither start nor end appears.
  EXPECT_EQ(check_reply_text(r, "T2"), R"({"code":200,"message":"detect done","task_id":"T2"})");
  r.valid = true;
  r.start_fill_pct = 97.456;
  r.start_y_max = 851.26;
  r.start_y_med = 850.04;
  // Fill is rounded to two decimals and the y values to one: 97.456 becomes 97.46 and 851.26
  // becomes 851.3. The end has not been measured yet, so its object is left out instead of being
  // shown with made-up numbers.
  EXPECT_EQ(
      check_reply_text(r, ""),
      R"({"code":200,"message":"detect done","start":{"fill_pct":97.46,"y_max":851.3,"y_median":850.0}})");
  // A fill of 0 is a measured value and must be printed as 0.00, not taken for a missing end.
  r.end_fill_pct = 0;
  r.end_y_max = 900;
  r.end_y_med = 899.95;
  EXPECT_EQ(
      check_reply_text(r, "x"),
      R"({"code":200,"message":"detect done","start":{"fill_pct":97.46,"y_max":851.3,"y_median":850.0},)"
      R"("end":{"fill_pct":0.00,"y_max":900.0,"y_median":900.0},"task_id":"x"})");
}

// One order of faults for every result: an incomplete cloud (link lost or stream interrupted) before
// files not saved, before the point bound; the measured fields stay, a renamed folder is named.
TEST(ResultReplies, TheMostSeriousFaultSetsTheCodeAndARenamedFolderIsNamed) {
  // head is the opening of the reply without its closing brace, so that the measured fields can be
  // appended to it.
  struct Row {
    RequestFaults faults;
    std::string head;
  };
  const std::string lost = R"({"code":503,"message":"lidar link lost during the scan, result incomplete")";
  const std::string gap =
      R"({"code":503,"message":"lidar stream interrupted during the scan, result incomplete")";
  const std::string files =
      R"({"code":500,"message":"result files not saved: x.pcd: No space left on device")";
  const std::string bound =
      R"({"code":413,"message":"scan cut at scan.max_points, result measured on the points kept")";
  // Each row clears the fault that won the row before and keeps the lesser ones set, so the
  // expected head shows which one comes next. The bound stays set until the last row, where no
  // fault is left and the code is 200.
  const Row rows[] = {
      {{true, true, true, "x.pcd: No space left on device", true}, lost},
      {{false, true, true, "x.pcd: No space left on device", true}, gap},
      {{false, false, true, "x.pcd: No space left on device", true}, files},
      {{false, false, false, "", true}, bound},
      {{false, false, false, "", false}, R"({"code":200,"message":"count done")"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(count_reply_text(7, "T", r.faults), r.head + R"(,"count":7,"task_id":"T"})");
  }
  EXPECT_EQ(
      count_reply_text(7, "T", {}, "data/20261221/100000_T_2"),
      R"({"code":200,"message":"count done","count":7,"task_id":"T","task_dir":"data/20261221/100000_T_2"})");
  // The same faults give a check the same head as a count. The empty result and the empty id add
  // nothing, so the folder follows directly.
  EXPECT_EQ(check_reply_text(DetectResult{}, "", rows[1].faults, "data/20261221/100000__3"),
            gap + R"(,"task_dir":"data/20261221/100000__3"})");
}

// A gap is judged against the bound only where the stream was measured; the log names what it saw.
TEST(ResultReplies, TheStreamIsInterruptedOnlyPastItsBound) {
  // The values are measured, lines, expected and the longest gap in ms. Two lines short of 500 is
  // no interruption by itself; the gap decides, and a gap equal to the bound still passes: 300
  // does, 301 does not.
  StreamContinuity s{true, 498, 500, 300};
  EXPECT_FALSE(stream_interrupted(s, 300));
  s.longest_gap_ms = 301;
  EXPECT_TRUE(stream_interrupted(s, 300));
  EXPECT_FALSE(stream_interrupted(StreamContinuity{false, 0, 0, 5000}, 300));  // read back from a file
  EXPECT_EQ(stream_log_line("[count]", s),
            "[count] 扫描线: 收到 498 条, 按雷达频率应到 500 条, 最长间隔 301 ms");
  EXPECT_EQ(stream_interrupted_line(s, 300),
            "[WARN] 采集期间雷达数据流中断 301 ms (超过 scan.max_line_gap_ms=300), 点云不完整, 结果不可信");
  // A recording keeps the outcome, and reading it back gives the same faults and stream.
  const RequestFaults f{true, true, false, "", true};
  RequestFaults back;
  StreamContinuity read;
  ASSERT_TRUE(read_recording_outcome(recording_outcome(f, s), back, read));
  EXPECT_TRUE(back.link_lost);
  EXPECT_TRUE(back.cut_at_bound);
  EXPECT_FALSE(back.stream_interrupted);  // judged by the reader against its own bound
  EXPECT_EQ(read.lines, 498u);
  EXPECT_EQ(read.expected, 500u);
  EXPECT_EQ(read.longest_gap_ms, 301);
  EXPECT_TRUE(read.measured);
  // A text without an outcome must return false, so that the caller does not take default faults
  // for recorded ones.
  EXPECT_FALSE(read_recording_outcome("sn=1\n", back, read));
}

TEST(RepliesAreValidJson, WhateverTheTaskIdHolds) {
  // The ids cover what can break a JSON string: backslash, quote, control bytes and bytes that are
  // not UTF-8. The one with a zero byte needs its length given, as the constructor would otherwise
  // stop at that byte.
  const std::string ids[] = {"a\\",         "a\"b", "tab\there", std::string("nul\0x", 5),
                             "line\nbreak", "\x7f", "plain09",   "\xD6\xD0\xCE\xC4" /* GBK */};
  for (const std::string& id : ids) {
    ScanStartRequest req;
    req.function = "count";
    req.task_id = id;
    req.scan_time_s = 3;
    EXPECT_TRUE(JsonCheck::valid(start_ack_text(req))) << start_ack_text(req);
    EXPECT_TRUE(JsonCheck::valid(count_reply_text(3, id))) << count_reply_text(3, id);
    DetectResult r;
    r.valid = true;
    r.start_fill_pct = 50;
    r.end_fill_pct = 60;
    EXPECT_TRUE(JsonCheck::valid(check_reply_text(r, id))) << check_reply_text(r, id);
  }
  // A task id read from a message: the reader stops at the escaped quote and keeps the backslash.
  const ScanStartRequest req = read_scan_start(R"({"function":"count","scan":"start","task_id":"a\"})");
  EXPECT_EQ(req.task_id, "a\\");
  // The single backslash must be written as two. Left alone it would escape the closing quote, and
  // the reply would end inside an open string.
  EXPECT_EQ(start_ack_text(req), R"({"code":200,"message":"scan start","function":"count","task_id":"a\\"})");
  // Plain letters and digits are unchanged.
  EXPECT_EQ(count_reply_text(1, "Task42"),
            R"({"code":200,"message":"count done","count":1,"task_id":"Task42"})");
  // These replies are constants that pass through no escaping code, so a slip in their text would
  // show up only here.
  for (const char* fixed :
       {REPLY_START_FAILED, REPLY_CONFIG_RELOADED, REPLY_CONFIG_FAILED, REPLY_SPEED_FAILED, REPLY_CALIBRATING,
        REPLY_BOX_REFUSED, REPLY_TOO_MANY_CONNECTIONS, HTTP_BODY_405, HTTP_BODY_408, HTTP_BODY_411,
        HTTP_BODY_400}) {
    EXPECT_TRUE(JsonCheck::valid(fixed)) << fixed;
  }
  EXPECT_TRUE(JsonCheck::valid(not_running_text("count")));
  EXPECT_TRUE(JsonCheck::valid(configure_speed_done_text(5, 1e300)));
}

TEST(IntText, TruncatesTowardZeroWithoutOverflow) {
  EXPECT_EQ(int_text(2.9), "2");
  EXPECT_EQ(int_text(-2.9), "-2");
  EXPECT_EQ(int_text(0.2), "0");
  EXPECT_EQ(int_text(1e12), "1000000000000");
  // 1e20 is beyond a 64-bit integer, which ends near 9.2e18, so the digits cannot come from a
  // plain cast.
  EXPECT_EQ(int_text(1e20), "100000000000000000000");
}

TEST(ScanTimeDelay, WholeMillisecondsCapped) {
  EXPECT_EQ(scan_time_delay(2.9).count(), 2900);
  EXPECT_EQ(scan_time_delay(0.0015).count(), 1);
  // The limit has to apply before the value becomes a count of milliseconds, since 1e300 fits no
  // integer type.
  EXPECT_EQ(scan_time_delay(1e300).count(), static_cast<long long>(1000 * MAX_SCAN_TIME_S));
  EXPECT_EQ(scan_time_delay(-1).count(), 0);
}

// Any scanTime a client can send is safe: above a day it is a day (with a console line), what is not
// above 0 (NaN included) arms no timer, and the acknowledgement shows what is honoured.
TEST(ScanTimeBound, EveryValueIsTakenWithinADay) {
  // value is inserted unquoted into the message, which lets the cases send inf as well as numbers.
  struct Case {
    const char* value;
    double honoured;  // scan_time_s
    long long delay_ms;
    const char* ack_tail;  // after "function":"count"
  };
  // Only the upper side is limited: 86400 passes as it is and 86400.5 is cut to it, while negative
  // values are kept and merely give no delay. A delay of 0 ms does not mean that there is no
  // timer: 1e-300 is above 0, so it is acknowledged and due at once, whereas 0 is not
  // acknowledged.
  const Case cases[] = {
      {"2.9", 2.9, 2900, R"(,"scanTime":2)"},
      {"86400", 86400, 86400000, R"(,"scanTime":86400)"},
      {"86400.5", 86400, 86400000, R"(,"scanTime":86400)"},
      {"1e10", 86400, 86400000, R"(,"scanTime":86400)"},
      {"1e308", 86400, 86400000, R"(,"scanTime":86400)"},
      {"inf", 86400, 86400000, R"(,"scanTime":86400)"},
      {"-1e308", -1e308, 0, ""},
      {"-inf", -HUGE_VAL, 0, ""},
      {"-5", -5, 0, ""},
      {"0", 0, 0, ""},
      {"1e-300", 1e-300, 0, R"(,"scanTime":0)"},
  };
  for (const Case& c : cases) {
    const ScanStartRequest r =
        read_scan_start(std::string(R"({"function":"count","scan":"start","scanTime":)") + c.value + "}");
    EXPECT_EQ(r.scan_time_s, c.honoured) << c.value;
    EXPECT_EQ(scan_time_delay(r.scan_time_s).count(), c.delay_ms) << c.value;
    EXPECT_EQ(start_ack_text(r),
              std::string(R"({"code":200,"message":"scan start","function":"count")") + c.ack_tail + "}")
        << c.value;
  }
  // NaN stands apart from the table because it equals nothing, itself included, so an equality
  // check would fail on it.
  const ScanStartRequest n = read_scan_start(R"({"function":"count","scan":"start","scanTime":nan})");
  EXPECT_FALSE(n.scan_time_s > 0);
  EXPECT_EQ(scan_time_delay(n.scan_time_s).count(), 0);
  // The value as sent is kept beside the limited one, so that the console line can name what the
  // client asked for.
  EXPECT_EQ(read_scan_start(R"({"scanTime":1e10})").requested_scan_time_s, 1e10);
  EXPECT_EQ(capped_line("scanTime", 1e10, MAX_SCAN_TIME_S),
            "[WARN] scanTime=1e+10 超过上限 86400 秒，按 86400 秒执行");
  // The same line serves both limits; a speed recording has its own, 600 s instead of a day.
  EXPECT_EQ(capped_line("ConfigureSpeed scanTime", 1e9, MAX_SPEED_RECORD_S),
            "[WARN] ConfigureSpeed scanTime=1e+09 超过上限 600 秒，按 600 秒执行");
}

}  // namespace
