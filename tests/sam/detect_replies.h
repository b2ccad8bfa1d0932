// Replies to the detect command of reader slot 1 (1D 03 01 00 00 1F) and
// what the link makes of them: shared by the frame checks on plain buffers
// and the transceive checks on a pseudo-terminal. Frames are spelled out
// byte for byte, check byte (XOR of all before it) included.
#pragma once

#include <stdint.h>

#include <vector>

#include "sam/sam.h"

namespace sam_test {

struct DetectReply {
  const char *what;
  std::vector<uint8_t> reply;
  int expect;   // sam_verify_reply / sam_transceive result
  bool on_line;  // also sent over the line (a reply the link can wait out)
};

inline const std::vector<DetectReply> &detect_replies() {
  static const std::vector<DetectReply> rows = {
      {"nothing", {}, SAM_ERR_READ, false},
      {"one byte", {0x1D}, SAM_ERR_REPLY_CMD, true},
      {"one byte that is the code", {0x03}, SAM_ERR_REPLY_CMD, true},
      {"two bytes, both the code", {0x03, 0x03}, 2, true},
      {"two bytes, code second only", {0x1D, 0x03}, SAM_ERR_CHECKSUM, true},
      {"status reply", {0x1D, 0x03, 0x01, 0x00, 0x01, 0x01, 0x1F}, 7, true},
      {"start, slot and length ignored", {0x00, 0x03, 0x07, 0xFF, 0xFF, 0x04}, 6, false},
      {"another command", {0x1D, 0x04, 0x01, 0x00, 0x01, 0x01, 0x18}, SAM_ERR_REPLY_CMD, true},
      {"another command with data", {0x1D, 0x04, 0x01, 0x00, 0x02, 0x90, 0x00, 0x8A},
       SAM_ERR_REPLY_CMD, true},
      {"check byte off", {0x1D, 0x03, 0x01, 0x00, 0x01, 0x01, 0x1E}, SAM_ERR_CHECKSUM, true},
  };
  return rows;
}

}  // namespace sam_test
