// The contact card reader while it misbehaves on its port, one row per
// scenario, run by both backends (fault_kit.h; jvm_faults_sam.cpp,
// device_faults_sam.cpp): it hangs up half-way through a reply, trickles its
// replies, floods noise, replies with more than the reply buffer holds,
// vanishes after setup, and signals hit the reply wait, the reply read and a
// write the full line holds back (signals are ridden out; the time-outs
// hold). Each operation gives its documented result code, the port is closed
// by deinit, and the simulated reader of the card reader suite is then found
// and used as usual.
#pragma once

#include <string>
#include <vector>

#include "card_reader.h"
#include "fault_kit.h"
#include "peer_sim.h"
#include "sam_sim.h"


namespace sam_faults {

using kit::Bytes;
using kit::Caller;

constexpr char kPort[] = "/dev/ttyS0";

// The reader's frames and replies (sim/sam/protocol.h).
using sam_sim::frame;
using sam_sim::kCmdDetect;
using sam_sim::kCmdExchange;
using sam_sim::kCmdModelA;
using sam_sim::kCmdModelB;
using sam_sim::kCmdOpen;
using sam_sim::kPresent;

// Answers the model queries as the card reader does; returns the first
// other frame (empty when none came in time).
inline Bytes serve_model(peer_sim::Line &l, int timeout_ms = 3000) {
  for (;;) {
    const Bytes h = l.take(5, timeout_ms);
    if (h.size() < 5) return {};
    Bytes f = h;
    const Bytes rest = l.take(((static_cast<size_t>(h[3]) << 8) | h[4]) + 1, 1000);
    f.insert(f.end(), rest.begin(), rest.end());
    if (h[1] != kCmdModelA && h[1] != kCmdModelB) return f;
    const std::string model = "FH19CR-Q1";
    l.send(frame(h[1], 0, Bytes(model.begin(), model.end())));
  }
}

inline jint init(Caller &c) { return kit::nativeSamInit(c); }
inline void deinit(Caller &c) { kit::nativeSamDeinit(c); }
inline jint detect(Caller &c, jint slot = 1) { return kit::nativeSamCardDetect(c, slot); }
inline jint exchange(Caller &c, const Bytes &apdu, jbyteArray resp, jint cap, jint timeout = 0) {
  return kit::nativeSamCardExchange(c, 1, kit::bytes(c, apdu), static_cast<jint>(apdu.size()), resp, cap, timeout);
}

inline void set_up(Caller &c) {
  kit::nativeSamDebubOn(c, JNI_FALSE);
  deinit(c);
  for (int u = 1; u < 10; ++u) th::remove_path("/dev/ttyS" + std::to_string(u));
}

// The reader of the card reader suite on the same port: found and used.
inline void works_again(Caller &c) {
  deinit(c);
  th::start_card_reader();
  ASSERT_EQ(init(c), 0);
  EXPECT_EQ(detect(c, 1), 1);
  jbyteArray atr = kit::bytes(c, 4);
  EXPECT_EQ(kit::nativeSamCardOpen(c, 1, 0, atr), 0);
  EXPECT_EQ(kit::read(c, atr), (Bytes{0x00, 0x02, 0x3B, 0x00}));
  jbyteArray resp = kit::bytes(c, 2);
  EXPECT_EQ(exchange(c, {0x00, 0xA4, 0x04, 0x00}, resp, 2), 2);
  EXPECT_EQ(kit::read(c, resp), (Bytes{0x90, 0x00}));
  deinit(c);
  sam_ports.stop();
}

inline constexpr kit::Subsystem kSubsystem = {"SamFaults", "contact card reader", kit::k_nativeSamCardDetect,
                                              set_up, deinit, works_again};

inline constexpr kit::Scenario kRows[] = {
    {"HangUpHalfWayThroughAReply", kit::kBoth,
     [](Caller &c) {
       const Bytes full = frame(kCmdExchange, 1, Bytes(14, 0x90));
       const Bytes half(full.begin(), full.begin() + 10);
       uint8_t x = 0;
       for (size_t i = 0; i < 9; ++i) x ^= half[i];
       ASSERT_NE(x, half[9]);  // so the half cannot pass as a reply of its own
       peer_sim::Peer peer({kPort}, [half](peer_sim::Line &l) {
         if (serve_model(l).empty()) return;
         l.send(half);
         l.hang_up_in_wait();  // the library reads the half and waits for more
       });
       ASSERT_EQ(init(c), 0);
       // the dead line fails the read that waits for the rest: a read error
       jbyteArray resp = kit::bytes(c, 64, 0x11);
       EXPECT_EQ(exchange(c, {0x00, 0xB0, 0x00, 0x00}, resp, 64), -1005);
       if (c.jvm()) {  // the log is seen in the JVM's captured output
         EXPECT_TRUE(kit::logged(c, "read err,read 10 total 8214"));
       }
       EXPECT_EQ(kit::read(c, resp), Bytes(64, 0x11));
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(detect(c, 1), -1004);
       if (c.jvm()) {  // the log is seen in the JVM's captured output
         EXPECT_TRUE(kit::logged(c, "write err,write 0 total 6"));
       }
     }},
    // the trace makes a text per frame: it must go back each time
    {"HangUpHalfWayThroughAStatusReplyWithTheTraceOn", kit::kBoth,
     [](Caller &c) {
       kit::nativeSamDebubOn(c, JNI_TRUE);
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         if (serve_model(l).empty()) return;
         const Bytes r = frame(kCmdDetect, 1, Bytes(10, 0x01));
         l.send(Bytes(r.begin(), r.begin() + 8));
         l.hang_up_in_wait();  // while the library waits for the rest
       });
       EXPECT_EQ(init(c), 0);
       EXPECT_EQ(detect(c, 1), -1005);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(exchange(c, Bytes(4, 0), kit::bytes(c, 8), 8), -1004);
       EXPECT_EQ(kit::nativeSamCardOpen(c, 1, 0, nullptr), -1004);
       kit::nativeSamCardClose(c, 1);
       kit::nativeSamDebubOn(c, JNI_FALSE);
     }},
    {"RepliesTrickleOneByteAtATime", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         // the model reply trickles too: the wait is for its first byte only
         const Bytes h = l.take(6);
         const std::string model = "FH19CR-Q1";
         if (h.size() == 6) l.trickle(frame(kCmdModelA, 0, Bytes(model.begin(), model.end())), 60);
         const Bytes open = l.take(10);
         // every pause under the silence that ends a reply (SAM_SILENCE_MS)
         if (open.size() == 10) l.trickle(frame(kCmdOpen, 1, {0x3B, 0x90, 0x11, 0x81}), 60);
       });
       ASSERT_EQ(init(c), 0);
       jbyteArray atr = kit::bytes(c, 6);
       EXPECT_EQ(kit::nativeSamCardOpen(c, 1, 7, atr), 1);  // TD1 at reply offset 8
       EXPECT_EQ(kit::read(c, atr), (Bytes{0x00, 0x04, 0x3B, 0x90, 0x11, 0x81}));
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"FloodOfNoise", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         if (serve_model(l).empty()) return;
         l.flood(64 << 20, 3, 1500);
       });
       ASSERT_EQ(init(c), 0);
       // each reply ends where its buffer is full; noise fails the checks
       const jint d = detect(c, 1);
       EXPECT_TRUE(d == -1007 || d == -1008) << d;
       jbyteArray resp = kit::bytes(c, 16, 0x11);
       const jint e = exchange(c, {0x00, 0xA4, 0x04, 0x00}, resp, 16);
       EXPECT_TRUE(e == -1007 || e == -1008) << e;
       EXPECT_EQ(kit::read(c, resp), Bytes(16, 0x11));
       const jint big = exchange(c, Bytes(300, 0x42), kit::bytes(c, 16), 16);
       EXPECT_TRUE(big == -1007 || big == -1008) << big;
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"ReplyLongerThanTheReplyBuffer", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         if (serve_model(l).empty()) return;
         // a good status reply, then more than the 64-byte buffer has room for
         Bytes r = frame(kCmdDetect, 1, {kPresent});
         r.insert(r.end(), 100, 0x5A);
         l.send(r);
         l.sleep_ms(300);
       });
       ASSERT_EQ(init(c), 0);
       // cut at 64 bytes, whose last is then taken for the check byte
       EXPECT_EQ(detect(c, 1), -1008);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"ExchangeReplyLongerThanTheFrameBuffer", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         if (serve_model(l).empty()) return;
         l.send(frame(kCmdExchange, 1, Bytes(8994, 0x5A)));  // 9,000 bytes
         l.sleep_ms(300);
       });
       ASSERT_EQ(init(c), 0);
       jbyteArray resp = kit::bytes(c, 9000, 0x11);
       // cut at 8,214 bytes: header 1D 04 01 23 22 and 8,208 bytes 5A check to
       // 0x19, not the 5A that stands where the check byte would be
       EXPECT_EQ(exchange(c, {0x00, 0xB0, 0x00, 0x00}, resp, 9000), -1008);
       EXPECT_EQ(kit::read(c, resp), Bytes(9000, 0x11));
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    // a response array shorter than the capacity given: the platform's
    // exception, and nothing lost
    {"ResponseArrayShorterThanItsCapacity", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         if (serve_model(l).size() == 10) l.send(frame(kCmdExchange, 1, Bytes(40, 0x61)));
       });
       EXPECT_EQ(init(c), 0);
       const jint n = exchange(c, Bytes(4, 0), kit::bytes(c, 8), 100);
       // the JVM hands Java the exception, not the native's result
       EXPECT_EQ(n, c.jvm() ? 0 : 40);
       EXPECT_EQ(c.raised, kit::kBounds);
       c.raised.clear();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"ReaderVanishesAfterSetup", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) { serve_model(l, 1000); });
       ASSERT_EQ(init(c), 0);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});  // gone, node and all
       EXPECT_EQ(detect(c, 1), -1004);
       EXPECT_EQ(kit::nativeSamCardOpen(c, 1, 0, kit::bytes(c, 64)), -1004);
       EXPECT_EQ(exchange(c, {0x00, 0xA4, 0x04, 0x00}, kit::bytes(c, 8), 8), -1004);
       kit::nativeSamCardClose(c, 1);
       deinit(c);
       EXPECT_EQ(init(c), -1000);
     }},
    {"SignalsNeitherEndNorStretchTheWaitForAReply", kit::kBoth,
     [](Caller &c) {
       kit::SignalGuard guard;
       const int caught = kit::signals_caught();
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         // the first detect is answered late, the exchange not at all, the
         // second detect at once
         if (serve_model(l).size() != 6) return;
         l.sleep_ms(300);
         l.send(frame(kCmdDetect, 1, {0x02}));
         if (serve_model(l).empty()) return;
         const Bytes detect = serve_model(l);
         if (detect.size() == 6) l.send(frame(kCmdDetect, 1, {0x03}));
       });
       ASSERT_EQ(init(c), 0);
       jint d, e;
       double waited;
       {
         kit::SignalRain rain(20, 15);  // all through both waits
         d = detect(c, 1);
         const double start = th::now_ms();
         e = exchange(c, {0x00, 0xB0, 0x00, 0x00}, kit::bytes(c, 8), 8, 400);
         waited = th::now_ms() - start;
       }
       EXPECT_GT(kit::signals_caught() - caught, 10);
       // the reply that came during the signals is the detect's answer
       EXPECT_EQ(d, 2);
       // the exchange's time-out holds: no sooner, and not restarted by each signal
       EXPECT_EQ(e, -1005);
       EXPECT_GE(waited, 400 - kit::kClockGrain);
       EXPECT_LT(waited, 10000);
       if (c.jvm()) {  // the log is seen in the JVM's captured output
         EXPECT_TRUE(kit::logged(c, "read timeout"));
       }
       EXPECT_EQ(detect(c, 1), 3);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"SignalsInTheReadOfAReplyLoseNothing", kit::kBoth,
     [](Caller &c) {
       kit::SignalGuard guard;
       const int caught = kit::signals_caught();
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         if (serve_model(l).empty()) return;
         // unheld: the signals must find the library blocked in its reads
         l.trickle(frame(kCmdDetect, 1, {kPresent}), 50, false);
         // the next command must not meet the rest of that reply
         const Bytes second = serve_model(l);
         if (second.size() == 6) l.send(frame(kCmdDetect, 1, {0x04}));
       });
       ASSERT_EQ(init(c), 0);
       jint d;
       {
         kit::SignalRain rain(60, 15);  // between the bytes, and in the pause that ends the reply
         d = detect(c, 1);
       }
       EXPECT_GT(kit::signals_caught() - caught, 5);
       EXPECT_EQ(d, 1);
       if (c.jvm()) {  // the log is seen in the JVM's captured output
         EXPECT_FALSE(kit::logged(c, "read err,read ", true));
       }
       EXPECT_EQ(detect(c, 1), 4);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"AWriteTheFullLineHoldsBackFailsAfterTheStallTimeNotAtASignal", kit::kBoth,
     [](Caller &c) {
       kit::SignalGuard guard;
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         if (serve_model(l).empty()) return;
         while (!l.stopping()) l.sleep_ms(10);  // and reads nothing more
       });
       ASSERT_EQ(init(c), 0);
       const Bytes apdu(8208, 0x42);
       jint r = 0;
       int calls = 0;
       double last = 0;
       {
         kit::SignalRain rain(0, 25);
         // each frame that fits returns after its 1 ms wait; once the line is
         // full the write waits, through the signals, until the port has taken
         // nothing for 5 s
         while (calls < 60 && r != -1004) {
           const double start = th::now_ms();
           r = exchange(c, apdu, kit::bytes(c, 8), 8, 1);
           last = th::now_ms() - start;
           ++calls;
           if (r != -1004 && r != -1005) break;
         }
       }
       EXPECT_EQ(r, -1004) << "after " << calls << " exchanges";
       EXPECT_GE(last, 5000 - kit::kClockGrain);
       EXPECT_LT(last, 60000);
       if (c.jvm()) {  // the log is seen in the JVM's captured output
         EXPECT_TRUE(kit::logged(c, "write err,write ", true));
       }
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     },
     1},
    {"ReplyThatKeepsTricklingEndsAtItsCapAfterTheTimeOut", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         if (serve_model(l).empty()) return;
         // noise, each byte within the silence that would end a reply (SAM_SILENCE_MS), for 3 s
         l.trickle(Bytes(60, 0x42), 50);
       });
       ASSERT_EQ(init(c), 0);
       jbyteArray resp = kit::bytes(c, 64, 0x11);
       const double start = th::now_ms();
       const jint e = exchange(c, {0x00, 0xA4, 0x04, 0x00}, resp, 64, 1000);
       const double took = th::now_ms() - start;
       EXPECT_TRUE(e == -1007 || e == -1008) << e;
       // the reply's first byte within the time-out, then at most its cap
       // (silence and twice the largest frame's wire time: 1.53 s)
       EXPECT_LT(took, 1000 + 1530 + 1500);
       deinit(c);  // the line is closed under the trickle
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     },
     1},
    {"PortTurnedCookedUnderTheReaderDoesNotHoldAnExchange", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         if (serve_model(l).empty()) return;
         // another opener cooks the port; the reply has no newline to end a line
         if (!l.cook()) l.fail("cannot cook the port");
         l.send(frame(kCmdDetect, 1, {kPresent}));
         while (!l.stopping()) l.sleep_ms(10);
       });
       ASSERT_EQ(init(c), 0);
       const double start = th::now_ms();
       const jint d = detect(c, 1);
       const double took = th::now_ms() - start;
       EXPECT_EQ(d, -1005);           // nothing can be read: no reply
       EXPECT_LT(took, 3000 + 1500);  // the detect's time-out, not the newline that never comes
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     },
     1},
};

}  // namespace sam_faults
