// The scripted peer: what its script expects and sends, a mismatch it
// records, and a hang-up that takes the node away.
#include <errno.h>
#include <sys/stat.h>

#include "peer_sim.h"
#include "harness.h"
#include "sim_line.h"

namespace {

using sim_test::Bytes;

// The second step is made to fail: the script wants 09 and the test writes 08. One byte is all
// that step takes, so the mismatch is recorded as soon as it arrives rather than after a time-out,
// and the greeting, which matches, adds no failure.
TEST(PeerSim, RunsItsScriptAndRecordsMismatches) {
  TH_REQUIRE_SANDBOX();
  std::vector<std::string> failures;
  {
    peer_sim::Peer peer({"/dev/ttyPEER0"}, [](peer_sim::Line &l) {
      if (l.expect({0x01, 0x02}, "greeting")) l.send({0x0A, 0x0B});
      l.expect({0x09}, "second");
    });
    const int fd = sim_test::open_line("/dev/ttyPEER0", B9600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sim_test::ask(fd, {0x01, 0x02}, 2), (Bytes{0x0A, 0x0B}));
    th::write_all(fd, Bytes{0x08});
    failures = peer.stop();
    close(fd);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("second"), std::string::npos) << failures[0];
}

TEST(PeerSim, HangUpClosesTheLineAndRemovesTheNode) {
  TH_REQUIRE_SANDBOX();
  peer_sim::Peer peer({"/dev/ttyPEER1"}, [](peer_sim::Line &l) {
    l.take(1);
    l.hang_up();
  });
  const int fd = sim_test::open_line("/dev/ttyPEER1", B9600);
  ASSERT_GE(fd, 0);
  th::write_all(fd, Bytes{0x55});
  // stop() waits for the script and so for its hang-up; the read below then meets a line whose
  // master is closed, which gives end of file or EIO instead of blocking.
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  uint8_t b;
  const ssize_t n = read(fd, &b, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n;
  struct stat st;
  EXPECT_NE(lstat("/dev/ttyPEER1", &st), 0);
  close(fd);
}

}  // namespace
