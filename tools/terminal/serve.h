// What the preloaded library in CMD's processes and the terminal's host say
// to each other: one request and (but for kDone) one reply per message, on a
// SOCK_SEQPACKET socket of the sandbox, a connection per thread. Which
// descriptors are the host's business a process reads from kDevices (a
// Devices record), so that one that touches no device never waits for the host.
#pragma once

#include <stdint.h>

namespace terminal_serve {

constexpr char kDirectory[] = "/dev/tessaron-terminal";
constexpr char kSocket[] = "/dev/tessaron-terminal/serve";
constexpr char kDevices[] = "/dev/tessaron-terminal/devices";
constexpr int kMaxLines = 16;
constexpr int kMaxTransfer = 16;  // SPI bytes carried each way
constexpr int kMaxWrite = 256;    // bytes of one write to a sysfs file

enum Kind : uint32_t {
  kHold = 2,         // lines[0..count): hold until their simulators settled
  kDone = 3,         // lines[0..count): the waits on them ended (no reply)
  kSpi = 4,          // one SPI message on the fingerprint node
  kSensorRead = 5,   // a read of the fingerprint node follows
  kSysfsWrite = 6,   // a write to a file below /sys/class
};

struct Request {
  uint32_t kind;
  uint32_t count;                 // lines (kHold, kDone) or bytes in data (kSysfsWrite)
  uint64_t lines[kMaxLines];      // device numbers of served lines
  uint32_t spi_len;
  uint16_t spi_delay_usecs;
  uint8_t spi_tx[kMaxTransfer];
  char path[256];                 // kSysfsWrite
  uint8_t data[kMaxWrite];
};

constexpr int64_t kNotMine = -2;  // kSysfsWrite: a file the host does not simulate

struct Reply {
  int64_t result;  // kSpi: the ioctl's; kSysfsWrite: the write's, or kNotMine
  int32_t error;   // errno when result is -1
  uint8_t spi_rx[kMaxTransfer];
};

struct Devices {
  uint32_t lines;
  uint64_t line_devices[kMaxLines];  // st_rdev of the served lines' device side
  uint64_t sensor_device, sensor_inode;  // the fingerprint node (a FIFO)
  uint64_t sysfs_device;                 // st_dev of the files below /sys/class
};

}  // namespace terminal_serve
