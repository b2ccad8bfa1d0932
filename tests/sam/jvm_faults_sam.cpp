// The contact card reader through the JVM while it misbehaves on its port:
// it hangs up half-way through a reply, trickles its replies, floods noise,
// replies with more than the reply buffer holds, vanishes after setup, and
// signals hit the reply wait, the reply read and a write the full line
// holds back (signals are ridden out; the time-outs hold). Each operation
// gives its documented result code, the port is closed by deinit, and the
// simulated reader of the card reader suite is then found and used as usual.
#include <unistd.h>

#include <string>
#include <vector>

#include "faults.h"
#include "peer_sim.h"

#include "sam_sim.h"

// The card reader's ports (one at a time: see sam_sim.h).
static sam_sim::Ports sam_ports;

namespace {

using quality::Faults;
using quality::SignalGuard;
using quality::SignalRain;
using peer_sim::Bytes;

constexpr char kPort[] = "/dev/ttyS0";

Bytes reply(uint8_t cmd, uint8_t slot, const Bytes &payload) { return sam_sim::frame(cmd, slot, payload); }

// Answers the model queries as the card reader does; returns the first
// other frame (empty when none came in time).
Bytes serve_model(peer_sim::Line &l, int timeout_ms = 3000) {
  for (;;) {
    const Bytes h = l.take(5, timeout_ms);
    if (h.size() < 5) return {};
    Bytes f = h;
    const Bytes rest = l.take(((static_cast<size_t>(h[3]) << 8) | h[4]) + 1, 1000);
    f.insert(f.end(), rest.begin(), rest.end());
    if (h[1] == 0x52 || h[1] == 0x72) {
      const std::string model = "FH19CR-Q1";
      l.send(reply(h[1], 0, Bytes(model.begin(), model.end())));
      continue;
    }
    return f;
  }
}

class SamFaults : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    if (!registered(nativeSamCardDetect, 0)) TH_CANNOT_RUN() << "contact card reader not in this build";
    V(nativeSamDeinit);
    for (int u = 1; u < 10; ++u) th::remove_path("/dev/ttyS" + std::to_string(u));
  }
  void TearDown() override {
    if (th::sandbox_active()) V(nativeSamDeinit);
    Faults::TearDown();
  }
  jint detect(jint slot = 1) { return I(nativeSamCardDetect, slot); }
  jint exchange(const Bytes &apdu, jbyteArray resp, jint cap, jint timeout = 0) {
    return I(nativeSamCardExchange, 1, th::new_byte_array(env, apdu), static_cast<jint>(apdu.size()), resp,
             cap, timeout);
  }
  bool logged(const std::string &text) {
    for (const auto &l : log_so_far())
      if (l.text == text) return true;
    return false;
  }
  bool logged_prefix(const std::string &text) {
    for (const auto &l : log_so_far())
      if (l.text.compare(0, text.size(), text) == 0) return true;
    return false;
  }
  // The reader of the card reader suite on the same port: found and used.
  void works_again() {
    V(nativeSamDeinit);
    sam_sim::PortSetup r;
    r.kind = sam_sim::Kind::kReader;
    sam_ports.start(sam_sim::Config{{r}});
    sam_sim::Card card;
    card.present = true;
    card.atr = {0x3B, 0x00};
    sam_ports.set_card(1, card);
    ASSERT_EQ(I(nativeSamInit), 0);
    EXPECT_EQ(detect(1), 1);
    jbyteArray atr = bytes(4);
    EXPECT_EQ(I(nativeSamCardOpen, 1, 0, atr), 0);
    EXPECT_EQ(read_bytes(atr), (Bytes{0x00, 0x02, 0x3B, 0x00}));
    jbyteArray resp = bytes(2);
    EXPECT_EQ(exchange({0x00, 0xA4, 0x04, 0x00}, resp, 2), 2);
    EXPECT_EQ(read_bytes(resp), (Bytes{0x90, 0x00}));
    V(nativeSamDeinit);
    sam_ports.stop();
  }
};

