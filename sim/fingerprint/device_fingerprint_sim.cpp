// The fingerprint sensor simulator through the interposed ioctl: the
// identification block, ready polls and a failing message.
#include <linux/spi/spidev.h>

#include "fingerprint_sim.h"
#include "harness.h"
#include "sim_line.h"

// The fingerprint sensor (one at a time: see fingerprint_sim.h).
static fingerprint_sim::Sensor sensor;

namespace {

using sim_test::Bytes;

// One SPI message of len bytes starting with command; the two answer bytes in *rx.
int message(int fd, uint8_t command, uint8_t rx[2]) {
  uint8_t tx[2] = {command, 0x00};
  struct spi_ioc_transfer x = {};
  x.tx_buf = reinterpret_cast<uintptr_t>(tx);
  x.rx_buf = reinterpret_cast<uintptr_t>(rx);
  x.len = 2;
  return ioctl(fd, SPI_IOC_MESSAGE(1), &x);
}

TEST(FingerprintSim, IdentifiesPollsAndFails) {
  TH_REQUIRE_SANDBOX();
  fingerprint_sim::Config c;
  c.poll_answers = {0x00, 0x07};
  c.fail_message = 5;
  ASSERT_TRUE(sensor.start(c));
  const int fd = open("/dev/fingerprint", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t rx[2];
  ASSERT_EQ(message(fd, 0x50, rx), 2);
  ASSERT_EQ(message(fd, 0x20, rx), 2);
  // the identification block: A0..AF with byte 7 naming the sensor (0x12)
  EXPECT_EQ(th::read_exact(fd, 16, 2000),
            (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x12, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
                   0xAD, 0xAE, 0xAF}));
  // polls answer the configured bytes, then 1 (second byte 0 only with the 1)
  const Bytes want[] = {{0x00, 0x01}, {0x07, 0x01}, {0x01, 0x00}};
  for (const Bytes &w : want) {
    ASSERT_EQ(message(fd, 0x21, rx), 2);
    EXPECT_EQ(Bytes(rx, rx + 2), w);
  }
  errno = 0;
  EXPECT_EQ(message(fd, 0x21, rx), -1);  // message index 5
  EXPECT_EQ(errno, EIO);
  const auto t = sensor.received();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].tx, (Bytes{0x50, 0x00}));
  EXPECT_TRUE(t[0].others_zero);
  close(fd);
  sensor.stop();
}

// A message from another process: through transfer(), not the ioctl.
int transfer(uint8_t command, uint8_t rx[2], bool *not_ready) {
  uint8_t tx[2] = {command, 0x00};
  struct spi_ioc_transfer x = {};
  x.tx_buf = reinterpret_cast<uintptr_t>(tx);
  x.rx_buf = reinterpret_cast<uintptr_t>(rx);
  x.len = 2;
  return sensor.transfer(&x, not_ready);
}

TEST(FingerprintSim, Model0FingerDecidesTheReadyPollAndThePixels) {
  TH_REQUIRE_SANDBOX();
  fingerprint_sim::Config c;
  c.finger_model = 0;
  c.poll_answers = {0x01};  // not used: the finger decides
  ASSERT_TRUE(sensor.start(c));
  const int fd = open("/dev/fingerprint", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t rx[2];
  bool not_ready = false;
  for (int i = 0; i < 2000; ++i) {  // past the give-up of scripted polls
    ASSERT_EQ(transfer(0x21, rx, &not_ready), 2);
    ASSERT_EQ(Bytes(rx, rx + 2), (Bytes{0x00, 0x01})) << "poll " << i;
    ASSERT_TRUE(not_ready);
  }
  const Bytes finger = fingerprint_sim::ridge_image(152, 200, 7);
  sensor.place_finger(finger);
  ASSERT_EQ(transfer(0x21, rx, &not_ready), 2);
  EXPECT_EQ(Bytes(rx, rx + 2), (Bytes{0x01, 0x00}));
  EXPECT_FALSE(not_ready);
  ASSERT_EQ(transfer(0x20, rx, &not_ready), 2);
  EXPECT_EQ(th::read_exact(fd, finger.size(), 2000), finger);
  sensor.lift_finger();
  ASSERT_EQ(transfer(0x21, rx, &not_ready), 2);
  EXPECT_EQ(rx[0], 0x00);
  ASSERT_EQ(transfer(0x20, rx, &not_ready), 2);
  EXPECT_EQ(sensor.pending(), 0) << "no finger, no pixels";
  close(fd);
  sensor.stop();
}

TEST(FingerprintSim, Model1NodeHoldsOneImageWhileAFingerIsPlaced) {
  TH_REQUIRE_SANDBOX();
  fingerprint_sim::Config c;
  c.finger_model = 1;
  ASSERT_TRUE(sensor.start(c));
  const int fd = open("/dev/fingerprint", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sensor.before_read();
  EXPECT_EQ(sensor.pending(), 0);
  const Bytes a = fingerprint_sim::ridge_image(192, 192, 1), b = fingerprint_sim::ridge_image(192, 192, 2);
  sensor.place_finger(a);
  for (int capture = 0; capture < 2; ++capture) {
    sensor.before_read();
    EXPECT_EQ(sensor.pending(), static_cast<int>(a.size()));
    EXPECT_EQ(th::read_exact(fd, a.size(), 2000), a) << "capture " << capture;
  }
  sensor.before_read();
  sensor.place_finger(b);  // the image left in the node goes
  sensor.before_read();
  EXPECT_EQ(th::read_exact(fd, b.size(), 2000), b);
  sensor.before_read();
  sensor.lift_finger();
  EXPECT_EQ(sensor.pending(), 0);
  sensor.before_read();
  EXPECT_EQ(sensor.pending(), 0);
  close(fd);
  sensor.stop();
}

}  // namespace
