// Where a swipe record and a reader reply end, through the shipped library on
// a scripted reader: a record or reply that is whole by its own frame rule
// ends after the guard, anything else at the line's silence (or a full
// buffer) with the result it always had, however the reader's UART hands it
// over: whole, cut in pieces, or a byte at a time. And a DeInit that comes
// while a record arrives lets the query judge what came.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hooks.h"
#include "mcr_faults.h"
#include "mcr_natives.h"
#include "mcr_sim.h"
#include "peer_sim.h"
#include "waits.h"

namespace {

using peer_sim::Bytes;
using mcr_sim::kAck;
using mcr_sim::kBlank;
using mcr_sim::kTag1;
using mcr_sim::kTag2;
using mcr_sim::kTag3;
using mcr_sim::record;

constexpr char kLine[] = "/dev/ttyMCR0";

// ---- how the reader's UART hands its bytes over ---------------------------------
enum class Cut { kWhole, kPieces, kTrickled };
constexpr Cut kCuts[] = {Cut::kWhole, Cut::kPieces, Cut::kTrickled};
const char *cut_name(Cut c) {
  return c == Cut::kWhole ? "whole" : c == Cut::kPieces ? "in pieces" : "trickled";
}
// Trickled: the last kTrickledTail bytes one at a time, those before them in
// one piece (a long record a byte at a time all through would meet its cap on
// a loaded machine; the tail holds every place where a record may end).
constexpr size_t kTrickledTail = 48;

// Sends b as a UART hands it over: in one piece, in pieces of 1 to 16 bytes
// (sizes drawn from seed), or trickled. Between pieces the script pauses
// inside the reply: the library's waits hold until the next piece is there,
// so each cut is met the same on any machine.
void deliver(peer_sim::Line &l, const Bytes &b, Cut cut, uint32_t seed) {
  size_t at = 0;
  if (cut == Cut::kTrickled && b.size() > kTrickledTail) {
    at = b.size() - kTrickledTail;
    l.send(Bytes(b.begin(), b.begin() + static_cast<long>(at)));
  }
  while (at < b.size()) {
    size_t n = b.size() - at;
    if (cut == Cut::kPieces) {
      seed = seed * 1103515245u + 12345u;
      const size_t piece = 1 + (seed >> 16) % 16;
      if (piece < n) n = piece;
    } else if (cut == Cut::kTrickled) {
      n = 1;
    }
    if (at > 0) l.pause_ms(0);
    l.send(Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n)));
    at += n;
  }
}

// ---- how a call's reading ended, off the waits and reads it made -------------------
enum class End { kGuard, kSilence, kFull };
const char *end_name(End e) {
  return e == End::kGuard ? "the guard" : e == End::kSilence ? "the silence" : "a full buffer";
}
void expect_end(const std::vector<hooks::Call> &calls, End end) {
  SCOPED_TRACE(std::string("ends at ") + end_name(end));
  ASSERT_FALSE(calls.empty());
  const hooks::Call &last = calls.back();
  if (end == End::kFull) {
    EXPECT_EQ(last.kind, hooks::kRead) << "a wait after the buffer was full";
    return;
  }
  // MCR_GUARD_MS, MCR_SILENCE_MS
  const long want = end == End::kGuard ? 4000 : 400000;
  ASSERT_EQ(last.kind, hooks::kWait);
  EXPECT_LE(last.arg, want);
  EXPECT_GE(last.arg, want - waits::kGrainUs);
}

class McrFrames : public waits::StandinTable {
 public:
  void SetUp() override {
    waits::StandinTable::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mcr_faults::set_up(c);
  }
  void TearDown() override {
    if (th::sandbox_active()) mcr_faults::tear_down(c);
    waits::StandinTable::TearDown();
  }
};

// ---- swipe records -------------------------------------------------------------------
struct Outcome {
  jint result;
  Bytes tracks[3];  // as GetTrack hands them out afterwards
  End end;
};
struct RecordRow {
  const char *name;
  Bytes sent;
  Outcome first;
  bool has_next;  // a second query, for what stays on the line or comes later
  Bytes later;    // sent once the first query has returned
  Outcome next;
};

