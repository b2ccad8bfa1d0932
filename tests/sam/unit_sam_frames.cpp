// Frames the reader is sent, and what is made of the bytes it answers, on
// plain buffers.
#include <string.h>

#include <string>
#include <vector>

#include "harness.h"
#include "sam/sam.h"
#include "detect_replies.h"
#include "sam_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reply frames as the reader sends them, and the commands it takes, from
// the reader's side (sim/sam/protocol.h).
auto *const reply_frame = &sam_sim::frame;
using sam_sim::kCmdClose;
using sam_sim::kCmdDetect;
using sam_sim::kCmdExchange;
using sam_sim::kCmdOpen;

// A frame is 1D, command, slot, two length bytes with the high one first, the payload, then the
// XOR of everything before it: six bytes around the payload. Detect on slot 1 is 1D 03 01 00 00
// 1F. The expected bytes come from the simulator's own builder, so the code under test is not
// compared with itself.
TEST(SamFrames, CommandFramesByteForByte) {
  uint8_t out[16];
  const struct {
    const char *what;
    uint8_t cmd;
    int java_slot;
    Bytes expect;
  } plain[] = {
      // Java slot 1 is reader slot 1, Java slot 2 reader slot 0
      {"close slot 1", SAM_CMD_CLOSE, 1, sam_sim::frame(kCmdClose, 1, {})},
      {"close slot 2", SAM_CMD_CLOSE, 2, sam_sim::frame(kCmdClose, 0, {})},
      {"detect slot 1", SAM_CMD_DETECT, 1, sam_sim::frame(kCmdDetect, 1, {})},
      {"detect slot 2", SAM_CMD_DETECT, 2, sam_sim::frame(kCmdDetect, 0, {})},
  };
  for (const auto &c : plain) {
    SCOPED_TRACE(c.what);
    const int s = sam_slot_byte(c.java_slot);
    // Must stop here on a bad slot: the cast below would turn -1 into slot byte 0xFF.
    ASSERT_GE(s, 0);
    ASSERT_EQ(sam_build_plain(c.cmd, static_cast<uint8_t>(s), out), 6u);
    EXPECT_EQ(Bytes(out, out + 6), c.expect);
  }

  // The parameter travels as four payload bytes, highest first. All four differ, so any change of
  // order shows.
  ASSERT_EQ(sam_build_open(1, 0x8001FF7Eu, out), 10u);
  EXPECT_EQ(Bytes(out, out + 10), sam_sim::frame(kCmdOpen, 1, {0x80, 0x01, 0xFF, 0x7E}));

  uint8_t ex[16] = {};
  const uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00};
  // The exchange builder works in place: the payload has to lie at index 5 before the call, which
  // then puts the header in front of it and the check byte behind it.
  memcpy(ex + 5, apdu, sizeof apdu);
  ASSERT_EQ(sam_build_exchange(1, 4, ex), 10u);
  EXPECT_EQ(Bytes(ex, ex + 10), sam_sim::frame(kCmdExchange, 1, Bytes(apdu, apdu + 4)));

  // the largest frame: length 0x2010, check over 8,213 bytes (worked out
  // apart: 1D^04^00^20^10 and the XOR of (i * 7) mod 256 for i < 8208 give 0x19)
  std::vector<uint8_t> big(SAM_FRAME_MAX, 0);
  for (uint32_t i = 0; i < SAM_APDU_MAX; ++i) big[5 + i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(sam_build_exchange(0, SAM_APDU_MAX, big.data()), SAM_FRAME_MAX);
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 5), (Bytes{0x1D, 0x04, 0x00, 0x20, 0x10}));
  // The payload must come through untouched at both ends. Its last byte, i = 8207, is 57449 mod
  // 256 = 0x69 and sits just before the check byte.
  EXPECT_EQ(big[5 + 1], 7);
  EXPECT_EQ(big[SAM_FRAME_MAX - 2], static_cast<uint8_t>((SAM_APDU_MAX - 1) * 7));
  EXPECT_EQ(big[SAM_FRAME_MAX - 1], 0x19);
}

TEST(SamFrames, SlotMap) {
  EXPECT_EQ(sam_slot_byte(1), 1);
  EXPECT_EQ(sam_slot_byte(2), 0);
  // 256 and 257 would pass for 0 and 1 if the number were cut to a byte before its range is
  // checked. 0 is a reader slot but not a Java slot.
  for (int bad : {0, 3, -1, -2, 256, 257, 0x7FFFFFFF})
    EXPECT_EQ(sam_slot_byte(bad), -1) << bad;
}

