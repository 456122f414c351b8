// The device command protocol over an in-memory transport: command bytes, reply matching and
// validation, typed reads and writes, the unlock before every write, and the address texts.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "fake_connector.h"
#include "pavo2/pavo2_cmd.h"
#include "pavo2/pavo2_frame_parser.h"
#include "wire_builders.h"

namespace {

using namespace pavo2;
using wire_test::bytes;
using wire_test::FakeConnector;
using wire_test::frame;
using wire_test::hex;
using wire_test::read_reply;

// The bare command inside a written frame.
std::string command_of(const std::string& written) {
  // A frame has 16 bytes before the command and 4 after it, so a 24-byte read request yields
  // substr(16, 4). It expects a whole frame: the subtraction is unsigned and would wrap below 20
  // bytes.
  return written.substr(16, written.size() - 20);
}

class CmdProtocolTest : public ::testing::Test {
 protected:
  // The device answers every read whose code has a reply in `replies` at once.
  void answer(std::uint8_t code, const std::string& reply_payload) {
    {
      // The responder reads the same map, possibly on another thread that is writing, so each
      // access takes the lock.
      std::lock_guard<std::mutex> lock(mutex_);
      replies_[code] = reply_payload;
    }
    // Each call installs an equivalent responder again. It looks the code up at the moment of the
    // write, so replies given by earlier calls stay valid, and a second reply for one code
    // replaces the first.
    conn_->set_responder([this](FakeConnector& c, const std::string& written) {
      const std::string cmd = command_of(written);
      // Only read requests are answered: 4 bytes with B0 in third place. Unlocks and writes are 8
      // bytes or longer and get no reply. The cast matters because a signed char holding 0xB0
      // would be negative and never equal it.
      if (cmd.size() != 4 || static_cast<unsigned char>(cmd[2]) != 0xB0) return;
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = replies_.find(static_cast<std::uint8_t>(cmd[3]));
        // A code without a prepared reply stays silent, so the read runs into its time limit.
        if (it == replies_.end()) return;
        reply = it->second;
      }
      // The reply was copied out and the lock released first, so the parser handles the injected
      // frame while mutex_ is free.
      c.inject(frame(reply));
    });
  }

  // The bare commands in the order they were sent, as hex text, with the framing removed.
  std::vector<std::string> written_commands() const {
    std::vector<std::string> out;
    for (const auto& w : conn_->writes()) out.push_back(hex(command_of(w)));
    return out;
  }

  // Must stay declared before parser_, which is constructed from it.
  std::shared_ptr<FakeConnector> conn_ = std::make_shared<FakeConnector>();
  Pavo2FrameParser parser_{conn_};
  std::mutex mutex_;
  // Keyed by the code byte on the wire, not by the command index. The value is the whole payload,
  // header included.
  std::map<std::uint8_t, std::string> replies_;
};

// A read is EB 90 B0 and the code. A write has A0 in third place and adds the value as four
// big-endian bytes; the MAC command pads it with zeros to eight. CMD_INDEX_LEN is one past the
// last index and gives an empty command.
TEST_F(CmdProtocolTest, CommandBytesFollowTheTables) {
  EXPECT_EQ(hex(Pavo2CmdProtocol::packReadCommand(CMD_SN)), "EB 90 B0 A5");
  EXPECT_EQ(hex(Pavo2CmdProtocol::packReadCommand(CMD_OUTDOOR)), "EB 90 B0 B0");
  EXPECT_EQ(hex(Pavo2CmdProtocol::packReadCommand(CMD_ENABLE_NEAR_HR)), "EB 90 B0 C9");
  EXPECT_EQ(hex(Pavo2CmdProtocol::packWriteCommand(CMD_UNLOCK, 1)), "EB 90 A0 A0 00 00 00 01");
  EXPECT_EQ(hex(Pavo2CmdProtocol::packWriteCommand(CMD_MAC, 0x01020304)),
            "EB 90 A0 E0 01 02 03 04 00 00 00 00");
  EXPECT_EQ(Pavo2CmdProtocol::packReadCommand(static_cast<PAVO2_CMD_INDEX>(CMD_INDEX_LEN)), "");
}

TEST_F(CmdProtocolTest, AReadSendsItsFramedRequest) {
  std::string sn;
  // No responder is installed, so the read fails after 1 ms; only the request it sent matters
  // here.
  EXPECT_FALSE(parser_.get_cmd_value(CMD_SN, sn, 1));
  ASSERT_EQ(conn_->writes().size(), 1u);
  EXPECT_EQ(hex(conn_->writes()[0]),
            "FF 53 4D 49 4E 49 43 53 01 00 00 00 00 00 00 04 EB 90 B0 A5 FE FE FE FE");
}

