// The contact card reader simulator on an unplaced pty: model query, open,
// detect and exchange answers, a misbehaving reply and a card program's
// answers, as fixed frames.
#include "sam_sim.h"
#include "harness.h"
#include "sim_line.h"

// The card reader's ports (one at a time: see sam_sim.h).
static sam_sim::Ports sam_ports;

namespace {

using sim_test::ask;
using sim_test::Bytes;

// Gives each test a freshly started simulator and a raw descriptor to it. The ports object is
// shared by the tests, so TearDown has to stop it before the next one starts.
class SamSim : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = sam_ports.start_unplaced();
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // Frames are binary: in the default line mode the terminal would hold bytes back for a
    // newline, echo them and act on control characters.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so fd may still be -1.
    if (fd >= 0) close(fd);
    sam_ports.stop();
  }
  int fd = -1;
};

// The rows share one simulator and depend on their order: the card has a single queued response,
// which the first exchange uses up, so the same command sent again gets 90 00. The last byte of a
// frame is the XOR of those before it: for the open of slot 0, 1D^01^00^00^02^3B^00 = 25.
TEST_F(SamSim, AnswersEachCommandWithItsFrame) {
  sam_sim::Card card;
  card.present = true;
  card.atr = {0x3B, 0x00};
  card.responses = {{0x6A, 0x82, 0x01}};
  sam_ports.set_card(0, card);
  struct Row {
    const char *what;
    Bytes command;
    Bytes reply;
  };
  const Row rows[] = {
      {"model query A", {0x1F, 0x52, 0x00, 0x00, 0x00, 0x4D},
       {0x1D, 0x52, 0x00, 0x00, 0x09, 'F', 'H', '1', '9', 'C', 'R', '-', 'S', '2', 0x1D}},
      {"open slot 0", {0x1D, 0x01, 0x00, 0x00, 0x00, 0x1C},
       {0x1D, 0x01, 0x00, 0x00, 0x02, 0x3B, 0x00, 0x25}},
      {"open slot 1, no card", {0x1D, 0x01, 0x01, 0x00, 0x00, 0x1D},
       {0x1D, 0x01, 0x01, 0x00, 0x01, 0xE1, 0xFD}},
      {"detect slot 2", {0x1D, 0x03, 0x02, 0x00, 0x00, 0x1C},
       {0x1D, 0x03, 0x02, 0x00, 0x01, 0xE4, 0xF9}},
      {"exchange, queued response", {0x1D, 0x04, 0x00, 0x00, 0x01, 0x00, 0x18},
       {0x1D, 0x04, 0x00, 0x00, 0x03, 0x6A, 0x82, 0x01, 0xF3}},
      {"exchange, fallback", {0x1D, 0x04, 0x00, 0x00, 0x01, 0x00, 0x18},
       {0x1D, 0x04, 0x00, 0x00, 0x02, 0x90, 0x00, 0x8B}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ask(fd, r.command, r.reply.size()), r.reply);
  }
  // One received frame per row; waiting first keeps the log from being read before the last
  // command is in it.
  EXPECT_TRUE(sam_ports.wait_received(6, 2000));
  const auto got = sam_ports.received();
  // Has to be an ASSERT, as got[1] is read next.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].frame, rows[1].command);
}