Bytes with_check(Bytes r) {
  uint8_t x = 0;
  for (size_t i = 0; i + 1 < r.size(); ++i) x ^= r[i];
  r.back() = x;
  return r;
}
Bytes text(const char *s) { return Bytes(s, s + strlen(s)); }

std::vector<RecordRow> record_rows() {
  // track 1 raw "AB", track 2 blank, track 3 raw "9": the library decodes
  const mcr_sim::Block b1 = {kTag1, kAck, mcr_sim::encode_track(1, "AB")};
  const mcr_sim::Block b2 = {kTag2, kBlank, {}};
  const mcr_sim::Block b3 = {kTag3, kAck, mcr_sim::encode_track(3, "9")};
  const Bytes swipe = record({b1, b2, b3});
  const Outcome tracks_guard = {0, {text("AB"), {85}, text("9")}, End::kGuard};
  const Outcome tracks_silence = {0, {text("AB"), {85}, text("9")}, End::kSilence};

  Bytes lead_zero = swipe;
  lead_zero[0] = 0x00;
  Bytes wrong_check = swipe;
  wrong_check.back() ^= 0x01;
  Bytes other_close = swipe;
  other_close[other_close.size() - 2] = 0x04;
  other_close = with_check(other_close);
  Bytes between = swipe;
  between.insert(between.end() - 2, {0xEE, 0x03, 0xEE});
  between = with_check(between);
  Bytes in_guard = swipe;
  in_guard.push_back(0x55);
  // blocks and closing pair as a swipe's, but bytes 0, 1 and 5 are 02 17 .. 65
  const Bytes no_swipe = with_check(
      {0x02, 0x17, kTag1, 0x01, 0x30, 0x65, kTag2, 0x00, kBlank, kTag3, 0x00, kBlank, 0x03, 0x00});
  // 512 bytes: a whole record (of three statuses) and filler, then a whole
  // record beyond them that stays on the line
  Bytes big = record({{kTag1, 0x31, Bytes(120, 'A')}, {kTag2, 0x32, Bytes(120, 'B')},
                      {kTag3, 0x33, Bytes(120, 'C')}});
  big.resize(512, 0xEE);
  big.insert(big.end(), swipe.begin(), swipe.end());
  const Bytes card = mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3);
  const Bytes other = mcr_sim::reader_swipe("CD", "12", "");

  const Outcome none = {};
  std::vector<RecordRow> rows = {
      {"whole", swipe, tracks_guard, false, {}, none},
      {"a card's whole swipe",
       card,
       {0, {text(mcr_sim::kCardTrack1), text(mcr_sim::kCardTrack2), text(mcr_sim::kCardTrack3)},
        End::kGuard},
       false,
       {},
       none},
      {"no track 3 block", record({b1, b2}), {0, {text("AB"), {85}, {89}}, End::kSilence}, false, {},
       none},
      {"first byte 0", lead_zero, tracks_silence, false, {}, none},
      {"02 17 .. 65, no swipe", no_swipe, {-1, {{}, {}, {}}, End::kSilence}, false, {}, none},
      {"closing 03 with a wrong check byte", wrong_check, tracks_silence, false, {}, none},
      {"closing 04 and its check byte", other_close, tracks_silence, false, {}, none},
      {"bytes between the last block and the closing pair", between, tracks_guard, false, {}, none},
      {"a byte inside the guard", in_guard, tracks_silence, false, {}, none},
      {"more than 512 bytes", big, {0, {{0x31}, {0x32}, {0x33}}, End::kFull}, true, {}, tracks_guard},
  };
  // after the guard: never part of the record; what comes is the next one
  RecordRow junk = {"stray bytes after the guard", swipe, tracks_guard, true, {0x55, 0x55, 0x55},
                    {-1, {text("AB"), {85}, text("9")}, End::kSilence}};
  RecordRow again = {"a whole record after the guard", swipe, tracks_guard, true, other,
                     {0, {text("CD"), text("12"), {85}}, End::kGuard}};
  rows.push_back(junk);
  rows.push_back(again);
  return rows;
}

void expect_outcome(waits::StandinTable &t, jint result, const std::vector<hooks::Call> &calls,
                    const Outcome &want) {
  EXPECT_EQ(result, want.result);
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(mcr_faults::track(t.c, n), want.tracks[n - 1]) << "track " << n;
  expect_end(calls, want.end);
}

