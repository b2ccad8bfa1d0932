// The receipt printer while it misbehaves, one row per scenario, run by both
// backends (fault_kit.h; jvm_faults_printer.cpp, device_faults_printer.cpp;
// a firmware update needs the JVM's asset manager, so its rows and calls run
// there only): it hangs up (after the probe, in the middle of a firmware
// update), answers one byte at a time, floods noise, answers more than the
// answer buffer holds, vanishes, holds the line with XOFF while signals hit
// the blocked write (for a while, and for good), answers in pieces, sends
// more than the library reads of an answer, and the line is cooked under it.
// After each, the simulated printer of the printer suite on the same node is
// probed, asked its model and (on the JVM) updated as usual.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fault_kit.h"
#include "peer_sim.h"
#include "printer_sim.h"

namespace printer_faults {

using kit::Bytes;
using kit::Caller;

constexpr char kPrinter[] = "/dev/printer";
// The printer's frames and answers (sim/printer/protocol.h).
using printer_sim::answer_03ff;
using printer_sim::kBeginAccepted;
using printer_sim::kBegin;
using printer_sim::kCodeBlock;
using printer_sim::kCodeQuery;
using printer_sim::kCodeUpdate;
using printer_sim::kEnd;
using printer_sim::kFrameHead;
using printer_sim::kBlockSize;
using printer_sim::kProbe;
using printer_sim::kProbeAnswer;
using printer_sim::kQuery;
using printer_sim::kXoff;
using printer_sim::kXon;
using printer_sim::kModelQuery;

// The printer's generic answer to a 03 FF frame: its header check at byte 10.
inline Bytes generic_answer(const Bytes &frame) { return answer_03ff(frame[2], frame[10]); }

// Serves the model query's first n frames (kModelQuery), each with the
// generic answer; false (the peer has failed) when a frame did not come.
inline bool serve_model_query(peer_sim::Line &l, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!l.expect(kModelQuery[i], "model query frame")) return false;
    l.send(generic_answer(kModelQuery[i]));
  }
  return true;
}

// Serves the frames before the device query, then takes the device query.
inline bool expect_model_query(peer_sim::Line &l) {
  return serve_model_query(l, kModelQuery.size() - 1) &&
         l.expect(kModelQuery.back(), "device query");
}

// Takes the handshake and begin-update of an update, then acknowledges
// blocks (header check in byte 10) until `blocks` have been taken.
inline void update_until(peer_sim::Line &l, int blocks) {
  if (!l.expect(kQuery, "device query")) return;
  l.send(answer_03ff(kCodeQuery, 0));
  if (!l.expect(kBegin, "begin update")) return;
  l.send(answer_03ff(kCodeUpdate, kBeginAccepted));
  for (int i = 0; i < blocks; ++i) {
    const Bytes block = l.take(kFrameHead + kBlockSize);
    if (block.size() != kFrameHead + kBlockSize) {
      l.fail("block " + std::to_string(i) + ": " + std::to_string(block.size()) + " bytes");
      return;
    }
    l.send(answer_03ff(kCodeBlock, block[10]));
  }
}

inline jint probe(Caller &c) { return kit::nativePrinterProbe(c); }
inline jint model(Caller &c) { return kit::nativePrinterGetModel(c); }
// JVM only: a firmware update with an image of image_size bytes.
inline jint update(Caller &c, size_t image_size) {
  std::string image(image_size, '\0');
  for (size_t i = 0; i < image_size; ++i) image[i] = static_cast<char>(i * 13 + 1);
  th::place_file(std::string(th::asset_root()) + "/fw.bin", image);
  return kit::nativePrinterFwUpdate(c, kit::asset_manager(c, th::asset_root()), kit::str(c, "fw.bin"));
}
// Three full blocks and a partial last one.
inline jint update_778(Caller &c) { return update(c, 778); }