// Each fault is set just before one query and must be spent by that reply; the plain query at the
// end shows that nothing lingers.
TEST_F(SamSim, FaultsApplyToTheNextReplyOnly) {
  const Bytes query = {0x1F, 0x52, 0x00, 0x00, 0x00, 0x4D};
  const Bytes model = {0x1D, 0x52, 0x00, 0x00, 0x09, 'F', 'H', '1', '9', 'C', 'R', '-', 'S', '2', 0x1D};
  sam_ports.set_fault(sam_sim::Fault::kWrongCheck);
  Bytes off = model;
  // The true check is 1D, and the faulty reply carries it with the lowest bit turned.
  off.back() = 0x1C;
  EXPECT_EQ(ask(fd, query, model.size()), off);
  sam_ports.set_fault(sam_sim::Fault::kOneByte);
  EXPECT_EQ(ask(fd, query, 1), Bytes{0x1D});
  // Makes sure the other 14 bytes of the reply don't trickle in later, where the next query would
  // read them as its own answer.
  EXPECT_EQ(th::read_until_quiet(fd, 100, 500), Bytes{});
  sam_ports.set_fault(sam_sim::Fault::kNoReply);
  EXPECT_EQ(ask(fd, query, 1, 300), Bytes{});
  sam_ports.set_raw_reply({0xAA, 0xBB});
  EXPECT_EQ(ask(fd, query, 2), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(ask(fd, query, model.size()), model);
}

TEST_F(SamSim, PiecesMakeTheNextReplyAndUnaskedBytesComeAtOnce) {
  const Bytes query = {0x1F, 0x52, 0x00, 0x00, 0x00, 0x4D};
  const Bytes model = {0x1D, 0x52, 0x00, 0x00, 0x09, 'F', 'H', '1', '9', 'C', 'R', '-', 'S', '2', 0x1D};
  // The three pieces hold 1 + 2 + 1 bytes, so the query waits for 4 and must find them joined in
  // order.
  sam_ports.set_raw_pieces({{0xAA}, {0xBB, 0xCC}, {0xDD}}, 5);
  EXPECT_EQ(ask(fd, query, 4), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(ask(fd, query, model.size()), model);
  // Nothing was asked here: the bytes have to arrive without a command.
  ASSERT_TRUE(sam_ports.send_unasked(0, {0x01, 0x02}));
  EXPECT_EQ(th::read_exact(fd, 2, 2000), (Bytes{0x01, 0x02}));
  EXPECT_FALSE(sam_ports.send_unasked(1, {0x01})) << "a port that is not there";
  EXPECT_FALSE(sam_ports.send_unasked(-1, {0x01}));
}

TEST_F(SamSim, InsertedCardAnswersItsQueueAndLogsItsApdus) {
  // exchange of APDU 00 B0 on reader slot 0, and the replies worked out by hand
  const Bytes exchange = {0x1D, 0x04, 0x00, 0x00, 0x02, 0x00, 0xB0, 0xAB};
  const Bytes queued = {0x1D, 0x04, 0x00, 0x00, 0x02, 0x6A, 0x82, 0xF3};
  const Bytes fallback = {0x1D, 0x04, 0x00, 0x00, 0x02, 0x90, 0x00, 0x8B};
  const Bytes no_card = {0x1D, 0x04, 0x00, 0x00, 0x01, 0xE1, 0xF9};
  EXPECT_FALSE(sam_ports.queue_responses(0, {{0x6A, 0x82}})) << "queued for no card";
  sam_ports.insert_card(0, {0x3B, 0x00});
  EXPECT_TRUE(sam_ports.queue_responses(0, {{0x6A, 0x82}}));
  EXPECT_EQ(ask(fd, exchange, queued.size()), queued);
  EXPECT_EQ(ask(fd, exchange, fallback.size()), fallback);
  // The log holds bare APDUs without the frame around them, and counts the one answered by the
  // fallback too. Taking it empties it.
  EXPECT_EQ(sam_ports.take_apdus(0), (std::vector<Bytes>{{0x00, 0xB0}, {0x00, 0xB0}}));
  EXPECT_EQ(sam_ports.take_apdus(0), std::vector<Bytes>{}) << "taken once";
  EXPECT_EQ(sam_ports.take_apdus(1), std::vector<Bytes>{}) << "the other slot's log";
  sam_ports.remove_card(0);
  EXPECT_EQ(ask(fd, exchange, no_card.size()), no_card);
  EXPECT_EQ(sam_ports.take_apdus(0), std::vector<Bytes>{}) << "no card received it";
  // a card put in again is a new one: nothing queued from before
  sam_ports.insert_card(0, {0x3B, 0x00});
  // This response is left unused on purpose: the card is removed with it still queued, and the new
  // card must answer with the fallback 90 00.
  EXPECT_TRUE(sam_ports.queue_responses(0, {{0x6A, 0x82}}));
  sam_ports.remove_card(0);
  sam_ports.insert_card(0, {0x3B, 0x00});
  EXPECT_EQ(ask(fd, exchange, fallback.size()), fallback);
}

}  // namespace

namespace {

// A program starts and answers in milliseconds; a loaded machine gets this long.
constexpr int kProgramMs = 10000;

// A card program on reader slot 0: its answers framed, "mute" and a failing
// program answered with the mute status, the card taken out with its program.
TEST_F(SamSim, ProgramCardAnswersByTheCommandAndTurnsMuteWhenItFails) {
  sam_sim::CardProgram program;
  std::string why;
  // The script matches upper-case hex, as to_hex writes it, and answers in lower case, so both
  // directions of the hex handling are covered. "what" has an even length of 4 but no hex digits,
  // which makes it garbage.
  ASSERT_TRUE(sam_sim::card_program_start(
      {"/bin/sh", "-c", "while read a; do case $a in 00B0) echo 6a82 ;; 00B1) echo mute ;; *) echo what ;; esac; done"},
      "/", &program, &why))
      << why;
  sam_ports.insert_program_card(0, {0x3B, 0x00}, program);
  struct Row {
    const char *what;
    Bytes apdu, reply;
  };
  const Bytes response = {0x1D, 0x04, 0x00, 0x00, 0x02, 0x6A, 0x82, 0xF3};
  const Bytes mute = {0x1D, 0x04, 0x00, 0x00, 0x01, 0xE2, 0xFA};
  // Order matters: "mute" must leave the card able to answer 00B0 again, while garbage silences it
  // for good, so the garbage row comes after every row that expects a response.
  const Row rows[] = {
      {"a response", {0x00, 0xB0}, response},
      {"mute", {0x00, 0xB1}, mute},
      {"a mute answer is for that command only", {0x00, 0xB0}, response},
      {"garbage", {0x00, 0xB2}, mute},
      {"mute for good after garbage", {0x00, 0xB0}, mute},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ask(fd, sam_sim::frame(0x04, 0x00, r.apdu), r.reply.size(), kProgramMs), r.reply);
  }
  // The reply's data byte tells whether a card is in: 01 gives the check 1E, 00 gives 1F.
  const Bytes detect = {0x1D, 0x03, 0x00, 0x00, 0x00, 0x1E};
  EXPECT_EQ(ask(fd, detect, 7, kProgramMs), (Bytes{0x1D, 0x03, 0x00, 0x00, 0x01, 0x01, 0x1E})) << "the mute card stays in";
  sam_ports.remove_card(0);
  EXPECT_EQ(ask(fd, detect, 7, kProgramMs), (Bytes{0x1D, 0x03, 0x00, 0x00, 0x01, 0x00, 0x1F})) << "out";
}

TEST_F(SamSim, ProgramCardThatEndsIsTakenOut) {
  sam_sim::CardProgram program;
  std::string why;
  // The program reads one command and exits without answering, so the ask finds the end of the
  // stream where it expects a line.
  ASSERT_TRUE(sam_sim::card_program_start({"/bin/sh", "-c", "read a; exit 0"}, "/", &program, &why)) << why;
  sam_ports.insert_program_card(0, {0x3B, 0x00}, program);
  const Bytes mute = {0x1D, 0x04, 0x00, 0x00, 0x01, 0xE2, 0xFA};
  EXPECT_EQ(ask(fd, sam_sim::frame(0x04, 0x00, {0x00, 0xB0}), mute.size(), kProgramMs), mute) << "ended while asked";
  const Bytes no_card = {0x1D, 0x04, 0x00, 0x00, 0x01, 0xE1, 0xF9};
  // The same command again: the first reply had status E2, and with the card now out it is E1.
  EXPECT_EQ(ask(fd, sam_sim::frame(0x04, 0x00, {0x00, 0xB0}), no_card.size(), kProgramMs), no_card) << "then out";
}

}  // namespace