void run_record(waits::StandinTable &t, const RecordRow &row, Cut cut, uint32_t seed) {
  peer_sim::Peer peer({kLine}, [&row, cut, seed](peer_sim::Line &l) {
    if (!mcr_faults::serve_setup(l)) return;
    if (row.has_next) mcr_faults::arm_call(l);
    deliver(l, row.sent, cut, seed);
    if (!row.has_next) return;
    mcr_faults::await_return(l);
    if (!row.later.empty()) deliver(l, row.later, cut, seed + 1);
  });
  ASSERT_EQ(mcr_faults::init(t.c), 13);
  {
    hooks::Scoped watch(hooks::on_path(kLine, waits::traced(hooks::kWait | hooks::kRead)));
    const jint r = mcr_faults::query(t.c);
    mcr_faults::call_returned();
    expect_outcome(t, r, hooks::calls(watch.id()), row.first);
  }
  if (row.has_next) {
    SCOPED_TRACE("the next query");
    hooks::Scoped watch(hooks::on_path(kLine, waits::traced(hooks::kWait | hooks::kRead)));
    const jint r = mcr_faults::query(t.c);
    expect_outcome(t, r, hooks::calls(watch.id()), row.next);
  }
  EXPECT_EQ(mcr_faults::deinit(t.c), 0);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
}

using McrRecords = McrFrames;
TEST_F(McrRecords, EachRecordEndsWhereItsRuleSaysHoweverItIsCut) {
  uint32_t seed = 23;
  for (const RecordRow &row : record_rows()) {
    for (Cut cut : kCuts) {
      SCOPED_TRACE(std::string(row.name) + ", " + cut_name(cut) + ", seed " + std::to_string(seed));
      run_record(*this, row, cut, seed);
      seed += 7;
    }
  }
}

