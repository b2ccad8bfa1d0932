// The card reader's recorded conversations: the library's trace read from
// each log format with other lines between, broken traces refused with their
// reason, the search's probes of other ports left out, and where a replay
// stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sam_sim::Recorded;

// A line of the library's log in a format: "host", "threadtime", "brief", "time", "tag".
std::string line(const std::string &format, const std::string &text, char prio = 'I') {
  const std::string p(1, prio);
  if (format == "host") return "tessaron_jni " + p + " 01-04 05:54:06  3565  3566 " + text + "\n";
  if (format == "threadtime") return "01-04 05:54:06.123  3565  3566 " + p + " tessaron_jni: " + text + "\n";
  if (format == "brief") return p + "/tessaron_jni( 3565): " + text + "\n";
  if (format == "time") return "01-04 05:54:06.123 " + p + "/tessaron_jni( 3565): " + text + "\n";
  return p + "/tessaron_jni: " + text + "\n";  // tag
}

std::string spaced(const Bytes &bytes, size_t from, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = from; i < from + count && i < bytes.size(); ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
    s += ' ';
  }
  return s;
}

// A frame as the library traces it: its header, then lines of up to 341 bytes.
std::string traced(const std::string &format, const char *label, const Bytes &bytes) {
  std::string s = line(format, std::string(label) + "[" + std::to_string(bytes.size()) + "]");
  for (size_t at = 0; at < bytes.size(); at += 341) s += line(format, spaced(bytes, at, 341));
  return s;
}

const Bytes kQueryA = {0x1F, 0x52, 0x00, 0x00, 0x00, 0x4D};
const Bytes kQueryB = {0x1D, 0x72, 0x00, 0x00, 0x00, 0x6F};
const Bytes kReaderModel = {0x1D, 0x52, 0x00, 0x00, 0x09, 'F', 'H', '1', '9', 'C', 'R', '-', 'S', '2', 0x1D};
const Bytes kOtherModel = {0x1D, 0x52, 0x00, 0x00, 0x09, 'P', 'X', '8', '0', '-', 'R', 'C', 'P', 'T', 0x7E};
const Bytes kDetect = {0x1D, 0x03, 0x01, 0x00, 0x00, 0x1F};
const Bytes kDetected = {0x1D, 0x03, 0x01, 0x00, 0x01, 0x01, 0x1F};

// An exchange frame of 400 bytes: two hex lines (341 and 59 bytes).
Bytes long_frame() {
  Bytes f(400);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
  return f;
}

TEST(SamTrace, ReadsEachLogFormatWithOtherLinesBetween) {
  const std::vector<Recorded> want = {
      {kQueryA, true, kReaderModel}, {kDetect, true, kDetected}, {long_frame(), false, {}}, {kDetect, false, {}}};
  for (const char *format : {"host", "threadtime", "brief", "time", "tag"}) {
    SCOPED_TRACE(format);
    const std::string f = format;
    std::string log = "--------- beginning of main\n";
    log += line(f, "sdk v1.4.1") + line(f, "debug:on");
    log += traced(f, "cmd", kQueryA);
    // another tag's lines that look like the trace
    log += "01-04 05:54:06.123  1000  1001 I OtherTag: cmd[2]\n";
    log += "I/OtherTag( 1000): AA BB\n";
    log += traced(f, "ack", kReaderModel) + line(f, "model:FH19CR-S2") + "\n";
    log += traced(f, "cmd", kDetect);
    // the library's other lines between a header and its bytes
    log += line(f, "ack[7]");
    log += line(f, "read timeout", 'E');
    log += line(f, spaced(kDetected, 0, 7));
    // a model the search could not read as text: its bytes are not a frame
    log += traced(f, "model:", {0x01, 0x02, 0x03});
    std::string long_one = traced(f, "cmd", long_frame());
    log += long_one;
    // a command the reader did not answer, CR LF ends and no last newline
    std::string last = traced(f, "cmd", kDetect);
    for (size_t at = last.find('\n'); at != std::string::npos; at = last.find('\n', at + 2)) last.insert(at, "\r");
    log += last.substr(0, last.size() - 1);
    std::vector<Recorded> got;
    std::string why;
    ASSERT_TRUE(sam_sim::parse_trace(log, &got, &why)) << why;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].cmd, want[i].cmd);
      EXPECT_EQ(got[i].answered, want[i].answered);
      EXPECT_EQ(got[i].ack, want[i].ack);
    }
  }
}

