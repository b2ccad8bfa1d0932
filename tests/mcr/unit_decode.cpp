// Track bit decoder on encoded stripes: both directions, sentinels, parity,
// LRC, the resume after a false start sentinel and the bounds of the output.
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "harness.h"
#include "mcr/mcr.h"
#include "mcr_sim.h"

namespace {

using mcr_sim::Encoding;
using mcr_sim::encode_track;
using Bytes = std::vector<uint8_t>;

struct Pass {
  uint8_t code;
  uint8_t count;
  std::string text;  // the whole output area up to the first NUL
};

// The input gets the one byte the decoder may read past its length (zero,
// unless given) and the output area is exactly MCR_TRACK_SIZE bytes on the
// heap, followed by a guard that must stay untouched.
struct Area {
  std::vector<uint8_t> raw;
  std::vector<uint8_t> out = std::vector<uint8_t>(MCR_TRACK_SIZE + 1, 0xEE);
  Area(const Bytes &bytes, uint8_t after = 0) : raw(bytes) { raw.push_back(after); }
  int len() const { return static_cast<int>(raw.size()) - 1; }
  std::string text() const {
    const auto nul = std::find(out.begin(), out.begin() + MCR_TRACK_SIZE, 0);
    return std::string(out.begin(), nul);
  }
  bool guard_intact() const { return out[MCR_TRACK_SIZE] == 0xEE; }
};

Pass bits(int track, const Bytes &raw, uint8_t after = 0) {
  Area a(raw, after);
  std::fill(a.out.begin(), a.out.begin() + MCR_TRACK_SIZE, 0);
  uint8_t count = 0xAB;
  const uint8_t code = mcr_decode_bits(track, a.raw.data(), a.len(), a.out.data(), &count);
  EXPECT_TRUE(a.guard_intact());
  return {code, count, a.text()};
}

Pass track(int track, const Bytes &raw, uint8_t entry) {
  Area a(raw);
  uint8_t count = entry;
  const uint8_t code = mcr_decode_track(track, a.raw.data(), a.len(), a.out.data(), &count);
  EXPECT_TRUE(a.guard_intact());
  return {code, count, code == 0 || count == 0 ? a.text() : std::string("?")};
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(McrDecode, ForwardTracksGiveTextAndPassGivesSentinelsAndLrc) {
  struct Case {
    int track;
    std::string text;
    std::string pass_text;  // sentinels, data, end sentinel, LRC as the pass leaves them
  } cases[] = {
      {2, "1234", ";1234?0"},
      {1, "AB", "%AB?9"},
      {3, "0123456789", ";0123456789?5"},
      {1, "B4000001234567899^TESTCARD/ALEX M^2912101", ""},
      {2, mcr_sim::kCardTrack2, ""},
      {3, mcr_sim::kCardTrack3, ""},
      {2, "", ";?4"},  // an empty track: LRC of ; and ? only
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("track " + std::to_string(c.track) + " " + c.text);
    const Bytes raw = encode_track(c.track, c.text);
    const Pass p = bits(c.track, raw);
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.count, c.text.size());
    const std::string framed = (c.track == 1 ? "%" : ";") + c.text + "?";
    if (c.pass_text.empty())
      EXPECT_EQ(p.text.substr(0, framed.size()), framed);
    else
      EXPECT_EQ(p.text, c.pass_text);
    EXPECT_EQ(p.text.size(), framed.size() + 1);
    const Pass t = track(c.track, raw, static_cast<uint8_t>(raw.size()));
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(t.count, c.text.size());
    EXPECT_EQ(t.text, c.text);
  }
}

TEST(McrDecode, ReversedStreamsDecodeOnTheSecondPass) {
  const struct {
    int track;
    std::string text;
  } cases[] = {{2, "1234"}, {1, "AB"}, {1, mcr_sim::kCardTrack1}, {3, mcr_sim::kCardTrack3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Encoding e;
    e.reversed = true;
    const Bytes raw = encode_track(c.track, c.text, e);
    ASSERT_EQ(raw.size() % 2, 0u);
    EXPECT_NE(bits(c.track, raw).code, 0);
    const Pass t = track(c.track, raw, static_cast<uint8_t>(raw.size()));
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.count, c.text.size());
  }
  // the reversed track 2 "1234" finds no start sentinel at all in the first pass
  Encoding e;
  e.reversed = true;
  EXPECT_EQ(bits(2, encode_track(2, "1234", e)).code, MCR_ERR_NO_START);
}

TEST(McrDecode, ZeroStreamsAndTheEntryValueOfTheCount) {
  for (size_t n : {0u, 1u, 2u, 7u, 40u}) {
    SCOPED_TRACE(n);
    const Bytes zeros(n, 0);
    EXPECT_EQ(bits(2, zeros).code, MCR_ERR_NO_START);
    EXPECT_EQ(bits(1, zeros).code, MCR_ERR_NO_START);
    const Pass with_entry = track(2, zeros, 9);
    EXPECT_EQ(with_entry.code, MCR_ERR_NO_START);
    EXPECT_EQ(with_entry.count, 0);
    EXPECT_EQ(with_entry.text, "");
    const Pass zero_entry = track(2, zeros, 0);
    EXPECT_EQ(zero_entry.code, 0);
    EXPECT_EQ(zero_entry.count, 0);
    EXPECT_EQ(zero_entry.text, "");
  }
}

TEST(McrDecode, EmptyTrackSucceedsWithNoCharacters) {
  const Pass t = track(2, encode_track(2, ""), 20);
  EXPECT_EQ(t.code, 0);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.text, "");
}