struct TypedRead {
  const char* name;
  PAVO2_CMD_INDEX cmd;
  std::string reply;  // the whole reply payload
  // Takes the base class, so each row goes through the parser's general interface.
  std::function<std::string(Pavo2Parser&)> read;
  std::string expected;  // "fail" when the read must fail
};

// Folds success and value into one text, so that a table row can state either outcome in a single
// string.
std::string or_fail(bool ok, const std::string& text) {
  return ok ? text : "fail";
}

TEST_F(CmdProtocolTest, TypedReadsDecodeTheReplyValue) {
  const auto u32 = [](PAVO2_CMD_INDEX cmd) {
    // The inner lambda copies cmd, because it is stored in the table and runs after the outer call
    // has returned.
    return [cmd](Pavo2Parser& p) {
      std::uint32_t v = 0;
      const bool ok = p.get_cmd_value(cmd, v, 300);
      return or_fail(ok, std::to_string(v));
    };
  };
  const TypedRead rows[] = {
      {"serial number as hex", CMD_SN, read_reply(0xA5, bytes({0x00, 0x12, 0xAB, 0x0C})),
       [](Pavo2Parser& p) {
         std::string s;
         const bool ok = p.get_cmd_value(CMD_SN, s, 300);
         return or_fail(ok, s);
       },
       "0012AB0C"},
      {"version as decimals", CMD_FW_VER, read_reply(0xA2, bytes({0x01, 0x02, 0x00, 0x07})),
       [](Pavo2Parser& p) {
         std::string s;
         const bool ok = p.get_cmd_value(CMD_FW_VER, ".", s, 300);
         return or_fail(ok, s);
       },
       "1.2.0.7"},
      {"uint32 big-endian", CMD_MAX_DISTANCE, read_reply(0xB1, bytes({0x01, 0x02, 0x03, 0x04})),
       u32(CMD_MAX_DISTANCE), "16909060"},
      {"uint16 keeps the low half", CMD_TCP_PORT, read_reply(0xE2, bytes({0x12, 0x34, 0x09, 0x40})),
       [](Pavo2Parser& p) {
         // The reply 12 34 09 40 carries four value bytes; the low half 0x0940 is 2368 and the
         // high half is dropped.
         std::uint16_t v = 0;
         const bool ok = p.get_cmd_value(CMD_TCP_PORT, v, 300);
         return or_fail(ok, std::to_string(v));
       },
       "2368"},
      {"uint8 keeps the low byte", CMD_MOTOR_SPEED, read_reply(0xA9, bytes({0x00, 0x00, 0x01, 0x0F})),
       [](Pavo2Parser& p) {
         // The value is 0x0000010F, of which the low byte 0x0F, or 15, is kept.
         std::uint8_t v = 0;
         const bool ok = p.get_cmd_value(CMD_MOTOR_SPEED, v, 300);
         return or_fail(ok, std::to_string(v));
       },
       "15"},
      {"bool from the last byte", CMD_OUTDOOR, read_reply(0xB0, bytes({0x01, 0x00, 0x00, 0x00})),
       [](Pavo2Parser& p) {
         // Starts as true, so the expected false can only come from the read. The reply 01 00 00
         // 00 would be true if the whole value counted.
         bool v = true;
         const bool ok = p.get_cmd_value(CMD_OUTDOOR, v, 300);
         return or_fail(ok, v ? "true" : "false");
       },
       "false"},
      {"pair of halves", CMD_ANGLE_RANGE, read_reply(0xA7, bytes({0x03, 0xE8, 0x88, 0xB8})),
       [](Pavo2Parser& p) {
         // The first value is the high half, 0x03E8 = 1000, and the second the low half, 0x88B8 =
         // 35000.
         std::uint16_t a = 0, b = 0;
         const bool ok = p.get_cmd_value(CMD_ANGLE_RANGE, a, b, 300);
         return or_fail(ok, std::to_string(a) + "," + std::to_string(b));
       },
       "1000,35000"},
      {"address in byte order", CMD_DEVICE_IP, read_reply(0xE1, bytes({192, 168, 1, 100})),
       [](Pavo2Parser& p) {
         std::string s;
         const bool ok = p.get_cmd_ip_address(CMD_DEVICE_IP, s, 300);
         return or_fail(ok, s);
       },
       "192.168.1.100"},
      {"the MAC needs 8 value bytes", CMD_MAC, read_reply(0xE0, bytes({1, 2, 3, 4})),
       [](Pavo2Parser& p) {
         // Four value bytes are enough for the other commands, but the MAC reply needs eight, so
         // this 8-byte payload is refused.
         std::string s;
         const bool ok = p.get_cmd_value(CMD_MAC, s, 300);
         return or_fail(ok, s);
       },
       "fail"},
      {"a 12-byte MAC reply is valid", CMD_MAC,
       read_reply(0xE0, bytes({0, 0, 0xA4, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F})),
       [](Pavo2Parser& p) {
         std::string s;
         const bool ok = p.get_cmd_value(CMD_MAC, s, 300);
         return or_fail(ok, s);
       },
       "0000A40B0C0D0E0F"},
      {"a wrong length fails", CMD_MAX_DISTANCE, read_reply(0xB1, bytes({1, 2, 3})), u32(CMD_MAX_DISTANCE),
       "fail"},
      {"near high-reflectivity takes any reply", CMD_ENABLE_NEAR_HR, read_reply(0xC9, bytes({0x01})),
       [](Pavo2Parser& p) {
         // One value byte is enough for this command, whose replies have no length check. The
         // uint32 read in the next row still fails, since it needs four bytes.
         bool v = false;
         const bool ok = p.get_cmd_value(CMD_ENABLE_NEAR_HR, v, 300);
         return or_fail(ok, v ? "true" : "false");
       },
       "true"},
      {"a short near reply has no uint32", CMD_ENABLE_NEAR_HR, read_reply(0xC9, bytes({0x01})),
       u32(CMD_ENABLE_NEAR_HR), "fail"},
  };
  for (const TypedRead& row : rows) {
    // Turns the index into the wire code under which the responder looks. Several rows share a
    // code, so the reply has to be set again before each read.
    answer(PAVO2_CMD_CODE[row.cmd], row.reply);
    EXPECT_EQ(row.read(parser_), row.expected) << row.name;
  }
}

