// Swipe record parsing on buffers: blocks, statuses, missing tags, bounds of
// every copy, and decoding of raw tracks.
#include <string.h>

#include <string>
#include <vector>

#include "harness.h"
#include "jni/natives.h"
#include "mcr/mcr.h"
#include "mcr_sim.h"
#include "watch.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mcr_sim::Block;
using mcr_sim::kTag1;
using mcr_sim::kTag2;
using mcr_sim::kTag3;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A record buffer as the query has it, and three result buffers pre-filled
// with a pattern so that untouched results can be recognised.
struct Parse {
  uint8_t record[MCR_RECORD_SIZE];
  uint8_t bufs[3][MCR_TRACK_SIZE];
  int lens[3] = {-7, -7, -7};
  int result = 99;

  Parse(const Bytes &rec, uint8_t skip_decode, int count = -1) {
    memset(record, 0, sizeof record);
    if (!rec.empty()) memcpy(record, rec.data(), rec.size());
    memset(bufs, 0xC5, sizeof bufs);
    uint8_t *const out[3] = {bufs[0], bufs[1], bufs[2]};
    result = mcr_parse_record(record, count < 0 ? static_cast<int>(rec.size()) : count,
                              skip_decode, out, lens);
  }
  Bytes track(int t) const {
    return lens[t - 1] < 0 ? Bytes() : Bytes(bufs[t - 1], bufs[t - 1] + lens[t - 1]);
  }
  bool untouched() const {
    for (int t = 0; t < 3; ++t) {
      if (lens[t] != -7) return false;
      for (uint8_t b : bufs[t])
        if (b != 0xC5) return false;
    }
    return true;
  }
  // the bytes after the result are zero
  bool zero_filled() const {
    for (int t = 0; t < 3; ++t)
      for (int i = lens[t]; i < MCR_TRACK_SIZE; ++i)
        if (bufs[t][i] != 0) return false;
    return true;
  }
};

TEST(McrRecord, RecordTable) {
  const Bytes four = {0xDE, 0xAD, 0x00, 0x7F};
  struct Case {
    const char *name;
    Bytes record;
    uint8_t skip_decode;
    Bytes t1, t2, t3;
  } cases[] = {
      {"decoded by the reader", mcr_sim::record({{kTag1, 0x06, four}, {kTag2, 0x15, {}}, {kTag3, 0x15, {}}}), 1,
       four, {85}, {85}},
      {"raw zeros find no start sentinel",
       mcr_sim::record({{kTag1, 0x06, {0, 0, 0, 0}}, {kTag2, 0x15, {}}, {kTag3, 0x15, {}}}), 0,
       {81}, {85}, {85}},
      {"status 06 with no data", mcr_sim::record({{kTag1, 0x06, {}}, {kTag2, 0x06, {}}, {kTag3, 0x06, {}}}), 1,
       {85}, {85}, {85}},
      {"other statuses pass through",
       mcr_sim::record({{kTag1, 0x30, {1, 2}}, {kTag2, 0x00, {}}, {kTag3, 0xFF, {9}}}), 0,
       {0x30}, {0x00}, {0xFF}},
      {"body without the track 1 tag",
       mcr_sim::record({{0x3B, 0x06, text("123")}, {kTag2, 0x06, text("1")}, {kTag3, 0x06, text("2")}}), 1,
       {87}, {88}, {89}},
      {"track 2 tag missing",
       mcr_sim::record({{kTag1, 0x06, text("AB")}, {0x3E, 0x06, text("1")}, {kTag3, 0x06, text("2")}}), 1,
       text("AB"), {88}, {89}},
      {"track 3 tag missing",
       mcr_sim::record({{kTag1, 0x06, text("AB")}, {kTag2, 0x06, text("12")}, {0x00, 0x06, text("3")}}), 1,
       text("AB"), text("12"), {89}},
      {"only two blocks", mcr_sim::record({{kTag1, 0x06, text("AB")}, {kTag2, 0x06, text("12")}}), 1,
       text("AB"), text("12"), {89}},
      {"one-character track", mcr_sim::record({{kTag1, 0x06, text("Q")}, {kTag2, 0x15, {}}, {kTag3, 0x06, text("7")}}), 1,
       text("Q"), {85}, text("7")},
      {"raw card decoded",
       mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3), 0,
       text(mcr_sim::kCardTrack1), text(mcr_sim::kCardTrack2), text(mcr_sim::kCardTrack3)},
      {"raw bits passed on when the reader decodes",
       mcr_sim::record({{kTag1, 0x06, mcr_sim::encode_track(1, "AB")}, {kTag2, 0x15, {}}, {kTag3, 0x15, {}}}), 1,
       mcr_sim::encode_track(1, "AB"), {85}, {85}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Parse p(c.record, c.skip_decode);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.track(1), c.t1);
    EXPECT_EQ(p.track(2), c.t2);
    EXPECT_EQ(p.track(3), c.t3);
    EXPECT_TRUE(p.zero_filled());
  }
}