// The code of a failed track is the second pass's, on the reversed stream.
uint8_t reversed_pass(int track_no, Bytes raw) {
  mcr_reverse_bits(raw.data(), static_cast<int>(raw.size()));
  return bits(track_no, raw).code;
}

TEST(McrDecode, FaultsGiveTheirCodes) {
  // Without an end sentinel the input must end with the valid characters (zero
  // padding would be a character of even parity): 16 + 8 characters' bits
  // fill whole bytes on tracks 1 and 2.
  Encoding no_end;
  no_end.no_end = true;
  no_end.leading = mcr_sim::zero_bits(16);
  no_end.even_bytes = false;
  Encoding wrong_lrc;
  wrong_lrc.wrong_lrc = true;
  Encoding flipped;
  flipped.flip_bit = 16 + 5 * 2 + 1;  // a bit of the second digit (after 16 lead-in bits)
  flipped.leading = mcr_sim::zero_bits(16);
  flipped.trailing = mcr_sim::zero_bits(16);
  struct Case {
    const char *name;
    int track;
    Encoding e;
    uint8_t pass;
    const char *text;
  } cases[] = {
      {"no end sentinel", 2, no_end, MCR_ERR_NO_END, "1234567"},
      {"no end sentinel, track 1", 1, no_end, MCR_ERR_NO_END, "ABCDEFG"},
      {"wrong LRC", 2, wrong_lrc, MCR_ERR_LRC, "12345678"},
      {"wrong LRC, track 1", 1, wrong_lrc, MCR_ERR_LRC, "ABCDEFGH"},
      {"parity error", 2, flipped, MCR_ERR_PARITY, "12345678"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes raw = encode_track(c.track, c.text, c.e);
    EXPECT_EQ(bits(c.track, raw).code, c.pass);
    const Pass t = track(c.track, raw, static_cast<uint8_t>(raw.size()));
    EXPECT_EQ(t.code, reversed_pass(c.track, raw));
    EXPECT_NE(t.code, 0);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.text, "");
  }
}

TEST(McrDecode, OnlyAStartSentinelAndAnEvenParityCharacterIsAParityError) {
  std::vector<uint8_t> b = cat(mcr_sim::zero_bits(3), mcr_sim::char_bits(2, ';'));
  b = cat(b, {1, 1, 0, 0, 0});  // two ones: even parity
  b = cat(b, mcr_sim::zero_bits(24));
  EXPECT_EQ(bits(2, mcr_sim::pack(b)).code, MCR_ERR_PARITY);
}

