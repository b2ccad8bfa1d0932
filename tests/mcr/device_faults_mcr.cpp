// Device faults of the magnetic stripe reader through the stand-in virtual
// machine (see standin_faults.h).

#include <string>
#include <vector>

#include "harness.h"
#include "peer_sim.h"
#include "standin_faults.h"

namespace {

using peer_sim::Bytes;
using namespace standin_faults;  // the shared fault fixture of these suites

// ---- magnetic card reader ------------------------------------------------------

const Bytes kModeReply = {0x02, 0x16, 0x06, 0x00, 0x08, 0x01, 0, 0, 0, 0, 0, 0x03, 0x00};

bool mcr_serve_setup(peer_sim::Line &l) {
  for (int i = 0; i < 3; ++i) {
    const Bytes head = l.take(4, 3000);
    if (head.size() < 4 || head[0] != 0x02) return false;
    l.take(static_cast<size_t>(head[3]) + 2, 1000);
    l.send(head[1] == 0x16 ? kModeReply : Bytes{0x02, 0x13, 0x06, 0x03, 0x14});
  }
  l.wait_taken();  // init has read the mode reply: what comes next is the swipe's
  return true;
}

TEST_F(ReaderFaults, MagneticCardReader) {
  auto init = native<NoArgs>("nativeMcrInit");
  auto deinit = native<NoArgs>("nativeMcrDeInit");
  auto query = native<NoArgs>("nativeMcrQuery");
  auto track = native<Track>("nativeMcrGetTrack");
  if (init == nullptr) TH_CANNOT_RUN() << "magnetic card reader not in this build";
  for (const char *p : {"/dev/ttyMCR1", "/dev/ttyMCR6", "/dev/ttyMCR7", "/dev/mcr"}) th::remove_path(p);
  SignalGuard guard;

  // a swipe cut by a hang-up, then a dead line
  rounds("magnetic reader: hang-up in the middle of a swipe", 3, [&] {
    peer_sim::Peer peer({"/dev/ttyMCR0"}, [](peer_sim::Line &l) {
      if (!mcr_serve_setup(l)) return;
      l.send({0x02, 0x03, 0x25, 0x01, 0x30, 0x41, 0x3F, 0x00});
      l.sleep_ms(100);
      l.hang_up();
    });
    EXPECT_EQ(init(env, nullptr), 13);
    EXPECT_EQ(query(env, nullptr), 0);
    FakeArray t{Bytes(128, 0)};
    EXPECT_EQ(track(env, nullptr, 2, array(&t)), 1);
    EXPECT_EQ(t.bytes[0], 88);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    EXPECT_EQ(query(env, nullptr), -1);
    EXPECT_EQ(deinit(env, nullptr), 0);
  });

  // a record longer than the record buffer, and noise
  rounds("magnetic reader: record longer than the buffer, then noise", 3, [&] {
    peer_sim::Peer peer({"/dev/ttyMCR0"}, [](peer_sim::Line &l) {
      if (!mcr_serve_setup(l)) return;
      Bytes r = {0x02, 0x03};
      for (uint8_t tag : {0x25, 0x3F, 0x5E}) {
        r.insert(r.end(), {tag, 0xFF, 0x06});
        r.insert(r.end(), 255, 0x01);
      }
      l.send(r);
      l.flood(6000, 17, 2000);
    });
    EXPECT_EQ(init(env, nullptr), 13);
    for (int q = 0; q < 40; ++q) {
      const jint r = query(env, nullptr);
      ASSERT_TRUE(r == 0 || r == -1);
      for (int n = 1; n <= 3; ++n) {
        FakeArray t{Bytes(128, 0)};
        const jint len = track(env, nullptr, n, array(&t));
        EXPECT_TRUE(len >= 0 && len <= 128) << len;
      }
      if (r == -1 && q > 10) break;
    }
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    EXPECT_EQ(deinit(env, nullptr), 0);
  });

  // signals in the middle of a trickled swipe, then a short track array
  rounds("magnetic reader: signal in the middle of a swipe, short track array", 3, [&] {
    peer_sim::Peer peer({"/dev/ttyMCR0"}, [](peer_sim::Line &l) {
      if (!mcr_serve_setup(l)) return;
      l.sleep_ms(100);
      // unheld: the signal must find the library blocked in a read
      l.trickle({0x02, 0x03, 0x25, 0x02, 0x30, 0x41, 0x42, 0x3F, 0x00, 0x15, 0x5E, 0x00, 0x15, 0x03, 0x00},
                40, false);
    });
    EXPECT_EQ(init(env, nullptr), 13);
    jint q;
    {
      SignalLater s(350);
      q = query(env, nullptr);
    }
    EXPECT_EQ(q, 0);
    FakeArray t{Bytes(1, 0)};
    th::standin_pending() = false;
    EXPECT_EQ(track(env, nullptr, 1, array(&t)), 1);  // track 1 is the status 0x30
    EXPECT_FALSE(th::standin_pending());
    FakeArray none{Bytes()};
    EXPECT_EQ(track(env, nullptr, 1, array(&none)), 1);
    EXPECT_TRUE(th::standin_pending());
    th::standin_pending() = false;
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    EXPECT_EQ(deinit(env, nullptr), 0);
  });
}

}  // namespace