TEST(McrRecord, RawTracksDecodeInBothDirectionsAndReportFaults) {
  mcr_sim::Encoding rev;
  rev.reversed = true;
  mcr_sim::Encoding lrc;
  lrc.wrong_lrc = true;
  const Bytes rec = mcr_sim::record({{kTag1, 0x06, mcr_sim::encode_track(1, "AB", rev)},
                                     {kTag2, 0x06, mcr_sim::encode_track(2, "1234", lrc)},
                                     {kTag3, 0x06, mcr_sim::encode_track(3, "", {})}});
  const Parse p(rec, 0);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.track(1), text("AB"));
  // a wrong LRC forward; the reversed pass then finds no start sentinel
  EXPECT_EQ(p.track(2), Bytes{MCR_ERR_NO_START});
  EXPECT_EQ(p.track(3), Bytes{MCR_ERR_NO_DATA});  // decoded to no characters
}

TEST(McrRecord, TracksBeforeAMissingTagAreDecodedToo) {
  const Bytes rec = mcr_sim::record({{kTag1, 0x06, mcr_sim::encode_track(1, "AB")},
                                     {kTag2, 0x06, mcr_sim::encode_track(2, "1234")},
                                     {0x41, 0x06, mcr_sim::encode_track(3, "99")}});
  const Parse p(rec, 0);
  EXPECT_EQ(p.track(1), text("AB"));
  EXPECT_EQ(p.track(2), text("1234"));
  EXPECT_EQ(p.track(3), Bytes{MCR_ERR_NO_TRACK3});
  const Bytes rec2 = mcr_sim::record({{kTag1, 0x06, mcr_sim::encode_track(1, "AB")}});
  const Parse q(rec2, 0);
  EXPECT_EQ(q.track(1), text("AB"));
  EXPECT_EQ(q.track(2), Bytes{MCR_ERR_NO_TRACK2});
  EXPECT_EQ(q.track(3), Bytes{MCR_ERR_NO_TRACK3});
}

TEST(McrRecord, LeadingZeroByteIsTakenAsTheLeadIn) {
  // 00 xx xx 02 06 'X' 'Y' 3F 00 15 5E 00 15 cc cc: the block read as track 1
  // takes the record's byte 3 as its length.
  const Bytes rec = {0x00, 0x55, 0x66, 0x02, 0x06, 'X', 'Y', 0x3F, 0x00, 0x15,
                     0x5E, 0x00, 0x15, 0x03, 0x00};
  const Parse p(rec, 1);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.track(1), text("XY"));
  EXPECT_EQ(p.track(2), Bytes{85});
  EXPECT_EQ(p.track(3), Bytes{85});
}