// SamLink.ShortReplies sends the entries of this table marked on_line through sam_transceive and
// expects the same results, so a changed entry affects both tests.
TEST(SamReplies, Verification) {
  const Bytes detect = sam_sim::frame(kCmdDetect, 1, {});
  for (const auto &c : sam_test::detect_replies()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sam_verify_reply(detect.data(), c.reply.data(), static_cast<uint32_t>(c.reply.size())),
              c.expect);
  }
}

// Completeness is judged from the reply alone, without the command: the length field must match
// the bytes present exactly, and the check byte must hold. The altered frames below each break
// just one of the two.
TEST(SamReplies, CompleteByItsOwnLengthAndCheckByte) {
  const Bytes status = reply_frame(kCmdExchange, 1, {0x90, 0x00});
  Bytes off = status;
  off.back() ^= 0x01;
  // 256 payload bytes: length 01 00, most significant byte first
  const Bytes wide = reply_frame(kCmdExchange, 1, Bytes(256, 0x61));
  Bytes swapped = wide;
  // The length field now reads 1 while 256 payload bytes follow. The check byte is made to hold
  // again, so only the length can give the frame away.
  swapped[3] = 0x00;
  swapped[4] = 0x01;
  swapped.back() = 0;
  for (size_t i = 0; i + 1 < swapped.size(); ++i) swapped.back() ^= swapped[i];
  Bytes shorter = status;  // one payload byte less than the length field claims
  // Index 6 is the second payload byte, so 7 bytes remain where a length of 2 calls for 8.
  shorter.erase(shorter.begin() + 6);
  shorter.back() = 0;
  for (size_t i = 0; i + 1 < shorter.size(); ++i) shorter.back() ^= shorter[i];
  Bytes longer = status;  // a 00 after the check byte: the XOR of all before it holds
  // A whole frame including its check byte XORs to 0, which makes 00 a valid check byte for the 8
  // bytes before it. Only the length field shows that the ninth byte is too many.
  longer.push_back(0x00);
  const struct {
    const char *what;
    Bytes reply;
    bool complete;
  } cases[] = {
      {"nothing", {}, false},
      {"a header alone", Bytes(status.begin(), status.begin() + 5), false},
      {"no payload", reply_frame(kCmdClose, 1, {}), true},
      {"a status", status, true},
      {"all but its check byte", Bytes(status.begin(), status.end() - 1), false},
      {"check byte off", off, false},
      {"256 payload bytes", wide, true},
      {"length bytes swapped", swapped, false},
      {"a byte short of its length field", shorter, false},
      {"a byte beyond its length field", longer, false},
      {"the model reply that fills 16 bytes", reply_frame(0x52, 0, Bytes(10, 'F')), true},
      {"the largest frame", reply_frame(kCmdExchange, 0, Bytes(SAM_APDU_MAX, 0x33)), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sam_reply_complete(c.reply.data(), static_cast<uint32_t>(c.reply.size())), c.complete);
  }
}