TEST_F(CmdProtocolTest, AFailedReadLeavesTheOutputAlone) {
  // Three value bytes make a payload of 7 where 8 are required, so the reply arrives in time but
  // is invalid.
  answer(0xB1, read_reply(0xB1, bytes({1, 2, 3})));
  std::uint32_t v = 77;
  EXPECT_FALSE(parser_.get_cmd_value(CMD_MAX_DISTANCE, v, 300));
  EXPECT_EQ(v, 77u);
  std::string raw;
  EXPECT_FALSE(parser_.recvCMD(CMD_MAX_DISTANCE, raw, 300));
  EXPECT_EQ(hex(raw), "EB 90 B0 B1 01 02 03");  // an invalid reply is handed back all the same
}

TEST_F(CmdProtocolTest, CheckCmdValidatesHeaderAndLength) {
  EXPECT_TRUE(Pavo2CmdProtocol::check_cmd(CMD_SN, "\xEB\x90\xB0\xA5\x00\x00\x00\x00", 8));
  // Both kinds of reply pass, B0 from a read and A0 from a write, because the third byte is not
  // compared.
  EXPECT_TRUE(Pavo2CmdProtocol::check_cmd(CMD_SN, "\xEB\x90\xA0\xA5\x00\x00\x00\x00", 8));
  EXPECT_TRUE(
      Pavo2CmdProtocol::check_cmd(CMD_SN, "\xEB\x90\x77\xA5\x00\x00\x00\x00", 8));  // byte 2 not compared
  // Each refusal breaks one rule: the second header byte is 91, the code is A4 instead of A5, the
  // text is shorter than the header, and the MAC reply has 8 bytes instead of 12.
  EXPECT_FALSE(Pavo2CmdProtocol::check_cmd(CMD_SN, "\xEB\x91\xB0\xA5\x00\x00\x00\x00", 8));
  EXPECT_FALSE(Pavo2CmdProtocol::check_cmd(CMD_SN, "\xEB\x90\xB0\xA4\x00\x00\x00\x00", 8));
  EXPECT_FALSE(Pavo2CmdProtocol::check_cmd(CMD_SN, "\xEB\x90\xB0", 3));
  EXPECT_FALSE(Pavo2CmdProtocol::check_cmd(CMD_MAC, "\xEB\x90\xB0\xE0\x00\x00\x00\x00", 8));
  // This command skips header and length checks altogether, so even a null pointer with length 0
  // passes.
  EXPECT_TRUE(Pavo2CmdProtocol::check_cmd(CMD_ENABLE_NEAR_HR, "x", 1));
  EXPECT_TRUE(Pavo2CmdProtocol::check_cmd(CMD_ENABLE_NEAR_HR, nullptr, 0));
  EXPECT_FALSE(Pavo2CmdProtocol::check_cmd(static_cast<PAVO2_CMD_INDEX>(200), "\xEB\x90\xB0\xA5", 4));
}