TEST(SamTrace, RefusesABrokenTraceWithItsReason) {
  const std::string f = "brief";
  struct Row {
    const char *what;
    std::string log;
    const char *why;
  };
  const Row rows[] = {
      {"bytes missing before the next header", line(f, "cmd[6]") + line(f, "1F 52 00") + traced(f, "cmd", kDetect),
       "line 1: cmd[6] is followed by 3 bytes only"},
      {"bytes missing at the end", traced(f, "cmd", kDetect) + line(f, "ack[7]") + line(f, "1D 03"),
       "line 3: ack[7] is followed by 2 bytes only"},
      {"more bytes than the header says", line(f, "cmd[2]") + line(f, "1F 52 00"),
       "line 1: cmd[2] is followed by 3 bytes"},
      {"an ack first", traced(f, "ack", kDetected), "line 1: an ack with no command before it"},
      {"two acks", traced(f, "cmd", kDetect) + traced(f, "ack", kDetected) + traced(f, "ack", kDetected),
       "line 5: an ack with no command before it"},
      {"no frames", "I/OtherTag( 1): cmd[6]\n" + line(f, "debug:on"),
       "no card reader frames (cmd[N] and ack[N] of the library's trace)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Recorded> got;
    std::string why;
    EXPECT_FALSE(sam_sim::parse_trace(row.log, &got, &why));
    EXPECT_EQ(why, row.why);
  }
}

TEST(SamTrace, TheReadersConversationLeavesOutTheSearchsOtherPorts) {
  const Recorded a = {kQueryA, false, {}}, b = {kQueryB, false, {}};
  const Recorded other = {kQueryA, true, kOtherModel}, reader = {kQueryA, true, kReaderModel};
  const Recorded reader_b = {kQueryB, true, kReaderModel}, detect = {kDetect, true, kDetected};
  struct Row {
    const char *what;
    std::vector<Recorded> frames, want;
  };
  const Row rows[] = {
      {"reader on the first port", {reader, detect}, {reader, detect}},
      {"silent ports and another model first", {a, b, a, b, other, reader, detect}, {reader, detect}},
      {"the reader answers query B only: its query A stays", {a, b, a, reader_b, detect}, {a, reader_b, detect}},
      {"no reader found: the search stays whole", {a, b, other, detect}, {a, b, other, detect}},
      {"each search", {a, b, reader, detect, a, b, reader, detect}, {reader, detect, reader, detect}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<Recorded> got = sam_sim::reader_conversation(row.frames);
    ASSERT_EQ(got.size(), row.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].cmd, row.want[i].cmd) << i;
      EXPECT_EQ(got[i].ack, row.want[i].ack) << i;
    }
  }
}

TEST(SamReplay, AnswersWhileFramesMatchAndReportsTheFirstThatDiffers) {
  sam_sim::ReplayState replay;
  replay.frames = {{kQueryA, true, kReaderModel}, {kDetect, false, {}}, {kDetect, true, kDetected}};
  Bytes reply;
  EXPECT_EQ(sam_sim::replay_report(replay), "frames 0 of 3");
  EXPECT_TRUE(sam_sim::replay_take(&replay, kQueryA, &reply));
  EXPECT_EQ(reply, kReaderModel);
  reply.clear();
  EXPECT_FALSE(sam_sim::replay_take(&replay, kDetect, &reply)) << "recorded without an ack";
  EXPECT_EQ(reply, Bytes{});
  EXPECT_EQ(sam_sim::replay_report(replay), "frames 2 of 3");
  EXPECT_FALSE(sam_sim::replay_take(&replay, kQueryB, &reply)) << "differs";
  EXPECT_EQ(sam_sim::replay_report(replay), "differs at frame 3: want 1D030100001F got 1D720000006F");
  EXPECT_FALSE(sam_sim::replay_take(&replay, kDetect, &reply)) << "nothing answered after a difference";
  EXPECT_EQ(sam_sim::replay_report(replay), "differs at frame 3: want 1D030100001F got 1D720000006F");

  sam_sim::ReplayState done;
  done.frames = {{kDetect, true, kDetected}};
  EXPECT_TRUE(sam_sim::replay_take(&done, kDetect, &reply));
  EXPECT_EQ(sam_sim::replay_report(done), "frames 1 of 1");
  EXPECT_FALSE(sam_sim::replay_take(&done, kDetect, &reply)) << "past the recording";
  EXPECT_EQ(sam_sim::replay_report(done), "differs at frame 2: want none got 1D030100001F");
}

}  // namespace
