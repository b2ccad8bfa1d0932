// The far end of a plain serial port: what it sends is there for the next
// read, and what the device side wrote is in the next received().
#include "serial_sim.h"
#include "harness.h"
#include "sim_line.h"

namespace {

using sim_test::Bytes;

TEST(SerialSim, SendsAndKeepsWhatArrives) {
  TH_REQUIRE_SANDBOX();
  serial_sim::FarEnd far(serial_sim::Config{"/dev/ttySIMFAR"});
  const int fd = sim_test::open_line("/dev/ttySIMFAR", B115200);
  ASSERT_GE(fd, 0);
  far.send({0x00, 0x11, 0x13, 0xFF});
  EXPECT_EQ(th::read_exact(fd, 4, 2000), (Bytes{0x00, 0x11, 0x13, 0xFF}));
  EXPECT_EQ(far.received(), Bytes{});
  // received() at once after the write: nothing waits for the far end's thread
  for (int round = 0; round < 50; ++round) {
    const Bytes b = {static_cast<uint8_t>(round), 0x0A, 0x0D};
    th::write_all(fd, b);
    ASSERT_EQ(far.received(), b) << "round " << round;
  }
  // more than the line holds, taken while the writer goes on
  const Bytes big(256 * 1024, 0x5A);
  th::write_all(fd, big);
  EXPECT_EQ(far.received(), big);
  close(fd);
}

TEST(SerialSim, KeepsTheNewestBytesUpToItsLimit) {
  TH_REQUIRE_SANDBOX();
  serial_sim::Config c;
  c.keep = 4;
  c.path = "/dev/ttySIMFAR";
  serial_sim::FarEnd far(c);
  const int fd = sim_test::open_line("/dev/ttySIMFAR", B115200);
  ASSERT_GE(fd, 0);
  th::write_all(fd, Bytes{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(far.received(), (Bytes{3, 4, 5, 6}));
  close(fd);
}

// The simulators' one stop mechanism (terminal::SimThread): a thread asleep
// in poll on its line with no time-out ends at stop(), at once, and a
// simulator starts again on the same path afterwards.
TEST(SerialSim, StopsWhileItsThreadSleepsAndStartsAgain) {
  TH_REQUIRE_SANDBOX();
  serial_sim::FarEnd far;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(far.start(serial_sim::Config{"/dev/ttySIMFAR"}));
    const int fd = sim_test::open_line("/dev/ttySIMFAR", B115200);
    ASSERT_GE(fd, 0);
    th::write_all(fd, Bytes{1, 2});
    EXPECT_EQ(far.received(), (Bytes{1, 2}));
    close(fd);
    const double t0 = th::now_ms();
    far.stop();
    // a stop that had to wait for a time-out of the loop would take it; the
    // loop has none, so without the pipe this would hang
    EXPECT_LT(th::now_ms() - t0, 2000.0);
    EXPECT_NE(access("/dev/ttySIMFAR", F_OK), 0) << "the node goes with the far end";
  }
  far.stop();  // a second stop does nothing
}

}  // namespace