TEST_F(CmdProtocolTest, AWriteSendsTheUnlockFirstAndWaitsForNothing) {
  // No responder is installed, yet the write succeeds: it reports that the bytes were sent, not
  // that the device agreed. The two values share one 32-bit field, 1000 as 03 E8 and 35000 as 88
  // B8.
  EXPECT_TRUE(parser_.set_cmd_value(CMD_ANGLE_RANGE, 1000, 35000));
  EXPECT_EQ(written_commands(),
            (std::vector<std::string>{"EB 90 A0 A0 00 00 00 01", "EB 90 A0 A7 03 E8 88 B8"}));
}

TEST_F(CmdProtocolTest, TypedWritesWidenTheirValues) {
  EXPECT_TRUE(parser_.set_cmd_value(CMD_ENABLE_DATA, true));
  EXPECT_TRUE(parser_.set_cmd_value(CMD_ENABLE_DATA, false));
  EXPECT_TRUE(parser_.set_cmd_value(CMD_MOTOR_SPEED, std::uint8_t{15}));
  EXPECT_TRUE(parser_.set_cmd_value(CMD_TCP_PORT, std::uint16_t{2368}));
  EXPECT_TRUE(parser_.set_cmd_value(CMD_CAL_HOR_ANGLE, std::uint32_t{35999}));
  const auto cmds = written_commands();
  // Five writes, each preceded by its own unlock, make ten commands: unlocks at even places,
  // values at odd ones. The check stops the test before the fixed indexes below could run past the
  // end.
  ASSERT_EQ(cmds.size(), 10u);
  EXPECT_EQ(cmds[1], "EB 90 A0 A6 00 00 00 01");
  EXPECT_EQ(cmds[3], "EB 90 A0 A6 00 00 00 00");
  EXPECT_EQ(cmds[5], "EB 90 A0 A9 00 00 00 0F");
  EXPECT_EQ(cmds[7], "EB 90 A0 E2 00 00 09 40");
  EXPECT_EQ(cmds[9], "EB 90 A0 B4 00 00 8C 9F");
  for (std::size_t i = 0; i < cmds.size(); i += 2) EXPECT_EQ(cmds[i], "EB 90 A0 A0 00 00 00 01");
}

TEST_F(CmdProtocolTest, AddressWritesSendTheBytesInTextOrder) {
  EXPECT_TRUE(parser_.set_cmd_ip_address(CMD_DEVICE_IP, "  10.0.0.7  "));
  EXPECT_EQ(written_commands(),
            (std::vector<std::string>{"EB 90 A0 A0 00 00 00 01", "EB 90 A0 E1 0A 00 00 07"}));
  // Forgets the good write, so that the empty list at the end speaks for the refused texts alone.
  conn_->clear_writes();
  for (const char* bad : {"10.0.0.256", "10.0.0", "1.2.3.4.5", "a.b.c.d", "", "1.2.3.-4", "1.2.3.4x"}) {
    EXPECT_FALSE(parser_.set_cmd_ip_address(CMD_DEVICE_IP, bad)) << bad;
  }
  // The text is checked before anything goes out, so a bad address does not even send the unlock.
  EXPECT_TRUE(conn_->writes().empty());
}

