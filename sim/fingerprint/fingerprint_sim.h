// Fake fingerprint sensor. The node is a FIFO at the device path; a spidev
// cannot be faked by a pseudo-terminal, so SPI_IOC_MESSAGE on a descriptor of
// that FIFO is answered by an ioctl rule on the node (sim/hooks), which
// records every transfer record and answers it; a usleep rule on the armed
// thread sees the driver's sleeps. The bytes that the driver reads come
// through the FIFO: the identification block after the identification
// messages, the pixels of model 0 after the capture's last message, and
// model 1's images as the test feeds them, at will or at each of the
// driver's 20 ms sleeps.
#pragma once

#include <linux/spi/spidev.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fingerprint/protocol.h"

namespace fingerprint_sim {

constexpr int kHeader = 1078;

struct Transfer {
  std::vector<uint8_t> tx;  // len bytes sent (up to 16 kept)
  uint32_t len = 0;
  uint16_t delay_usecs = 0;
  bool others_zero = false;  // speed, word size, cs_change, nbits, word delay, pad
  uint64_t tx_buf = 0, rx_buf = 0;
};

struct Config {
  std::string path = "/dev/fingerprint";
  // Answer to the identification pair (0x50 then 0x20); byte 7 0x12 names the sensor.
  std::vector<uint8_t> ident = default_ident();
  // Model 0: put into the node after the capture's 0x20 message.
  std::vector<uint8_t> pixels;
  // First received byte of successive ready polls (0x21); 1 once they run out.
  // A thousand polls after that the poll message fails, so that a driver
  // which never sees the 1 ends with 9 instead of spinning for ever.
  std::vector<uint8_t> poll_answers;
  // Index (from 0, counted from start or reconfigure) of the SPI message that
  // fails with EIO.
  int fail_message = -1;
  // Model 1: bytes put into the node at the driver's sleep number i (from 0).
  std::vector<std::vector<uint8_t>> at_sleep;
  // Return from the driver's sleeps at once.
  bool skip_sleeps = false;
  // 0 or 1: a finger (place_finger, lift_finger) decides what this model's
  // sensor gives, and pixels, poll_answers and at_sleep are not used. Model 0:
  // with a finger the ready poll answers 1 and the capture sends its image;
  // without one the poll answers 0 for as long as the driver asks. Model 1:
  // see before_read.
  int finger_model = -1;

  static std::vector<uint8_t> default_ident() {
    std::vector<uint8_t> b(kIdentBytes);
    for (int i = 0; i < kIdentBytes; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    b[7] = kSensorId;
    return b;
  }
};

// The sensor. One at a time: the rules that answer it (sim/hooks) are the
// process's, so the simulator's state is the process's one; a start() stops
// whatever ran before, and an instance that is destroyed stops the sensor
// only if it started it.
class Sensor {
 public:
  Sensor() = default;
  explicit Sensor(const Config &config) { start(config); }
  ~Sensor();
  Sensor(const Sensor &) = delete;
  Sensor &operator=(const Sensor &) = delete;
  // Makes the FIFO at config.path (replacing what is there) and arms the fake
  // for the calling thread. False when the FIFO cannot be made.
  bool start(const Config &config);
  // Disarms and removes the node.
  void stop();

  // What it answers: changes what later messages, sleeps and captures
  // answer; counts messages and polls afresh.
  void reconfigure(const Config &config);
  // Puts bytes into the node now.
  void feed(const std::vector<uint8_t> &bytes);
  // Bytes waiting in the node.
  int pending();
  // The finger on the sensor (its pixels, width x height of the model) and off.
  void place_finger(const std::vector<uint8_t> &pixels);
  void lift_finger();
  // Before the driver reads the node, for finger_model 1: the node holds
  // exactly one image while a finger is placed and nothing while none is.
  void before_read();
  // One SPI message made on the node by another process (its descriptor is not
  // this program's): recorded and answered as by the interposed ioctl; returns
  // the ioctl's result, errno set on failure. *not_ready is set when it was a
  // ready poll answered 0 while no finger was placed.
  int transfer(const struct spi_ioc_transfer *message, bool *not_ready = nullptr);

  // What it received: the SPI messages, and forgetting them.
  std::vector<Transfer> received();
  void clear_received();
  // Arguments of the usleep calls made by the armed thread since start.
  std::vector<unsigned> sleeps();

 private:
  bool owner_ = false;
};

// Images and BMP helpers for the tests.
// n pixels: `dark` at 20, one at 21, the rest 250: threshold 21 with `dark`
// pixels below it. Two levels (a < b): threshold a, none below.
std::vector<uint8_t> limit_image(size_t n, size_t dark);
std::vector<uint8_t> two_level_image(size_t n, uint8_t a, uint8_t b);
// A ridge pattern that looks like a fingerprint (for the demo and benchmark).
std::vector<uint8_t> ridge_image(int width, int height, uint32_t seed);
uint32_t le32(const uint8_t *p);
uint16_t le16(const uint8_t *p);

}  // namespace fingerprint_sim