// ---- a DeInit while a record arrives ------------------------------------------------
TEST_F(McrRecords, DeInitWhileARecordArrivesJudgesWhatCame) {
  const Bytes swipe = mcr_sim::reader_swipe("AB", "", "");
  const struct {
    const char *name;
    Bytes sent;
    jint result;
  } rows[] = {
      {"nothing came yet", {}, -1},
      {"a whole record, in its guard", swipe, 0},
      {"a record still arriving", Bytes(swipe.begin(), swipe.begin() + 9), 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // (the natives straight on the threads: a Caller serves one thread)
    const mcr_faults::DeinitRace race = mcr_faults::deinit_while_a_record_arrives(
        row.sent, [this] { return mcr_faults::init(c); }, [] { return mcr_test::query(); },
        [] { return mcr_test::deinit(); });
    EXPECT_EQ(race.init, 13);
    // with nothing read yet the DeInit may also be served before the query
    if (!row.sent.empty()) {
      EXPECT_TRUE(race.raised) << "the DeInit raised no cancel while the query read";
    }
    EXPECT_EQ(race.query, row.result);
    EXPECT_EQ(race.deinit, 0);
    EXPECT_EQ(race.reader, std::vector<std::string>{});
  }
}

// ---- Init's replies ----------------------------------------------------------------------
struct ReplyRow {
  const char *name;
  Bytes setup_reply;  // to each setup frame
  Bytes mode_reply;
  jint result;
  End end;           // of the mode reply
  Outcome next;      // a query right after Init
};

std::vector<ReplyRow> reply_rows() {
  const Bytes mode = mcr_sim::mode_reply_13(1);
  const Outcome nothing_left = {-1, {{}, {}, {}}, End::kSilence};
  Bytes wrong_check = mode;
  wrong_check.back() = 0x00;
  Bytes one_more = mode;
  one_more.push_back(0x55);
  // 20 bytes: the buffer takes 16, the 4 left are read as a record of no
  // blocks by the next query (as when the reply comes whole)
  Bytes twenty = mode;
  twenty.insert(twenty.end(), {0x02, 0x03, 0x25, 0x00, 0x15, 0x3F, 0x00});
  Bytes setup_more = mcr_sim::kSetupReply;
  setup_more.push_back(0x55);
  return {
      {"whole replies", mcr_sim::kSetupReply, mode, 13, End::kGuard, nothing_left},
      {"13 bytes with a wrong check byte", mcr_sim::kSetupReply, wrong_check, 13, End::kSilence,
       nothing_left},
      {"a short mode reply", mcr_sim::kSetupReply, {0x02, 0x16, 0x06, 0x00, 0x00}, 5, End::kSilence,
       nothing_left},
      {"a byte after the whole mode reply", mcr_sim::kSetupReply, one_more, 14, End::kSilence,
       nothing_left},
      {"a mode reply of 20 bytes", mcr_sim::kSetupReply, twenty, 16, End::kFull,
       {0, {{87}, {88}, {89}}, End::kSilence}},
      {"setup replies with a byte after them", setup_more, mode, 13, End::kGuard, nothing_left},
  };
}

using McrReplies = McrFrames;
TEST_F(McrReplies, InitGathersEachReplyHoweverItIsCut) {
  uint32_t seed = 24;
  for (const ReplyRow &row : reply_rows()) {
    for (Cut cut : kCuts) {
      SCOPED_TRACE(std::string(row.name) + ", " + cut_name(cut) + ", seed " + std::to_string(seed));
      peer_sim::Peer peer({kLine}, [&row, cut, seed](peer_sim::Line &l) {
        for (int i = 0; i < 3; ++i) {
          const Bytes head = l.take(4, 5000);
          if (head.size() < 4) return l.fail("no frame " + std::to_string(i));
          l.take(static_cast<size_t>(head[3]) + 2, 5000);
          const bool mode = head[1] == mcr_sim::kCmdMode;
          deliver(l, mode ? row.mode_reply : row.setup_reply, cut, seed + static_cast<uint32_t>(i));
        }
      });
      hooks::Scoped watch(hooks::on_path(kLine, waits::traced(hooks::kWait | hooks::kRead)));
      EXPECT_EQ(mcr_faults::init(c), row.result);
      expect_end(hooks::take(watch.id()), row.end);
      {
        SCOPED_TRACE("a query after Init");
        const jint r = mcr_faults::query(c);
        expect_outcome(*this, r, hooks::calls(watch.id()), row.next);
      }
      EXPECT_EQ(mcr_faults::deinit(c), 0);
      EXPECT_EQ(peer.stop(), std::vector<std::string>{});
      seed += 7;
    }
  }
}

// The reader decodes the tracks itself: its mode reply, cut in pieces, is
// still read whole, so Init records that, and the card's text comes through
// as sent. (Its own process: the decode flag never goes back.)
TEST_F(McrReplies, StickyCutModeReplyOfAReaderThatDecodes) {
  if (!getenv("MCR_STICKY_CUT")) GTEST_SKIP() << "runs in its own process (device_mcr_cut)";
  const Bytes card = mcr_sim::text_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3);
  peer_sim::Peer peer({kLine}, [&card](peer_sim::Line &l) {
    mcr_faults::call_stage() = 1;
    for (int i = 0; i < 3; ++i) {
      const Bytes head = l.take(4, 5000);
      if (head.size() < 4) return l.fail("no frame " + std::to_string(i));
      l.take(static_cast<size_t>(head[3]) + 2, 5000);
      if (head[1] != mcr_sim::kCmdMode) {
        l.send(mcr_sim::kSetupReply);
        continue;
      }
      // 02 16 06 | 07 31 00 00 | 00 00 00 03 | 27, as a UART's FIFO may hand it over
      const Bytes mode = mcr_sim::mode_reply_13(0);
      l.send(Bytes(mode.begin(), mode.begin() + 3));
      l.pause_ms(0);
      l.send(Bytes(mode.begin() + 3, mode.begin() + 7));
      l.pause_ms(0);
      l.send(Bytes(mode.begin() + 7, mode.begin() + 11));
      l.pause_ms(0);
      l.send(Bytes(mode.begin() + 11, mode.end()));
    }
    mcr_faults::await_return(l);
    l.send(card);
  });
  EXPECT_EQ(mcr_faults::init(c), 13);
  EXPECT_EQ(mcr_faults::query(c), 0);
  mcr_faults::expect_tracks(c, text(mcr_sim::kCardTrack1), text(mcr_sim::kCardTrack2),
                            text(mcr_sim::kCardTrack3));
  EXPECT_EQ(mcr_faults::deinit(c), 0);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
}

}  // namespace