TEST(AddressTextTest, Ip2BytesAcceptsDottedTextOnly) {
  struct Case {
    const char* text;
    bool ok;
    std::uint8_t b[4];
  };
  // Parts are read as decimal, so "010" is 10 and not octal 8. A part above 255 is refused, as is
  // any count of parts other than four.
  const Case cases[] = {
      {"192.168.1.100", true, {192, 168, 1, 100}},
      {" 10.0.0.7 ", true, {10, 0, 0, 7}},
      {"\t10.0.0.7\t", true, {10, 0, 0, 7}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"1..2.3", true, {1, 0, 2, 3}},  // an empty part is 0
      {"010.001.0.7", true, {10, 1, 0, 7}},
      {"10.0.0.256", false, {}},
      {"10.0.0", false, {}},
      {"1.2.3.4.5", false, {}},
      {"a.b.c.d", false, {}},
      {"", false, {}},
      {"1.2.3.4 5", false, {}},
      {"\t 1.2.3.4", false, {}},  // tabs go after spaces: the space stays
      {"99999999999.1.1.1", false, {}},
  };
  for (const Case& c : cases) {
    // Filled with 9 so that a refused text can be shown to leave all four bytes as they were.
    std::uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(Pavo2CmdProtocol::ip2Bytes(c.text, out), c.ok) << c.text;
    if (c.ok) {
      // Copied into vectors of int to compare the contents of the arrays and to print numbers
      // rather than characters on a mismatch.
      EXPECT_EQ(std::vector<int>(out, out + 4), std::vector<int>(c.b, c.b + 4)) << c.text;
    } else {
      EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{9, 9, 9, 9})) << c.text;
    }
  }
  std::uint32_t v = 0;
  // The first part lands in the highest byte: 10 gives 0x0A000000 and the final 7 makes it
  // 0x0A000007.
  EXPECT_TRUE(Pavo2CmdProtocol::ip2Uint32("10.0.0.7", v));
  EXPECT_EQ(v, 0x0A000007u);
}

TEST(AddressTextTest, TrimSpaceAndBytes2Ip) {
  struct Case {
    std::string in, out;
  };
  // Spaces are stripped first, then tabs, once each. " \ta\t " loses its spaces, then its tabs,
  // and becomes "a"; in "\t a \t" the tabs shield the spaces, so " a " remains.
  for (const Case& c : {Case{"", ""}, Case{"  a b  ", "a b"}, Case{"\t a \t", " a "}, Case{" \ta\t ", "a"},
                        Case{"   ", ""}, Case{"\t\t", ""}}) {
    std::string s = c.in;
    EXPECT_EQ(Pavo2CmdProtocol::trimSpace(s), c.out) << "[" << c.in << "]";
  }
  std::string text = "unchanged";
  // A null source is reported as a failure and leaves the text unchanged.
  EXPECT_FALSE(Pavo2CmdProtocol::bytes2Ip(text, nullptr));
  EXPECT_EQ(text, "unchanged");
  const std::uint8_t b[4] = {127, 0, 0, 1};
  EXPECT_TRUE(Pavo2CmdProtocol::bytes2Ip(text, b));
  EXPECT_EQ(text, "127.0.0.1");
}

TEST_F(CmdProtocolTest, ALateReplyIsTakenByTheNextRead) {
  std::string sn;
  EXPECT_FALSE(parser_.get_cmd_value(CMD_SN, sn, 30));  // no reply in time
  // Nobody is waiting now. The reply is stored under its code, and the next read of that code
  // takes it.
  conn_->inject(frame(read_reply(0xA5, bytes({0x00, 0x12, 0xAB, 0x0C}))));
  EXPECT_TRUE(parser_.get_cmd_value(CMD_SN, sn, 30));
  EXPECT_EQ(sn, "0012AB0C");
  EXPECT_FALSE(parser_.get_cmd_value(CMD_SN, sn, 1));  // it was consumed
}

// There is one place per code, not a queue: the second reply overwrites the first, and one read
// empties it.
TEST_F(CmdProtocolTest, OfTwoUnreadRepliesForOneCodeTheSecondRemains) {
  conn_->inject(frame(read_reply(0xA5, bytes({1, 1, 1, 1}))));
  conn_->inject(frame(read_reply(0xA5, bytes({2, 2, 2, 2}))));
  std::string sn;
  EXPECT_TRUE(parser_.get_cmd_value(CMD_SN, sn, 30));
  EXPECT_EQ(sn, "02020202");
  EXPECT_FALSE(parser_.get_cmd_value(CMD_SN, sn, 1));
}

TEST_F(CmdProtocolTest, RepliesToWritesAreStoredUnderTheirCode) {
  // Filed by the fourth byte, A6, whatever the third one says, so a write reply can answer a read.
  conn_->inject(frame(bytes({0xEB, 0x90, 0xA0, 0xA6, 0, 0, 0, 1})));  // a write reply
  bool on = false;
  EXPECT_TRUE(parser_.get_cmd_value(CMD_ENABLE_DATA, on, 30));  // satisfies the next read of that code
  EXPECT_TRUE(on);
}