inline void set_up(Caller &) {
  ASSERT_NE(th::asset_root()[0], '\0') << "no directory for the firmware images";
  th::remove_path("/dev/ttySAC0");
}
// Each call opens and closes the line itself: nothing to close.
inline void tear_down(Caller &) {}

// The printer of the printer suite on the same node: everything works.
inline void works_again(Caller &c) {
  printer_sim::Printer p;
  p.start(printer_sim::Config{kPrinter});
  EXPECT_EQ(probe(c), 0);
  EXPECT_EQ(model(c), 1);
  if (c.jvm()) {
    EXPECT_EQ(update(c, 3 * 256 + 10), 0);
    EXPECT_TRUE(p.update_ended());
  }
  p.stop();
  th::remove_path(kPrinter);
}

inline constexpr kit::Subsystem kSubsystem = {"PrinterFaults", "printer", kit::k_nativePrinterProbe,
                                              set_up, tear_down, works_again};

inline constexpr kit::Scenario kRows[] = {
    {"HangUpAfterTheProbe", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         if (!l.expect(kProbe, "probe")) return;
         l.hang_up();
       });
       EXPECT_EQ(probe(c), -1);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(model(c), 0);
     }},
    {"HangUpInTheMiddleOfAnUpdate", kit::kJvm,
     [](Caller &c) {
       // 8 full blocks and no last one: every block the printer did not take
       // would otherwise pass as resent, and the update as done
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         update_until(l, 3);
         l.hang_up();
       });
       EXPECT_EQ(update(c, 8 * 256), -1);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"HangUpWithAnImageEndingInAPartBlock", kit::kJvm,
     [](Caller &c) {
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         update_until(l, 2);
         l.hang_up();
       });
       EXPECT_EQ(update(c, 4 * 256 + 100), -1);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"HangUpDuringTheHandshake", kit::kJvm,
     [](Caller &c) {
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         l.expect(kQuery, "device query");
         l.hang_up();
       });
       EXPECT_EQ(update(c, 300), -1);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"AnswersOneByteAtATime", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         // the probe's "@" comes first, so it is seen; the model answer needs 16
         // bytes in its first read and is refused when it trickles
         if (l.expect(kProbe, "probe")) l.trickle(kProbeAnswer, 70);
         if (expect_model_query(l)) l.trickle(answer_03ff(kCodeQuery, 0, "PRN 2103"), 70);
       });
       EXPECT_EQ(probe(c), 0);
       // the rest of the probe's answer arrives on the closed line: the peer is
       // settled once it has trickled it all and waits for the query
       ASSERT_TRUE(th::lines_settle());
       EXPECT_EQ(model(c), 0);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"FloodOfNoise", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         // more than the line holds, and for longer than the calls take: every
         // reopen discards what was buffered, and the noise keeps coming (without
         // XOFF: see Line::flood)
         if (l.expect(kProbe, "probe")) l.flood(64 << 20, 7, 2500, true);
       });
       // whatever the noise holds, no call reads more than its answer buffer
       const jint p = probe(c);
       EXPECT_TRUE(p == 0 || p == -1) << p;
       EXPECT_EQ(model(c), 0);
       if (c.jvm()) {
         EXPECT_EQ(update(c, 300), -1);
       }
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     },
     1},
    {"FloodOfNoiseAfterTheDeviceQuery", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         if (expect_model_query(l)) l.flood(64 << 20, 9, 500, true);
       });
       EXPECT_EQ(model(c), 0);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"AnswerLongerThanTheAnswerBuffer", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         if (!expect_model_query(l)) return;
         Bytes a = answer_03ff(kCodeQuery, 0, "PRN 2103");
         a.insert(a.end(), 4000, 0x5A);
         l.send(a);
       });
       EXPECT_EQ(model(c), 1);  // the first 20 bytes decide; the rest is left on the line
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"HangUpAfterEachFrameOfTheModelQuery", kit::kBoth,
     [](Caller &c) {
       // the line goes away after each frame of the conversation in turn: no
       // model is known, and the library sends nothing more
       for (size_t at = 0; at < kModelQuery.size(); ++at) {
         SCOPED_TRACE(at);
         peer_sim::Peer peer({kPrinter}, [at](peer_sim::Line &l) {
           if (serve_model_query(l, at) && l.expect(kModelQuery[at], "model query frame"))
             l.hang_up();
         });
         EXPECT_EQ(model(c), 0);
         EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       }
     }},
    {"VanishesAfterTheSwitchToTheNewSpeed", kit::kBoth,
     [](Caller &c) {
       {
         printer_sim::Printer p;
         printer_sim::Config cfg;
         cfg.speed = 9600;
         cfg.vanish_path = kPrinter;
         cfg.path = kPrinter;
         p.start(cfg);
         EXPECT_EQ(probe(c), -1);  // the line cannot be reopened at 115200
         p.stop();
         th::remove_path(kPrinter);
       }
       EXPECT_EQ(probe(c), -1);
       EXPECT_EQ(model(c), 0);
       if (c.jvm()) {
         EXPECT_EQ(update(c, 300), -1);
       }
     }},
    {"SignalInterruptsTheReadOfAnAnswer", kit::kBoth,
     [](Caller &c) {
       kit::SignalGuard guard;
       const int caught = kit::signals_caught();
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         // no answer: the signal finds the library waiting for one
         if (expect_model_query(l)) l.signal_in_wait(SIGUSR1);
       });
       EXPECT_EQ(model(c), 0);
       EXPECT_GT(kit::signals_caught(), caught);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"SignalsHitAWriteHeldByXoff", kit::kBoth,
     [](Caller &c) {
       kit::SignalGuard guard;
       const int caught = kit::signals_caught();
       std::atomic<bool> held{false};
       peer_sim::Peer peer({kPrinter}, [&held, caught](peer_sim::Line &l) {
         l.send({kXoff});  // XOFF: the printer holds the host's output
         if (!l.wait_output_held()) l.fail("XOFF not taken");
         held = true;
         // meanwhile the write waits and signals hit it: the XON comes once all
         // five have, however late the signalling thread runs
         for (int i = 0; i < 1000 && kit::signals_caught() - caught < 5; ++i) l.sleep_ms(10);
         l.send({kXon});  // XON
         // the model query's frames arrive once, whole
         if (expect_model_query(l)) l.send(answer_03ff(kCodeQuery, 0, "PRN 2103"));
         const Bytes more = l.take_quiet(200);
         if (!more.empty()) l.fail("more after the query: " + peer_sim::hex(more));
       });
       while (!held) usleep(1000);
       jint m;
       {
         kit::SignalRain rain(100, 60, 5);  // all while the write is held, none in the reads
         m = model(c);
       }
       EXPECT_EQ(m, 1);
       EXPECT_GE(kit::signals_caught() - caught, 3);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"XoffNeverFollowedByXonFailsEachNativeAfterTheStallTime", kit::kBoth,
     [](Caller &c) {
       kit::SignalGuard guard;
       std::atomic<bool> held{false};
       peer_sim::Peer peer({kPrinter}, [&held](peer_sim::Line &l) {
         l.send({kXoff});  // and never XON, nor any other byte
         if (!l.wait_output_held()) l.fail("XOFF not taken");
         held = true;
         Bytes got;
         while (!l.stopping()) {
           const Bytes b = l.take_quiet(50, 100);
           got.insert(got.end(), b.begin(), b.end());
         }
         if (!got.empty()) l.fail("bytes got past the XOFF: " + peer_sim::hex(got));
       });
       while (!held) usleep(1000);
       struct Case {
         const char *what;
         jint (*call)(Caller &c);
         jint expect;
         bool jvm_only;
       };
       const Case cases[] = {
           {"probe", probe, -1, false},
           {"model", model, 0, false},
           {"update", update_778, -1, true},
       };
       for (const Case &k : cases) {
         if (k.jvm_only && !c.jvm()) continue;
         SCOPED_TRACE(k.what);
         const int caught = kit::signals_caught();
         jint r;
         double took;
         {
           kit::SignalRain rain(20, 25);  // neither ends the wait nor starts it afresh
           const double start = th::now_ms();
           r = k.call(c);
           took = th::now_ms() - start;
         }
         EXPECT_EQ(r, k.expect);
         EXPECT_GE(took, 5000 - kit::kClockGrain);
         EXPECT_LT(took, 60000);
         EXPECT_GT(kit::signals_caught() - caught, 10);
         ::testing::Test::RecordProperty(std::string("held_xoff_ms_") + k.what, static_cast<int>(took));
       }
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     },
     1},
    {"AnswersInPieces", kit::kJvm,
     [](Caller &c) {
       // each answer as 8 bytes and, 5 ms later, 12: every block is sent once
       // and the partial last block is confirmed
       printer_sim::Printer p;
       printer_sim::Config cfg;
       cfg.split_at = 8;
       cfg.split_gap_ms = 5;
       cfg.path = kPrinter;
       p.start(cfg);
       EXPECT_EQ(probe(c), 0);
       EXPECT_EQ(update_778(c), 0);
       std::vector<int> copies(4, 0);
       for (const printer_sim::Block &b : p.blocks())
         if (b.sequence < 4) ++copies[static_cast<size_t>(b.sequence)];
       EXPECT_EQ(copies, std::vector<int>(4, 1));
       EXPECT_EQ(p.blocks_seen(), 4);
       EXPECT_TRUE(p.update_ended());
       p.stop();
       th::remove_path(kPrinter);
     }},
    {"RestOfAnAnswerIsNotTakenForTheNext", kit::kJvm,
     [](Caller &c) {
       // The query's and the begin-update's answers come with 9 bytes more than
       // the library reads of them; those must not be read as the next answer.
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         const Bytes extra(9, 0x5A);
         auto with_extra = [&extra](Bytes a) {
           a.insert(a.end(), extra.begin(), extra.end());
           return a;
         };
         if (!l.expect(kQuery, "device query")) return;
         l.send(with_extra(answer_03ff(kCodeQuery, 0)));
         if (!l.expect(kBegin, "begin update")) return;
         l.send(with_extra(answer_03ff(kCodeUpdate, kBeginAccepted)));
         for (int i = 0; i < 4; ++i) {
           const Bytes block = l.take(kFrameHead + kBlockSize);
           if (block.size() != kFrameHead + kBlockSize || block[5] != i) {
             l.fail("block " + std::to_string(i) + ": " + peer_sim::hex(block));
             return;
           }
           l.send(answer_03ff(kCodeBlock, block[10]));
         }
         // the printer answers the end with its header check
         if (l.expect(kEnd, "end update")) l.send(answer_03ff(kCodeUpdate, kEnd[10]));
         const Bytes more = l.take_quiet(200);
         if (!more.empty()) l.fail("more after the end: " + peer_sim::hex(more));
       });
       EXPECT_EQ(update_778(c), 0);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"LineTurnedCookedUnderTheLibraryDoesNotHoldTheProbe", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
         if (!l.expect(kProbe, "probe")) return;
         // another opener cooks the line; the answer has no newline to end a line
         if (!l.cook()) l.fail("cannot cook the line");
         l.send(kProbeAnswer);
         // at 9600 the library sets the line up anew: this printer stays silent
         l.expect(kProbe, "probe at 9600");
         while (!l.stopping()) l.sleep_ms(10);
       });
       const double start = th::now_ms();
       EXPECT_EQ(probe(c), -1);
       EXPECT_LT(th::now_ms() - start, 2500);  // two silences, not a newline that never comes
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
};

}  // namespace printer_faults
