// The magnetic stripe reader's serial protocol as the reader sees it. Written
// from the reader's side, apart from the library's own constants.
//
// Host frames: 02 cmd 31 n data[n] 03 check (XOR of every byte before it).
// The reader answers 02 cmd 06, then either nothing or a count n and n data
// bytes, then 03 and an XOR check; a swipe record is 02 code, blocks of
// (tag, length, status, data), 03 and an XOR check.
#pragma once

#include <stdint.h>

#include <vector>

namespace mcr_sim {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kStx = 0x02, kEtx = 0x03;
constexpr uint8_t kHostMark = 0x31;  // byte 2 of every host frame
constexpr uint8_t kAck = 0x06;       // byte 2 of the reader's answers; a track's status when raw
constexpr uint8_t kBlank = 0x15;     // a track's status when it holds nothing
constexpr uint8_t kCmdSetup = 0x13;
constexpr uint8_t kCmdMode = 0x16;
// Tags of the three tracks' blocks in a swipe record.
constexpr uint8_t kTag1 = 0x25, kTag2 = 0x3F, kTag3 = 0x5E;

// The frames the library sends at Init: the setup (twice) and the mode query.
const Bytes kSetup = {0x02, 0x13, 0x31, 0x05, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x03, 0x8C};
const Bytes kMode = {0x02, 0x16, 0x31, 0x00, 0x03, 0x26};

// The reader's answers.
const Bytes kSetupReply = {0x02, 0x13, 0x06, 0x03, 0x14};
// The 13-byte mode reply; its sixth byte 1 says the reader decodes nothing
// (the library decodes the raw tracks), 0 that it sends text.
inline Bytes mode_reply_13(uint8_t sixth) {
  Bytes r = {0x02, 0x16, 0x06, 0x07, 0x31, sixth, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  uint8_t check = 0;
  for (uint8_t b : r) check ^= b;
  r.push_back(check);
  return r;
}

}  // namespace mcr_sim