TEST_F(CmdProtocolTest, AReplyLongerThanTheTableHoldsIsDropped) {
  // 196 value bytes and the 4-byte header make 200, over the limit, so nothing is stored and raw
  // stays empty. With 124 the payload is exactly 128 and is kept.
  conn_->inject(frame(read_reply(0xA5, std::string(196, '\x11'))));  // 200 bytes
  std::string raw;
  EXPECT_FALSE(parser_.recvCMD(CMD_SN, raw, 30));
  EXPECT_TRUE(raw.empty());
  conn_->inject(frame(read_reply(0xA5, std::string(124, '\x11'))));  // 128 bytes still fit
  EXPECT_FALSE(parser_.recvCMD(CMD_SN, raw, 30));                    // stored, but the length is wrong
  EXPECT_EQ(raw.size(), 128u);
}

TEST_F(CmdProtocolTest, AFailedWriteFailsTheReadWithoutWaiting) {
  conn_->write_ok = false;
  std::string sn = "old";
  const auto start = std::chrono::steady_clock::now();
  // A limit of 0 means waiting without end. No reply will ever come here, so the read must return
  // as soon as its write has failed, or the test would hang.
  EXPECT_FALSE(parser_.get_cmd_value(CMD_SN, sn, 0));  // no limit, but nothing was sent
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(sn, "old");
  EXPECT_FALSE(parser_.set_cmd_value(CMD_ENABLE_DATA, true));
  // The fake records a write even when it reports failure. The failed unlock ends the set call
  // before its own command is sent.
  EXPECT_EQ(conn_->writes().size(), 2u);  // the read request and the unlock; the write itself never goes
}

TEST_F(CmdProtocolTest, AReadWithoutLimitGetsAReplyThatComesLater) {
  std::atomic<bool> ok{false};
  std::string sn;
  std::thread reader([&] { ok = parser_.get_cmd_value(CMD_SN, sn, 0); });
  while (conn_->writes().empty()) std::this_thread::yield();
  // Injected only after the request was written, so the reply belongs to this read. It may come
  // before the reader starts to wait, which is fine because replies are stored.
  conn_->inject(frame(read_reply(0xA5, bytes({0, 0, 0, 5}))));
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(sn, "00000005");
}

TEST_F(CmdProtocolTest, AReadWithoutLimitEndsWhenTheLinkGoesDown) {
  std::atomic<bool> done{false};
  // Starts as true, so the final false has to come from the read.
  std::atomic<bool> ok{true};
  std::thread reader([&] {
    std::string sn;
    ok = parser_.get_cmd_value(CMD_SN, sn, 0);
    done = true;
  });
  while (conn_->writes().empty()) std::this_thread::yield();
  // Replies of other codes do not end the wait.
  conn_->inject(frame(read_reply(0xA4, bytes({0, 0, 0, 1}))));
  // The reply had code A4 while the reader wants A5, so it must still be waiting.
  EXPECT_FALSE(done);
  // No reply accompanies the change, so the waiting reader has to notice the lost link by itself.
  conn_->connected = false;
  reader.join();
  EXPECT_FALSE(ok);
}

TEST_F(CmdProtocolTest, ReadersOfDifferentCodesAtOnceEachGetTheirReply) {
  std::atomic<int> ok{0};
  std::string sn, pn;
  std::thread a([&] { ok += parser_.get_cmd_value(CMD_SN, sn, 5000) ? 1 : 0; });
  // Both requests must be out before any reply is injected. Each reader then has to pick its own
  // code and leave the other's reply in place.
  std::thread b([&] { ok += parser_.get_cmd_value(CMD_PN, pn, 5000) ? 1 : 0; });
  while (conn_->writes().size() < 2) std::this_thread::yield();
  conn_->inject(frame(read_reply(0xA4, bytes({0xAA, 0, 0, 0}))));
  conn_->inject(frame(read_reply(0xA5, bytes({0xBB, 0, 0, 0}))));
  a.join();
  b.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(sn, "BB000000");
  EXPECT_EQ(pn, "AA000000");
}

TEST_F(CmdProtocolTest, AnIndexOutsideTheTableSendsNothing) {
  std::uint32_t v = 0;
  // CMD_INDEX_LEN is the first index past the table. The write below is refused just as early, so
  // not even an unlock is sent.
  EXPECT_FALSE(parser_.get_cmd_value(static_cast<PAVO2_CMD_INDEX>(CMD_INDEX_LEN), v, 1));
  EXPECT_FALSE(parser_.set_cmd_value(static_cast<PAVO2_CMD_INDEX>(100), std::uint32_t{1}));
  EXPECT_TRUE(conn_->writes().empty());
}

}  // namespace