TEST(McrDecode, FalseSentinelInNoiseResumesOneBitAfterItsFirstBit) {
  // The false sentinel's next "character" is two noise bits and the first
  // three bits of the real sentinel (even parity): the real one starts inside
  // the rejected attempt and is found only by resuming at bit 1.
  const std::vector<uint8_t> track_2 = mcr_sim::track_bits(2, "1234");
  std::vector<uint8_t> b = cat(mcr_sim::char_bits(2, ';'), {0, 0});
  b = cat(b, track_2);
  b = cat(b, mcr_sim::zero_bits(20));
  const Pass p = bits(2, mcr_sim::pack(b));
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.text, ";1234?0");
  EXPECT_EQ(p.count, 4);
  Area a(mcr_sim::pack(b));
  uint8_t count = 3;
  EXPECT_EQ(mcr_decode_track(2, a.raw.data(), a.len(), a.out.data(), &count), 0);
  EXPECT_EQ(a.text(), "1234");

  // Noise made of sentinel patterns and junk in front of a track 1 stream.
  Encoding e;
  e.leading = cat(cat(mcr_sim::char_bits(1, '%'), {1, 1, 0, 0, 0, 0, 0}), {1, 0, 1});
  e.trailing = mcr_sim::zero_bits(12);
  const Pass q = track(1, encode_track(1, "NOISE FIRST", e), 50);
  EXPECT_EQ(q.code, 0);
  EXPECT_EQ(q.text, "NOISE FIRST");
}

TEST(McrDecode, EndSentinelOnTheLastBitTakesTheLrcFromTheByteAfter) {
  // ; + six digits + ? = 40 bits: five whole bytes, the LRC in the sixth.
  const std::vector<uint8_t> b = mcr_sim::track_bits(2, "123456");
  ASSERT_EQ(b.size(), 45u);
  const Bytes all = mcr_sim::pack(b);
  const Bytes five(all.begin(), all.begin() + 5);
  const Pass p = bits(2, five, all[5]);
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.text, ";123456?3");
  EXPECT_EQ(p.count, 6);
  // without that byte the LRC is five zero bits: even parity, no other sentinel
  EXPECT_EQ(bits(2, five, 0).code, MCR_ERR_PARITY);
}

TEST(McrDecode, OnlyTheLowEightBitsOfTheLengthCount) {
  const Bytes raw = encode_track(2, "1234");
  Area a(raw);
  uint8_t count = 0;
  EXPECT_EQ(mcr_decode_bits(2, a.raw.data(), 256 + a.len(), a.out.data(), &count), 0);
  EXPECT_EQ(count, 4);
  // 256 counts as 0: only byte 0 is looked at
  EXPECT_EQ(mcr_decode_bits(2, a.raw.data(), 256, a.out.data(), &count), MCR_ERR_NO_START);
}

TEST(McrDecode, ReversalOfOddAndEvenLengths) {
  Bytes three = {0x01, 0x06, 0x5A};
  mcr_reverse_bits(three.data(), 3);
  EXPECT_EQ(three, (Bytes{0x60, 0x80, 0x5A}));
  Bytes four = {0x01, 0x06, 0x5A, 0xF0};
  mcr_reverse_bits(four.data(), 4);
  EXPECT_EQ(four, (Bytes{0x0F, 0x5A, 0x60, 0x80}));
  Bytes one = {0x01};
  mcr_reverse_bits(one.data(), 1);
  EXPECT_EQ(one, (Bytes{0x01}));

  // decode_track reverses the caller's bytes in place for its second pass
  Area a({0x01, 0x06, 0x5A});
  uint8_t count = 3;
  mcr_decode_track(2, a.raw.data(), a.len(), a.out.data(), &count);
  EXPECT_EQ(Bytes(a.raw.begin(), a.raw.begin() + 3), (Bytes{0x60, 0x80, 0x5A}));
}

TEST(McrDecode, NeverWritesPastTheTrackArea) {
  // n data characters need n + 3 places in the 128-byte area.
  for (int n : {124, 125}) {
    SCOPED_TRACE(n);
    const std::string digits(static_cast<size_t>(n), '7');
    const Pass t = track(2, encode_track(2, digits), 1);
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(t.text, digits);
  }
  for (int n : {126, 127, 200}) {
    SCOPED_TRACE(n);
    const std::string digits(static_cast<size_t>(n), '7');
    EXPECT_EQ(bits(2, encode_track(2, digits)).code, MCR_ERR_NO_END);
    const Pass t = track(2, encode_track(2, digits), 1);
    EXPECT_NE(t.code, 0);
    EXPECT_EQ(t.count, 0);
  }
  // Track 1: 150 characters of noise-free text without an end sentinel.
  Encoding no_end;
  no_end.no_end = true;
  EXPECT_EQ(bits(1, encode_track(1, std::string(150, 'Z'), no_end)).code, MCR_ERR_NO_END);
  // The second pass clears only the area, not raw_len bytes of it.
  const Pass z = track(2, Bytes(255, 0), 0);
  EXPECT_EQ(z.code, 0);
}

}  // namespace