// The text is the smaller of the claimed length and the bytes received less six. The last byte
// received counts as the check byte, even when it is really text: 7 bytes claiming 4 give 7 - 6 =
// 1 character, "F". Its value is not tested, as the replies ending in 0x99 show. A claim of 16 is
// accepted, one of 17 refused with an empty text.
TEST(SamReplies, ModelText) {
  const struct {
    const char *what;
    Bytes reply;
    bool formed;
    std::string text;
  } cases[] = {
      {"ten characters", reply_frame(0x52, 0, {'F', 'H', '1', '9', 'C', 'R', '-', 'S', '2', 'X'}),
       true, "FH19CR-S2X"},
      {"empty", reply_frame(0x52, 0, {}), true, ""},
      // length field 12, but the 16-byte buffer held 10 payload bytes and the check byte
      {"claims 12, ten arrived",
       {0x1D, 0x52, 0x00, 0x00, 0x0C, 'F', 'H', '1', '9', 'C', 'R', '1', '2', '3', '4', 0x99},
       true, "FH19CR1234"},
      {"claims 16, ten arrived",
       {0x1D, 0x52, 0x00, 0x00, 0x10, 'F', 'H', '1', '9', 'C', 'R', '1', '2', '3', '4', 0x99},
       true, "FH19CR1234"},
      {"claims 3 of 5 sent", {0x1D, 0x52, 0x00, 0x00, 0x03, 'A', 'B', 'C', 'D', 'E', 0x00}, true,
       "ABC"},
      {"claims 17", {0x1D, 0x52, 0x00, 0x00, 0x11, 'F', 'H', '1', '9', 'C', 'R', 0x00}, false, ""},
      {"claims 0x0100", {0x1D, 0x52, 0x00, 0x01, 0x00, 'F', 'H', '1', '9', 'C', 'R', 0x00}, false,
       ""},
      {"short reply", {0x1D, 0x52, 0x00, 0x00, 0x04, 'F', 'H'}, true, "F"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    char text[SAM_MODEL_TEXT_MAX + 1];
    // The filler exposes a missing terminator: without one right after the text, the string
    // compared below would run on into the Zs. This holds for refused replies too.
    memset(text, 'Z', sizeof text);
    EXPECT_EQ(sam_model_text(c.reply.data(), static_cast<uint32_t>(c.reply.size()), text),
              c.formed);
    EXPECT_EQ(text[SAM_MODEL_TEXT_MAX], '\0');
    EXPECT_EQ(std::string(text), c.text);
  }
}

TEST(SamReplies, ModelPrefix) {
  EXPECT_TRUE(sam_model_matches("FH19CR"));
  EXPECT_TRUE(sam_model_matches("FH19CR-S2"));
  EXPECT_FALSE(sam_model_matches("FH19C"));
  EXPECT_FALSE(sam_model_matches(""));
  const char good[] = "FH19CR";
  for (int i = 0; i < 6; ++i) {
    char m[8];
    memcpy(m, good, sizeof good);
    m[i] = static_cast<char>(m[i] == 'X' ? 'Y' : 'X');
    EXPECT_FALSE(sam_model_matches(m)) << m;
    // Starts from good[i] again, which also undoes the X. Flipping 0x20 turns 'F' into 'f'; a
    // digit becomes a control character, which must not match either.
    m[i] = static_cast<char>(good[i] ^ 0x20);  // case matters too
    EXPECT_FALSE(sam_model_matches(m)) << m;
  }
}

// The result is the protocol in the low half of TD1, or 0 without a TD1. The high bits of T0 tell
// which of TA1, TB1, TC1 and TD1 follow: F0 puts TD1 at ATR index 5, 90 at index 3. The copy count
// is the two length bytes plus the ATR bytes, limited to those that arrived: 10 bytes claiming 40
// give 2 + 4 = 6. E0 to EF count as a status only when they are the sole payload byte.
TEST(SamReplies, OpenProtocolAndAtrCopy) {
  const struct {
    const char *what;
    Bytes reply;
    int expect;
    uint32_t copy;
  } cases[] = {
      {"3B 00: no TD1", reply_frame(0x01, 1, {0x3B, 0x00}), 0, 4},
      {"3B 80 01: TD1 offers T=1", reply_frame(0x01, 1, {0x3B, 0x80, 0x01}), 1, 5},
      {"3B 80 00: TD1 offers T=0", reply_frame(0x01, 1, {0x3B, 0x80, 0x00}), 0, 5},
      {"3B 90 11 81: TA1 first", reply_frame(0x01, 1, {0x3B, 0x90, 0x11, 0x81}), 1, 6},
      {"3B F0 11 22 33 01: TA1 TB1 TC1", reply_frame(0x01, 1, {0x3B, 0xF0, 0x11, 0x22, 0x33, 0x01}),
       1, 8},
      {"3B 70 11 22 33 01: no TD1", reply_frame(0x01, 1, {0x3B, 0x70, 0x11, 0x22, 0x33, 0x01}), 0,
       8},
      {"status E5", reply_frame(0x01, 1, {0xE5}), SAM_ERR_OPEN_STATUS, 0},
      {"status EF", reply_frame(0x01, 1, {0xEF}), SAM_ERR_OPEN_STATUS, 0},
      {"status DF is an ATR byte", reply_frame(0x01, 1, {0xDF}), 0, 3},
      {"E5 in a longer reply", reply_frame(0x01, 1, {0xE5, 0x00}), 0, 4},
      // the length field claims 40 ATR bytes, 4 arrived
      {"claims more than arrived", {0x1D, 0x01, 0x01, 0x00, 0x28, 0x3B, 0x80, 0x01, 0x00, 0x77},
       1, 6},
      // TD1 would sit past the bytes received: it reads as 0
      {"TD1 missing", {0x1D, 0x01, 0x01, 0x00, 0x02, 0x3B, 0xF0, 0x11, 0x00}, 0, 4},
      {"two bytes", {0x01, 0x01}, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A value no case expects, so the count has to be written even when the open fails or the
    // reply is too short.
    uint32_t copy = 0xDEAD;
    EXPECT_EQ(sam_open_result(c.reply.data(), static_cast<uint32_t>(c.reply.size()), &copy),
              c.expect);
    EXPECT_EQ(copy, c.copy);
  }
  // a 12-byte ATR fills indexes 0 to 13 of the array: length bytes first
  Bytes atr12 = {0x3B, 0x8A, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x03, 0x00};
  const Bytes r = reply_frame(0x01, 1, atr12);
  uint32_t copy = 0;
  // TD1 is 0x80, which offers T=0 and announces a TD2 of 0x01. The result 0 shows that the first
  // protocol offered decides, not a later one.
  EXPECT_EQ(sam_open_result(r.data(), static_cast<uint32_t>(r.size()), &copy), 0);
  EXPECT_EQ(copy, 14u);
  EXPECT_EQ(r[3], 0x00);
  EXPECT_EQ(r[4], 0x0C);
}

// A status of 0 means no card at any reply length, whereas E0 to EF do so only in a 7-byte reply,
// where the status is the whole payload. Other values come back unsigned, so FF is 255 and cannot
// be mistaken for a negative error code.
TEST(SamReplies, DetectStatus) {
  const struct {
    const char *what;
    Bytes reply;
    int expect;
  } cases[] = {
      {"present", reply_frame(0x03, 1, {0x01}), 1},
      {"powered", reply_frame(0x03, 1, {0x03}), 3},
      {"status FF", reply_frame(0x03, 1, {0xFF}), 255},
      {"no card", reply_frame(0x03, 1, {0x00}), SAM_ERR_NO_CARD},
      {"low-level E0", reply_frame(0x03, 1, {0xE0}), SAM_ERR_NO_CARD},
      {"low-level EF", reply_frame(0x03, 1, {0xEF}), SAM_ERR_NO_CARD},
      {"E3 in an 8-byte reply", reply_frame(0x03, 1, {0xE3, 0x00}), 0xE3},
      {"0 in an 8-byte reply", reply_frame(0x03, 1, {0x00, 0x05}), SAM_ERR_NO_CARD},
      {"no status byte arrived", {0x03, 0x03}, SAM_ERR_NO_CARD},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sam_detect_result(c.reply.data(), static_cast<uint32_t>(c.reply.size())), c.expect);
  }
}

// The length comes from the bytes received less the six of the frame: 8 bytes give 2 although the
// field claims 0x40. Fewer than six bytes are a read error, while exactly six are a valid empty
// response of 0. A lone payload byte is an error if it is E7, but response data if it is 6A.
TEST(SamReplies, ExchangeLength) {
  const struct {
    const char *what;
    Bytes reply;
    int expect;
  } cases[] = {
      {"90 00", reply_frame(0x04, 1, {0x90, 0x00}), 2},
      {"status 6A is a response byte", reply_frame(0x04, 1, {0x6A}), 1},
      {"low-level E7", reply_frame(0x04, 1, {0xE7}), SAM_ERR_LOWLEVEL},
      {"E7 in a longer reply", reply_frame(0x04, 1, {0xE7, 0x00}), 2},
      {"empty payload", reply_frame(0x04, 1, {}), 0},
      {"length field ignored", {0x1D, 0x04, 0x01, 0x00, 0x40, 0x90, 0x00, 0xC8}, 2},
      {"two bytes", {0x04, 0x04}, SAM_ERR_READ},
      {"five bytes", {0x1D, 0x04, 0x01, 0x00, 0x18}, SAM_ERR_READ},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sam_exchange_result(c.reply.data(), static_cast<uint32_t>(c.reply.size())),
              c.expect);
  }
}

}  // namespace
