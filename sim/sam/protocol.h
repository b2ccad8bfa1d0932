// The contact card reader's protocol as the reader sees it. Written from the
// reader's side, apart from the library's own constants, so that a test
// comparing the library's frames with these checks it against the device.
//
// Command: start byte, command, reader slot, payload length (2 bytes, high
// first), payload, check (XOR of every byte before it). Model query A starts
// with 1F, every other command and every reply with 1D. Reply: 1D, the
// command it answers, slot, length, payload, check.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sam_sim {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kStart = 0x1D;        // replies, and every command but model query A
constexpr uint8_t kStartModelA = 0x1F;  // model query A

constexpr uint8_t kCmdOpen = 0x01;      // power the card up; answered with its ATR
constexpr uint8_t kCmdClose = 0x02;
constexpr uint8_t kCmdDetect = 0x03;    // answered with the presence status
constexpr uint8_t kCmdExchange = 0x04;  // one APDU; answered with the card's response
constexpr uint8_t kCmdModelA = 0x52;
constexpr uint8_t kCmdModelB = 0x72;

// One-byte statuses of the reader itself.
constexpr uint8_t kStatusNoCard = 0xE1;   // open or exchange with no card in the slot
constexpr uint8_t kStatusMute = 0xE2;     // exchange: the card did not answer in its time
constexpr uint8_t kStatusBadSlot = 0xE4;  // a slot the reader does not have
constexpr uint8_t kPresent = 0x01;        // detect: a card is in

// The model the reader names unless told otherwise.
const char kModel[] = "FH19CR-S2";

// A frame with this start byte: start, cmd, slot, length, payload, check.
inline Bytes frame_with(uint8_t start, uint8_t cmd, uint8_t slot, const Bytes &payload) {
  // one byte at a time: GCC 12 misreads an insert after a short initializer
  Bytes f;
  f.reserve(payload.size() + 6);
  for (uint8_t b : {start, cmd, slot, static_cast<uint8_t>(payload.size() >> 8),
                    static_cast<uint8_t>(payload.size())})
    f.push_back(b);
  for (uint8_t b : payload) f.push_back(b);
  uint8_t x = 0;
  for (uint8_t b : f) x ^= b;
  f.push_back(x);
  return f;
}

// A reply frame (or a command with the 1D start).
inline Bytes frame(uint8_t cmd, uint8_t slot, const Bytes &payload) {
  return frame_with(kStart, cmd, slot, payload);
}

}  // namespace sam_sim
