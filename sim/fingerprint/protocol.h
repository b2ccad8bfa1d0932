// The fingerprint sensor's SPI messages as the sensor sees them. Written from
// the sensor's side, apart from the library's own constants.
//
// Each message is two bytes, a command and 00. Identification: 50, then 20,
// after which the node holds the 16-byte identification block (byte 7 names
// the sensor). Capture: 21 polled until its first received byte is 1 (the
// image is ready), then 20, after which the node holds the pixels.
#pragma once

#include <stdint.h>

#include <vector>

namespace fingerprint_sim {

constexpr uint8_t kCmdIdentify = 0x50;  // the identification's first message
constexpr uint8_t kCmdRead = 0x20;      // hands over the identification block or the image
constexpr uint8_t kCmdReady = 0x21;     // ready poll: first received byte 1 when ready
constexpr uint8_t kSensorId = 0x12;     // byte 7 of the identification block
constexpr int kIdentBytes = 16;

// A message as the driver must send it.
inline std::vector<uint8_t> message(uint8_t command) { return {command, 0x00}; }

}  // namespace fingerprint_sim
