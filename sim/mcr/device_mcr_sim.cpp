// The magnetic stripe reader's tools: the track encoder against bits worked
// out by hand, the swipe record, and the serial reader's answers on a pty
// placed in the sandbox.
#include "mcr_sim.h"
#include "harness.h"
#include "sim_line.h"

namespace {

using sim_test::ask;
using sim_test::Bytes;

TEST(McrSim, EncodesTrackTwoCharactersWithOddParityAndLrc) {
  // 5-bit characters, bit 0 first, odd parity last: ';' 1 2 3 4 '?' and the
  // LRC (XOR of the data bits 0B^01^02^03^04^0F = 0, parity 1).
  const Bytes want = {1, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0,
                      0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(mcr_sim::track_bits(2, "1234"), want);
  mcr_sim::Encoding wrong;
  wrong.wrong_lrc = true;
  const Bytes bad = mcr_sim::track_bits(2, "1234", wrong);
  ASSERT_EQ(bad.size(), want.size());
  EXPECT_NE(Bytes(bad.end() - 5, bad.end()), Bytes(want.end() - 5, want.end()));
  int ones = 0;
  for (size_t i = bad.size() - 5; i < bad.size(); ++i) ones += bad[i];
  EXPECT_EQ(ones % 2, 1) << "a wrong LRC still has odd parity";
  EXPECT_EQ(mcr_sim::pack({1, 0, 0, 0, 0, 0, 0, 0, 1, 1}), (Bytes{0x01, 0x03}));
}

TEST(McrSim, RecordFramesBlocksWithClosingCheck) {
  const Bytes rec = mcr_sim::record({{mcr_sim::kTag2, 0x06, {'1', '2'}}});
  // 02, code 03, then per block tag, length, status, data; 03, XOR of all before it
  EXPECT_EQ(rec, (Bytes{0x02, 0x03, 0x3F, 0x02, 0x06, '1', '2', 0x03,
                        static_cast<uint8_t>(0x02 ^ 0x03 ^ 0x3F ^ 0x06 ^ 0x02 ^ '1' ^ '2' ^ 0x03)}));
}

TEST(McrSim, SerialReaderAnswersSetupAndModeFrames) {
  TH_REQUIRE_SANDBOX();
  mcr_sim::Config c;
  c.answer_setup2 = false;
  c.path = "/dev/ttyMCRSIM";
  mcr_sim::SerialReader reader(c);
  const int fd = sim_test::open_line("/dev/ttyMCRSIM", B9600);
  ASSERT_GE(fd, 0);
  const Bytes setup = {0x02, 0x13, 0x31, 0x00, 0x03, 0x21};
  const Bytes mode = {0x02, 0x16, 0x31, 0x01, 0x01, 0x03, 0x24};
  EXPECT_EQ(ask(fd, setup, 5), (Bytes{0x02, 0x13, 0x06, 0x03, 0x14}));
  EXPECT_EQ(ask(fd, setup, 5, 300), Bytes{});  // the second setup is not answered
  // 02 16 06, 7 data bytes, 03 and the XOR of every byte before it
  EXPECT_EQ(ask(fd, mode, 13),
            (Bytes{0x02, 0x16, 0x06, 0x07, 0x31, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x26}));
  EXPECT_EQ(mcr_sim::mode_reply_13(0).back(), 0x27);
  EXPECT_EQ(reader.received(), (std::vector<Bytes>{setup, setup, mode}));
  const Bytes rec = mcr_sim::text_swipe("A", "1", "");
  reader.swipe(rec);
  EXPECT_EQ(th::read_exact(fd, rec.size(), 2000), rec);
  close(fd);
}

TEST(McrSim, ReaderSwipeSendsRawTracksAndBlankOnes) {
  const Bytes rec = mcr_sim::reader_swipe("A", "", "1");
  // 02 03, then per track tag, length, status and data; 03 and the check
  ASSERT_GE(rec.size(), 4u);
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 2), (Bytes{0x02, 0x03}));
  size_t at = 2;
  const uint8_t tags[3] = {0x25, 0x3F, 0x5E};
  const uint8_t status[3] = {0x06, 0x15, 0x06};
  const size_t lengths[3] = {mcr_sim::encode_track(1, "A").size(), 0, mcr_sim::encode_track(3, "1").size()};
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t + 1);
    ASSERT_LE(at + 3, rec.size());
    EXPECT_EQ(rec[at], tags[t]);
    EXPECT_EQ(rec[at + 1], lengths[t]);
    EXPECT_EQ(rec[at + 2], status[t]);
    at += 3 + rec[at + 1];
  }
  EXPECT_EQ(at + 2, rec.size());
  EXPECT_EQ(Bytes(rec.begin() + 5, rec.begin() + 5 + static_cast<long>(lengths[0])), mcr_sim::encode_track(1, "A"));
}

TEST(McrSim, TellsWhichTextsATrackCannotHold) {
  struct Row {
    int track;
    std::string text;
    std::string fault;
  };
  const Row rows[] = {
      {1, "B4000^TEST CARD/A^2912", ""},
      {1, " _", ""},
      {1, "100%", "track 1 cannot hold '%'"},
      {1, "a", "track 1 cannot hold 'a'"},
      {1, "END?", "track 1 cannot hold '?'"},
      {1, std::string(76, 'A'), ""},
      {1, std::string(77, 'A'), "track 1 holds at most 76 characters"},
      {2, "0123456789:<=>", ""},
      {2, "12;3", "track 2 cannot hold ';'"},
      {2, "12A", "track 2 cannot hold 'A'"},
      {2, std::string(38, '1'), "track 2 holds at most 37 characters"},
      {3, std::string(104, '9'), ""},
      {3, std::string(105, '9'), "track 3 holds at most 104 characters"},
      {4, "1", "no track 4"},
  };
  for (const Row &r : rows) EXPECT_EQ(mcr_sim::track_text_fault(r.track, r.text), r.fault) << r.track << " " << r.text;
}

}  // namespace