TEST(McrRecord, RecordsThatAreNoSwipeLeaveTheResults) {
  const struct {
    const char *name;
    Bytes record;
    int count;
  } cases[] = {
      {"02 17 .. .. .. 65", {0x02, 0x17, 0x00, 0x00, 0x00, 0x65, 0x25, 0x00, 0x15}, -1},
      {"02 17 .. .. .. 65 only", {0x02, 0x17, 0x00, 0x00, 0x00, 0x65}, -1},
      {"three bytes", {0x02, 0x03, 0x25}, -1},
      {"one byte", {0x02}, -1},
      {"nothing", {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Parse p(c.record, 0, c.count);
    EXPECT_EQ(p.result, -1);
    EXPECT_TRUE(p.untouched());
    EXPECT_EQ(mcr_record_is_swipe(c.record.data(), c.count < 0 ? static_cast<int>(c.record.size()) : c.count),
              false);
  }
  // a four-byte record has an empty body: every block is missing
  const Parse p({0x02, 0x03, 0x03, 0x00}, 0);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.track(1), Bytes{87});
  EXPECT_EQ(p.track(2), Bytes{88});
  EXPECT_EQ(p.track(3), Bytes{89});
  // 02 17 with another byte at offset 5 is a swipe record like any other
  EXPECT_EQ(Parse({0x02, 0x17, 0x25, 0x00, 0x15, 0x3F, 0x00, 0x15, 0x5E, 0x00, 0x15, 0x03, 0x00}, 0).result, 0);
}

TEST(McrRecord, BlocksThatRunPastTheBodyOrTheDataFieldCountAsMissing) {
  // The bytes after the received count are filled with a marker that must
  // never reach a result.
  const struct {
    const char *name;
    Bytes record;
    Bytes t1, t2, t3;
  } cases[] = {
      {"track 1 length past the body",
       {0x02, 0x03, 0x25, 0x40, 0x06, 'A', 'B', 0x03, 0x00}, {87}, {88}, {89}},
      {"track 3 length past the body",
       mcr_sim::record({{kTag1, 0x06, text("A")}, {kTag2, 0x06, text("2")}, {kTag3, 0x06, text("33"), 200}}),
       text("A"), text("2"), {89}},
      {"track 2 header cut by the closing bytes",
       {0x02, 0x03, 0x25, 0x01, 0x06, 'A', 0x3F, 0x03, 0x00}, text("A"), {88}, {89}},
      {"track 1 data longer than the data field",
       mcr_sim::record({{kTag1, 0x06, Bytes(129, '1')}, {kTag2, 0x06, text("2")}, {kTag3, 0x06, text("3")}}),
       {87}, {88}, {89}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (uint8_t skip = 0; skip < 2; ++skip) {
      Bytes padded = c.record;
      padded.resize(MCR_RECORD_SIZE, 'M');
      const Parse p(padded, skip, static_cast<int>(c.record.size()));
      EXPECT_EQ(p.result, 0);
      if (skip) {
        EXPECT_EQ(p.track(1), c.t1);
        EXPECT_EQ(p.track(2), c.t2);
      }
      EXPECT_EQ(p.track(3), c.t3);
      for (int t = 1; t <= 3; ++t)
        for (uint8_t b : p.track(t)) EXPECT_NE(b, 'M');
    }
  }
  // the largest data field that fits is taken whole
  const Bytes full(128, 'F');
  const Parse p(mcr_sim::record({{kTag1, 0x06, full}, {kTag2, 0x06, text("2")}, {kTag3, 0x06, text("3")}}), 1);
  EXPECT_EQ(p.track(1), full);
  EXPECT_EQ(p.track(3), text("3"));
}

TEST(McrRecord, ScratchAreaKeepsWhatAnEarlierTrackLeft) {
  // Track 2's end sentinel ends on its last raw bit, so its LRC comes from the
  // scratch byte after it, which holds what track 1 left there (track 1 is
  // reversed in place by its own failed decoding).
  const std::vector<uint8_t> bits = mcr_sim::track_bits(2, "123456");
  const Bytes all = mcr_sim::pack(bits);
  const Bytes five(all.begin(), all.begin() + 5);
  Bytes t1(6, 0);
  t1[0] = 0;
  for (int i = 0; i < 8; ++i)  // reversed into byte 5 by track 1's second pass
    if (all[5] & (1u << i)) t1[0] |= static_cast<uint8_t>(0x80u >> i);
  const Parse p(mcr_sim::record({{kTag1, 0x06, t1}, {kTag2, 0x06, five}, {kTag3, 0x15, {}}}), 0);
  EXPECT_EQ(p.track(2), text("123456"));
  // with nothing useful left behind the same track 2 fails
  const Parse q(mcr_sim::record({{kTag1, 0x15, {}}, {kTag2, 0x06, five}, {kTag3, 0x15, {}}}), 0);
  EXPECT_EQ(q.track(2).size(), 1u);
  EXPECT_GE(q.track(2)[0], MCR_ERR_NO_START);
  EXPECT_LE(q.track(2)[0], MCR_ERR_PARITY);
}

// Where a reply or record is whole, byte for byte: every row is judged in a
// record-sized buffer whose rest is zero, as the query's is.
Bytes checked(Bytes r) {
  uint8_t x = 0;
  for (size_t i = 0; i + 1 < r.size(); ++i) x ^= r[i];
  r.back() = x;
  return r;
}

TEST(McrRecord, WholeRepliesAndRecords) {
  const Bytes mode = mcr_sim::mode_reply_13(1);
  Bytes mode_count_off = mode;
  mode_count_off[3] = 0x06;  // says 6 data bytes, holds 7
  const struct {
    const char *name;
    Bytes reply;
    bool whole;
  } replies[] = {
      {"setup reply", mcr_sim::kSetupReply, true},
      {"mode reply", mode, true},
      {"no data, count 0", checked({0x02, 0x16, 0x06, 0x00, 0x03, 0x00}), true},
      {"count disagrees with the bytes", checked(mode_count_off), false},
      {"no 02 first", checked({0x01, 0x13, 0x06, 0x03, 0x00}), false},
      {"no 03 before the check byte", checked({0x02, 0x13, 0x06, 0x04, 0x00}), false},
      {"four bytes", {0x02, 0x06, 0x03, 0x07}, false},
  };
  for (const auto &r : replies) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(mcr_reply_complete(r.reply.data(), static_cast<int>(r.reply.size())), r.whole);
  }
  Bytes wrong = mode;
  wrong.back() ^= 0x40;
  EXPECT_FALSE(mcr_reply_complete(wrong.data(), static_cast<int>(wrong.size())));
  for (size_t n = 0; n < mode.size(); ++n) EXPECT_FALSE(mcr_reply_complete(mode.data(), static_cast<int>(n))) << n;

  const Bytes swipe = mcr_sim::record({{kTag1, 0x06, {1, 2, 3}}, {kTag2, 0x15, {}}, {kTag3, 0x30, {9}}});
  Bytes between = swipe;
  between.insert(between.end() - 2, {0x03, 0x00});
  Bytes lead_zero = swipe;
  lead_zero[0] = 0x00;
  Bytes long_block = mcr_sim::record({{kTag1, 0x06, Bytes(129, 1)}, {kTag2, 0x15, {}}, {kTag3, 0x15, {}}});
  // track 3's length runs into the closing pair
  Bytes over_close = mcr_sim::record({{kTag1, 0x15, {}}, {kTag2, 0x15, {}}, {kTag3, 0x06, {}, 2}});
  const struct {
    const char *name;
    Bytes record;
    bool whole;
  } records[] = {
      {"three blocks, 03 and the check", swipe, true},
      {"bytes between the last block and the closing pair", checked(between), true},
      {"no track 3 block", mcr_sim::record({{kTag1, 0x15, {}}, {kTag2, 0x15, {}}}), false},
      {"first byte 0", checked(lead_zero), false},
      {"02 17 .. 65", checked({0x02, 0x17, kTag1, 0x01, 0x30, 0x65, kTag2, 0x00, 0x15, kTag3, 0x00, 0x15, 0x03, 0}),
       false},
      {"a block longer than a track's field", long_block, false},
      {"a block that runs into the closing pair", over_close, false},
      {"closing 04", checked([&] {
         Bytes b = swipe;
         b[b.size() - 2] = 0x04;
         return b;
       }()),
       false},
  };
  for (const auto &r : records) {
    SCOPED_TRACE(r.name);
    uint8_t buf[MCR_RECORD_SIZE] = {};
    memcpy(buf, r.record.data(), r.record.size());
    EXPECT_EQ(mcr_record_complete(buf, static_cast<int>(r.record.size())), r.whole);
    if (!r.whole) continue;
    for (size_t n = 0; n < r.record.size(); ++n)
      EXPECT_FALSE(mcr_record_complete(buf, static_cast<int>(n))) << "whole after " << n << " bytes";
    buf[r.record.size() - 1] ^= 0x01;
    EXPECT_FALSE(mcr_record_complete(buf, static_cast<int>(r.record.size()))) << "with a wrong check byte";
  }
}

// The natives without a reader (no device is opened here).
TEST(McrNatives, WithoutAReader) {
  EXPECT_EQ(TH_WATCHED(nativeMcrGetType, nullptr, nullptr), 0);
  EXPECT_EQ(TH_WATCHED(nativeMcrQuery, nullptr, nullptr), -1);
  EXPECT_EQ(TH_WATCHED(nativeMcrDeInit, nullptr, nullptr), -1);
  EXPECT_EQ(TH_WATCHED(nativeMcrDeInit, nullptr, nullptr), -1);
  for (int t : {1, 2, 3}) EXPECT_EQ(TH_WATCHED(nativeMcrGetTrack, nullptr, nullptr, t, nullptr), 0);
  for (int t : {0, 4, -1, 1000}) EXPECT_EQ(TH_WATCHED(nativeMcrGetTrack, nullptr, nullptr, t, nullptr), -1);
  EXPECT_EQ(mcr_record_buf.load(), nullptr);
}

}  // namespace