TEST_F(SamFaults, HangUpHalfWayThroughAReply) {
  TH_REQUIRE_SANDBOX();
  const Bytes full = reply(0x04, 1, Bytes(14, 0x90));
  const Bytes half(full.begin(), full.begin() + 10);
  uint8_t x = 0;
  for (size_t i = 0; i < 9; ++i) x ^= half[i];
  ASSERT_NE(x, half[9]);  // so the half cannot pass as a reply of its own
  {
    peer_sim::Peer peer({kPort}, [half](peer_sim::Line &l) {
      if (serve_model(l).empty()) return;
      l.send(half);
      l.hang_up_in_wait();  // the library reads the half and waits for more
    });
    ASSERT_EQ(I(nativeSamInit), 0);
    // the dead line fails the read that waits for the rest: a read error
    jbyteArray resp = bytes(64, 0x11);
    EXPECT_EQ(exchange({0x00, 0xB0, 0x00, 0x00}, resp, 64), -1005);
    EXPECT_TRUE(logged("read err,read 10 total 8214"));
    EXPECT_EQ(read_bytes(resp), Bytes(64, 0x11));
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    EXPECT_EQ(detect(1), -1004);
    EXPECT_TRUE(logged("write err,write 0 total 6"));
    V(nativeSamDeinit);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SamFaults, RepliesTrickleOneByteAtATime) {
  TH_REQUIRE_SANDBOX();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      // the model reply trickles too: the wait is for its first byte only
      const Bytes h = l.take(6);
      const std::string model = "FH19CR-Q1";
      if (h.size() == 6) l.trickle(reply(0x52, 0, Bytes(model.begin(), model.end())), 60);
      const Bytes open = l.take(10);
      // every pause under the 0.1 s that ends a reply
      if (open.size() == 10) l.trickle(reply(0x01, 1, {0x3B, 0x90, 0x11, 0x81}), 60);
    });
    ASSERT_EQ(I(nativeSamInit), 0);
    jbyteArray atr = bytes(6);
    EXPECT_EQ(I(nativeSamCardOpen, 1, 7, atr), 1);  // TD1 at reply offset 8
    EXPECT_EQ(read_bytes(atr), (Bytes{0x00, 0x04, 0x3B, 0x90, 0x11, 0x81}));
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    V(nativeSamDeinit);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SamFaults, FloodOfNoise) {
  TH_REQUIRE_SANDBOX();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      if (serve_model(l).empty()) return;
      l.flood(64 << 20, 3, 1500);
    });
    ASSERT_EQ(I(nativeSamInit), 0);
    // each reply ends where its buffer is full; noise fails the checks
    const jint d = detect(1);
    EXPECT_TRUE(d == -1007 || d == -1008) << d;
    jbyteArray resp = bytes(16, 0x11);
    const jint e = exchange({0x00, 0xA4, 0x04, 0x00}, resp, 16);
    EXPECT_TRUE(e == -1007 || e == -1008) << e;
    EXPECT_EQ(read_bytes(resp), Bytes(16, 0x11));
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    V(nativeSamDeinit);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SamFaults, ReplyLongerThanTheReplyBuffer) {
  TH_REQUIRE_SANDBOX();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      if (serve_model(l).empty()) return;
      // a good status reply, then more than the 64-byte buffer has room for
      Bytes r = reply(0x03, 1, {0x01});
      r.insert(r.end(), 100, 0x5A);
      l.send(r);
      l.sleep_ms(300);
    });
    ASSERT_EQ(I(nativeSamInit), 0);
    // cut at 64 bytes, whose last is then taken for the check byte
    EXPECT_EQ(detect(1), -1008);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    V(nativeSamDeinit);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SamFaults, ExchangeReplyLongerThanTheFrameBuffer) {
  TH_REQUIRE_SANDBOX();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      if (serve_model(l).empty()) return;
      l.send(reply(0x04, 1, Bytes(8994, 0x5A)));  // 9,000 bytes
      l.sleep_ms(300);
    });
    ASSERT_EQ(I(nativeSamInit), 0);
    jbyteArray resp = bytes(9000, 0x11);
    // cut at 8,214 bytes: header 1D 04 01 23 22 and 8,208 bytes 5A check to
    // 0x19, not the 5A that stands where the check byte would be
    EXPECT_EQ(exchange({0x00, 0xB0, 0x00, 0x00}, resp, 9000), -1008);
    EXPECT_EQ(read_bytes(resp), Bytes(9000, 0x11));
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    V(nativeSamDeinit);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SamFaults, ReaderVanishesAfterSetup) {
  TH_REQUIRE_SANDBOX();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) { serve_model(l, 1000); });
    ASSERT_EQ(I(nativeSamInit), 0);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});  // gone, node and all
    EXPECT_EQ(detect(1), -1004);
    EXPECT_EQ(I(nativeSamCardOpen, 1, 0, bytes(64)), -1004);
    EXPECT_EQ(exchange({0x00, 0xA4, 0x04, 0x00}, bytes(8), 8), -1004);
    V(nativeSamCardClose, 1);
    V(nativeSamDeinit);
    EXPECT_EQ(I(nativeSamInit), -1000);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SamFaults, SignalsNeitherEndNorStretchTheWaitForAReply) {
  TH_REQUIRE_SANDBOX();
  SignalGuard guard;
  const int caught = quality::signals_caught();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      // the first detect is answered late, the exchange not at all, the
      // second detect at once
      if (serve_model(l).size() != 6) return;
      l.sleep_ms(300);
      l.send(reply(0x03, 1, {0x02}));
      if (serve_model(l).empty()) return;
      const Bytes detect = serve_model(l);
      if (detect.size() == 6) l.send(reply(0x03, 1, {0x03}));
    });
    ASSERT_EQ(I(nativeSamInit), 0);
    jint d, e;
    int64_t waited;
    {
      SignalRain rain(20, 15);  // all through both waits
      d = detect(1);
      const int64_t start = quality::now_ms();
      e = exchange({0x00, 0xB0, 0x00, 0x00}, bytes(8), 8, 400);
      waited = quality::now_ms() - start;
    }
    EXPECT_GT(quality::signals_caught() - caught, 10);
    // the reply that came during the signals is the detect's answer
    EXPECT_EQ(d, 2);
    // the exchange's time-out holds: no sooner, and not restarted by each signal
    EXPECT_EQ(e, -1005);
    EXPECT_GE(waited, 400);
    EXPECT_LT(waited, 10000);
    EXPECT_TRUE(logged("read timeout"));
    EXPECT_EQ(detect(1), 3);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    V(nativeSamDeinit);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SamFaults, SignalsInTheReadOfAReplyLoseNothing) {
  TH_REQUIRE_SANDBOX();
  SignalGuard guard;
  const int caught = quality::signals_caught();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      if (serve_model(l).empty()) return;
      // unheld: the signals must find the library blocked in its reads
      l.trickle(reply(0x03, 1, {0x01}), 50, false);
      // the next command must not meet the rest of that reply
      const Bytes second = serve_model(l);
      if (second.size() == 6) l.send(reply(0x03, 1, {0x04}));
    });
    ASSERT_EQ(I(nativeSamInit), 0);
    jint d;
    {
      SignalRain rain(60, 15);  // between the bytes, and in the pause that ends the reply
      d = detect(1);
    }
    EXPECT_GT(quality::signals_caught() - caught, 5);
    EXPECT_EQ(d, 1);
    EXPECT_FALSE(logged_prefix("read err,read "));
    EXPECT_EQ(detect(1), 4);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    V(nativeSamDeinit);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SamFaults, AWriteTheFullLineHoldsBackFailsAfterTheStallTimeNotAtASignal) {
  TH_REQUIRE_SANDBOX();
  SignalGuard guard;
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      if (serve_model(l).empty()) return;
      while (!l.stopping()) l.sleep_ms(10);  // and reads nothing more
    });
    ASSERT_EQ(I(nativeSamInit), 0);
    const Bytes apdu(8208, 0x42);
    jint r = 0;
    int calls = 0;
    int64_t last = 0;
    {
      SignalRain rain(0, 25);
      // each frame that fits returns after its 1 ms wait; once the line is
      // full the write waits, through the signals, until the port has taken
      // nothing for 5 s
      while (calls < 60 && r != -1004) {
        const int64_t start = quality::now_ms();
        r = exchange(apdu, bytes(8), 8, 1);
        last = quality::now_ms() - start;
        ++calls;
        if (r != -1004 && r != -1005) break;
      }
    }
    EXPECT_EQ(r, -1004) << "after " << calls << " exchanges";
    EXPECT_GE(last, 5000);
    EXPECT_LT(last, 60000);
    EXPECT_TRUE(logged_prefix("write err,write "));
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    V(nativeSamDeinit);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SamFaults, ReplyThatKeepsTricklingEndsAtItsCapAfterTheTimeOut) {
  TH_REQUIRE_SANDBOX();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      if (serve_model(l).empty()) return;
      // noise, each byte within the 0.1 s that would end a reply, for 3 s
      l.trickle(Bytes(60, 0x42), 50);
    });
    ASSERT_EQ(I(nativeSamInit), 0);
    jbyteArray resp = bytes(64, 0x11);
    const int64_t start = quality::now_ms();
    const jint e = exchange({0x00, 0xA4, 0x04, 0x00}, resp, 64, 1000);
    const int64_t took = quality::now_ms() - start;
    EXPECT_TRUE(e == -1007 || e == -1008) << e;
    // the reply's first byte within the time-out, then at most its cap
    // (silence and twice the largest frame's wire time: 1.53 s)
    EXPECT_LT(took, 1000 + 1530 + 1500);
    V(nativeSamDeinit);  // the line is closed under the trickle
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SamFaults, PortTurnedCookedUnderTheReaderDoesNotHoldAnExchange) {
  TH_REQUIRE_SANDBOX();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      if (serve_model(l).empty()) return;
      // another opener cooks the port; the reply has no newline to end a line
      if (!l.cook()) l.fail("cannot cook the port");
      l.send(reply(0x03, 1, {0x01}));
      while (!l.stopping()) l.sleep_ms(10);
    });
    ASSERT_EQ(I(nativeSamInit), 0);
    const int64_t start = quality::now_ms();
    const jint d = detect(1);
    const int64_t took = quality::now_ms() - start;
    EXPECT_EQ(d, -1005);  // nothing can be read: no reply
    EXPECT_LT(took, 3000 + 1500);  // the detect's time-out, not the newline that never comes
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    V(nativeSamDeinit);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

}  // namespace
