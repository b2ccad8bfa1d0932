// The receipt printer's protocol as the printer sees it: the frames it acts
// on and the answers it gives. Written from the printer's side, apart from
// the library's own constants, so that a test comparing the library's bytes
// with these checks the library against the device and not against itself.
//
// 1F 71 ..      probe, answered 40 00 00 00
// 1F 73 .. (12) switch to 115200, XOR of bytes 0..10 in byte 11; answered 1F 73 00 00
// 03 FF code 00 <arg, 4 bytes LE> <length, 2 bytes LE> <header check> <data check> <data>
//               header check: XOR of bytes 0..9; data check: XOR of the data.
// Answers to 03 FF frames: 03 FF code 00 00 00 00 00 08 00 <result> <XOR of tail> <tail, 8 bytes>.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace printer_sim {

using Bytes = std::vector<uint8_t>;

constexpr int kSlow = 9600;     // where a printer after power-up may listen
constexpr int kFast = 115200;   // where the library wants it

// Codes of the 03 FF frames.
constexpr uint8_t kCodeQuery = 0x20;     // device query; the answer's tail is the model
constexpr uint8_t kCodeSetSpeed = 0x2B;  // argument: the new speed in baud
constexpr uint8_t kCodeBlock = 0x2E;     // one 256-byte firmware block
constexpr uint8_t kCodeUpdate = 0x2F;    // argument 0: begin update; FFFFFFFF: end update
constexpr uint8_t kBeginAccepted = 0x52; // begin update's result when the printer takes it
constexpr size_t kBlockSize = 256;
constexpr size_t kFrameHead = 12;        // a 03 FF frame's bytes before its data

// Software flow control bytes the printer sends (the line discipline takes them).
constexpr uint8_t kXoff = 0x13, kXon = 0x11;

inline uint8_t xor_of(const uint8_t *b, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= b[i];
  return x;
}

// A 03 FF frame with both checks.
inline Bytes frame_03ff(uint8_t code, uint32_t arg, const Bytes &data = {}) {
  Bytes f = {0x03,
             0xFF,
             code,
             0x00,
             static_cast<uint8_t>(arg),
             static_cast<uint8_t>(arg >> 8),
             static_cast<uint8_t>(arg >> 16),
             static_cast<uint8_t>(arg >> 24),
             static_cast<uint8_t>(data.size()),
             static_cast<uint8_t>(data.size() >> 8)};
  f.push_back(xor_of(f.data(), f.size()));
  f.push_back(xor_of(data.data(), data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The frames as they must arrive.
const Bytes kProbe = {0x1F, 0x71, 0x01, 0x04, 0x00};
const Bytes kSwitch = {0x1F, 0x73, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x68};
// Device query: header check 0xD4, data check of "DEVICE??" 0x18.
const Bytes kQuery = {0x03, 0xFF, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,
                      0xD4, 0x18, 'D',  'E',  'V',  'I',  'C',  'E',  '?',  '?'};
// Set line speed to 115200 (0x0001C200).
const Bytes kSetSpeed = {0x03, 0xFF, 0x2B, 0x00, 0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00};
const Bytes kBegin = {0x03, 0xFF, 0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD3, 0x00};
const Bytes kEnd = {0x03, 0xFF, 0x2F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xD3, 0x00};

// Every frame above, named, so the self-test checks each one's checks and a
// new frame needs no row of its own there.
struct NamedFrame {
  const char *name;
  const Bytes *bytes;
};
const NamedFrame kFrames[] = {{"probe", &kProbe},         {"switch", &kSwitch},
                              {"device query", &kQuery}, {"set speed", &kSetSpeed},
                              {"begin update", &kBegin}, {"end update", &kEnd}};

// Each native's conversation as the printer sees it: the frames it sends, in
// order, at the line's speed. Tests that expect exact traffic build it from
// these, so a new frame in a conversation is one entry here.
// The model query: its last frame is the device query whose answer decides.
const std::vector<Bytes> kModelQuery = {kQuery};
// The firmware update: these frames, then the image's blocks (block_frame),
// then the closing ones. It opens with its own device query, which checks the model.
const std::vector<Bytes> kUpdateOpening = {kQuery, kBegin};
const std::vector<Bytes> kUpdateClosing = {kEnd};

// Firmware block `index` of an image: its 256 bytes (the image's tail padded
// with 0xFF), the block's index byte (index % 256) at byte 5, length 256.
inline Bytes block_frame(const Bytes &image, size_t index) {
  Bytes data(kBlockSize, 0xFF);
  for (size_t i = 0; i < kBlockSize && index * kBlockSize + i < image.size(); ++i)
    data[i] = image[index * kBlockSize + i];
  return frame_03ff(kCodeBlock, static_cast<uint32_t>(index % 256) << 8, data);
}

// The answers.
const Bytes kProbeAnswer = {0x40, 0x00, 0x00, 0x00};
const Bytes kSwitchAnswer = {0x1F, 0x73, 0x00, 0x00};
// To a 03 FF frame: result at byte 10 (the answered frame's header check, but
// kBeginAccepted to a begin update and a block's check turned when its data
// check fails), an 8-byte tail (the model, cut or
// 0-padded, for the device query; zeros else) with its XOR at byte 11.
inline Bytes answer_03ff(uint8_t code, uint8_t result, const std::string &tail = "") {
  Bytes a = {0x03, 0xFF, code, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, result, 0x00};
  uint8_t t[8] = {};
  for (size_t i = 0; i < tail.size() && i < 8; ++i) t[i] = static_cast<uint8_t>(tail[i]);
  a[11] = xor_of(t, 8);
  a.insert(a.end(), t, t + 8);
  return a;
}

}  // namespace printer_sim
