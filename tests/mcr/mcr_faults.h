// The magnetic card reader (serial kind) while it misbehaves, one row per
// scenario, run by both backends (fault_kit.h; jvm_faults_mcr.cpp,
// device_faults_mcr.cpp): it hangs up in the middle of a swipe record, sends
// a record one byte at a time with pauses just under the line's 0.4 s
// silence (cut at the record's cap), floods noise, sends a record longer
// than the 512-byte record buffer, vanishes after init, the line is cooked
// under it, and signals hit the query's reads and Init's wait (they are
// ridden out). The query gives its documented results, no track ever holds
// more than its 128 bytes, deinit closes the line, and the reader simulator
// of the card reader suite then delivers whole decoded swipes as usual.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_kit.h"
#include "mcr_sim.h"
#include "peer_sim.h"

namespace mcr_faults {

using kit::Bytes;
using kit::Caller;

constexpr char kNode[] = "/dev/ttyMCR0";
// The reader's frames and records (sim/mcr/protocol.h, mcr_sim.h).
using mcr_sim::kAck;
using mcr_sim::kBlank;
using mcr_sim::kCmdMode;
using mcr_sim::kSetupReply;
using mcr_sim::kStx;
using mcr_sim::kTag1;
using mcr_sim::kTag2;
using mcr_sim::kTag3;
using mcr_sim::record;
// The reader decodes nothing: the library gets the raw tracks.
const Bytes kModeReply = mcr_sim::mode_reply_13(1);
// Three tracks without data: 85, 85, 85.
const Bytes kNoData = mcr_sim::reader_swipe("", "", "");
// A track status neither raw (kAck) nor blank: Java gets the status itself
// as the track.
constexpr uint8_t kOtherStatus = 0x30;

// Init listens a guard time after its whole mode reply, and a query after a
// whole record: a byte sent before the call has returned is the call's. So a
// script that must send after a call goes on only once the test has seen the
// call return (call_returned), and holds the line from then on: the next
// call's wait then holds until the script has sent what comes next. The
// stages: 0 none, 1 a script waits for a call, 2 the call returned, 3 the
// script holds the line.
inline std::atomic<int> &call_stage() {
  static std::atomic<int> stage{0};
  return stage;
}
constexpr int kHandshakeMs = 10000;
// Script side: before the bytes that let the call return, once the
// handshake before it is over.
inline void arm_call(peer_sim::Line &l) {
  const double limit = th::now_ms() + kHandshakeMs;
  for (int idle = 0; !call_stage().compare_exchange_weak(idle, 1); idle = 0) {
    if (th::now_ms() > limit) {
      l.fail("the handshake before did not end");
      call_stage() = 1;
      return;
    }
    usleep(200);
  }
}
// Script side: until the call has returned (its last waits run meanwhile).
inline void await_return(peer_sim::Line &l) {
  const double limit = th::now_ms() + kHandshakeMs;
  while (call_stage().load() != 2 && !l.stopping() && th::now_ms() < limit) l.sleep_ms(1);
  if (call_stage().load() != 2) l.fail("the call did not return");
  l.pause_ms(0);  // busy: the library's next wait holds until this script has sent
  call_stage() = 3;
}
// Test side, once the call returned: when a script waits for it, until the
// script holds the line.
inline void call_returned() {
  int waiting = 1;
  if (!call_stage().compare_exchange_strong(waiting, 2)) return;
  const double limit = th::now_ms() + kHandshakeMs;
  while (call_stage().load() != 3 && th::now_ms() < limit) usleep(200);
  int held = 3;
  EXPECT_TRUE(call_stage().compare_exchange_strong(held, 0))
      << "the reader's script did not go on after the call";
}

// Whether a DeInit has raised its cancel: an eventfd of this process holds a
// count (the reader's, the only one the suite makes).
inline bool cancel_raised() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool raised = false;
  while (const dirent *e = readdir(d)) {
    char link[300], target[64] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    if (readlink(link, target, sizeof target - 1) <= 0 || strcmp(target, "anon_inode:[eventfd]") != 0)
      continue;
    char info[300], line[128];
    snprintf(info, sizeof info, "/proc/self/fdinfo/%s", e->d_name);
    FILE *f = fopen(info, "re");
    if (f == nullptr) continue;
    while (fgets(line, sizeof line, f) != nullptr) {
      unsigned long long count = 0;
      if (sscanf(line, "eventfd-count: %llx", &count) == 1 && count != 0) raised = true;
    }
    fclose(f);
  }
  closedir(d);
  return raised;
}

inline bool wait_for(const std::atomic<bool> &flag, int ms) {
  const double limit = th::now_ms() + ms;
  while (!flag.load() && th::now_ms() < limit) usleep(200);
  return flag.load();
}

// Answers the two setup frames and the mode frame as the reader does; with
// signal_mode_wait, the mode reply comes after a signal has hit Init's wait
// for it. Returns once init() has returned.
inline bool serve_setup(peer_sim::Line &l, bool signal_mode_wait = false) {
  call_stage() = 1;  // a new reader: nothing before it
  for (int i = 0; i < 3; ++i) {
    const Bytes head = l.take(4, 3000);
    if (head.size() < 4 || head[0] != kStx) {
      l.fail("setup frame " + std::to_string(i) + ": " + peer_sim::hex(head));
      call_stage() = 0;
      return false;
    }
    l.take(static_cast<size_t>(head[3]) + 2, 1000);
    if (head[1] == kCmdMode && signal_mode_wait) {
      l.signal_in_wait(SIGUSR1);
      l.sleep_ms(100);
    }
    l.send(head[1] == kCmdMode ? kModeReply : kSetupReply);
  }
  l.wait_taken();
  await_return(l);
  return true;
}

// A DeInit while a record arrives: the reader serves Init (on this thread),
// then sends `sent`; once the query (on a thread of its own) has read it, the
// query's next wait holds until a DeInit (on another thread) has raised its
// cancel, or, with nothing sent, has been served first. The calls are the
// backend's, each made on the thread that runs it.
struct DeinitRace {
  jint init = 99, query = 99, deinit = 99;
  bool raised = false;
  std::vector<std::string> reader;  // what the reader's script found amiss
};
inline DeinitRace deinit_while_a_record_arrives(const Bytes &sent, const std::function<jint()> &init,
                                                const std::function<jint()> &query,
                                                const std::function<jint()> &deinit) {
  DeinitRace race;
  std::atomic<bool> taken{false}, go{false}, deinit_done{false};
  peer_sim::Peer peer({kNode}, [&](peer_sim::Line &l) {
    if (!serve_setup(l)) return;
    if (!sent.empty()) {
      l.send(sent);
      l.wait_taken();  // the query has read it; its next wait holds while this script is busy
    }
    taken = true;
    const double limit = th::now_ms() + kHandshakeMs;
    while (!go.load() && th::now_ms() < limit) usleep(200);
    // the script ends: the query's wait runs, and finds the DeInit
  });
  race.init = init();
  call_returned();
  std::atomic<jint> q{99}, d{99};
  std::thread querying([&] { q = query(); });
  wait_for(taken, kHandshakeMs);
  std::thread deiniting([&] {
    d = deinit();
    deinit_done = true;
  });
  const double limit = th::now_ms() + kHandshakeMs;
  while (!(race.raised = cancel_raised()) && !deinit_done.load() && th::now_ms() < limit) usleep(200);
  go = true;
  querying.join();
  deiniting.join();
  race.query = q.load();
  race.deinit = d.load();
  race.reader = peer.stop();
  return race;
}

// A record whose three track blocks are each longer than a record buffer
// holds (778 bytes; 776 without its end).
inline Bytes long_record(bool with_end = true) {
  Bytes r = record({{kTag1, kAck, Bytes(255, 0x01)}, {kTag2, kAck, Bytes(255, 0x01)},
                    {kTag3, kAck, Bytes(255, 0x01)}});
  if (!with_end) r.resize(r.size() - 2);
  return r;
}

// Init; when a script serves the setup, returns once it holds the line again.
inline jint init(Caller &c) {
  const jint r = kit::nativeMcrInit(c);
  call_returned();
  return r;
}
inline jint deinit(Caller &c) { return kit::nativeMcrDeInit(c); }
inline jint query(Caller &c) { return kit::nativeMcrQuery(c); }

// Track t as Java gets it: the result bytes (empty for length 0).
inline Bytes track(Caller &c, int t) {
  jbyteArray a = kit::bytes(c, 128);
  const jint n = kit::nativeMcrGetTrack(c, t, a);
  if (n < 0 || n > 128) return Bytes(200, 0xFF);  // never a track
  Bytes b = kit::read(c, a);
  b.resize(static_cast<size_t>(n));
  return b;
}
inline void expect_tracks(Caller &c, const Bytes &t1, const Bytes &t2, const Bytes &t3) {
  EXPECT_EQ(track(c, 1), t1);
  EXPECT_EQ(track(c, 2), t2);
  EXPECT_EQ(track(c, 3), t3);
}
// Every track a single result code, as for a record that was cut or noise.
inline void expect_codes_only(Caller &c) {
  for (int t = 1; t <= 3; ++t) {
    const Bytes b = track(c, t);
    EXPECT_GE(b.size(), 1u) << "track " << t;
    EXPECT_LE(b.size(), 128u) << "track " << t;
  }
}

inline void set_up(Caller &c) {
  deinit(c);
  mcr_sim::set_mcr_type_property("", false);
  for (const char *p : {"/dev/ttyMCR0", "/dev/ttyMCR1", "/dev/ttyMCR6", "/dev/ttyMCR7", "/dev/mcr"})
    th::remove_path(p);
}
inline void tear_down(Caller &c) { deinit(c); }

// The simulator of the card reader suite: init, a raw swipe decoded.
inline void works_again(Caller &c) {
  deinit(c);
  mcr_sim::SerialReader reader(mcr_sim::Config{kNode});
  EXPECT_EQ(init(c), 13);
  reader.swipe(mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3));
  EXPECT_EQ(query(c), 0);
  auto text = [](const char *s) { return Bytes(s, s + strlen(s)); };
  expect_tracks(c, text(mcr_sim::kCardTrack1), text(mcr_sim::kCardTrack2), text(mcr_sim::kCardTrack3));
  EXPECT_EQ(deinit(c), 0);
}

inline constexpr kit::Subsystem kSubsystem = {"McrFaults", "magnetic card reader", kit::k_nativeMcrGetType,
                                              set_up, tear_down, works_again};

inline constexpr kit::Scenario kRows[] = {
    {"HangUpInTheMiddleOfASwipe", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) {
         if (!serve_setup(l)) return;
         // track 1 whole, then the line dies inside the record
         Bytes r = record({{kTag1, kOtherStatus, {0x41}}, {kTag2, kBlank, {}}});
         r.resize(8);  // up to track 2's length byte
         l.send(r);
         l.sleep_ms(100);
         l.hang_up();
       });
       ASSERT_EQ(init(c), 13);
       EXPECT_EQ(query(c), 0);  // what came is the record: its body ends after track 1
       expect_tracks(c, {0x30}, {88}, {89});
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(query(c), -1);  // nothing more comes from a dead line
       expect_tracks(c, {0x30}, {88}, {89});
       EXPECT_EQ(deinit(c), 0);
     }},
    {"SwipeThatKeepsTricklingEndsAtTheRecordCap", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) {
         if (!serve_setup(l)) return;
         // every pause just under the line's 0.4 s silence: 3.6 s for 13 bytes
         l.trickle(kNoData, 300);
       });
       ASSERT_EQ(init(c), 13);
       // The record is cut once its bytes have taken the silence time and
       // twice a whole record's wire time (0.93 s): what came of it is parsed.
       const double start = th::now_ms();
       const jint q = query(c);
       const double took = th::now_ms() - start;
       EXPECT_TRUE(q == 0 || q == -1) << q;
       expect_codes_only(c);
       EXPECT_LT(took, 2500) << "a trickling reader holds the query";
       // the rest keeps coming: each query takes one capped piece
       for (int i = 0; i < 6; ++i) {
         const double at = th::now_ms();
         const jint r = query(c);
         EXPECT_TRUE(r == 0 || r == -1) << r;
         EXPECT_LT(th::now_ms() - at, 2500);
       }
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(deinit(c), 0);
     },
     1},
    {"FloodOfNoise", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) {
         if (!serve_setup(l)) return;
         l.flood(40 * 1024, 11, 5000);
       });
       ASSERT_EQ(init(c), 13);
       // each query takes at most a record buffer's worth off the line
       int queries = 0, swipes = 0;
       for (; queries < 200; ++queries) {
         const jint q = query(c);
         ASSERT_TRUE(q == 0 || q == -1) << q;
         if (q == 0) {
           ++swipes;
           expect_codes_only(c);
         } else if (queries > 80) {
           break;  // 40 KB are 80 records' worth: the noise is over
         }
       }
       EXPECT_GE(swipes, 1);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(deinit(c), 0);
     },
     1},
    {"RecordLongerThanTheRecordBuffer", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) {
         if (!serve_setup(l)) return;
         l.send(long_record());
       });
       ASSERT_EQ(init(c), 13);
       EXPECT_EQ(query(c), 0);  // the first 512 bytes: a track 1 block too long for its field
       expect_tracks(c, {87}, {88}, {89});
       const jint rest = query(c);  // the other 266 bytes
       EXPECT_TRUE(rest == 0 || rest == -1) << rest;
       expect_codes_only(c);
       EXPECT_EQ(query(c), -1);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(deinit(c), 0);
     }},
    {"RecordLongerThanTheRecordBufferThenNoise", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) {
         if (!serve_setup(l)) return;
         l.send(long_record(false));
         l.flood(6000, 17, 2000);
       });
       ASSERT_EQ(init(c), 13);
       for (int q = 0; q < 40; ++q) {
         const jint r = query(c);
         ASSERT_TRUE(r == 0 || r == -1) << r;
         for (int n = 1; n <= 3; ++n) {
           const jint len = kit::nativeMcrGetTrack(c, n, kit::bytes(c, 128));
           EXPECT_TRUE(len >= 0 && len <= 128) << len;
         }
         if (r == -1 && q > 10) break;
       }
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(deinit(c), 0);
     }},
    {"ReaderVanishesAfterInit", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) { serve_setup(l); });
       ASSERT_EQ(init(c), 13);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(query(c), -1);
       EXPECT_EQ(query(c), -1);
       EXPECT_EQ(kit::nativeMcrGetTrack(c, 1, kit::bytes(c, 128)), 0);
       EXPECT_EQ(deinit(c), 0);
       EXPECT_EQ(init(c), -1);
     }},
    {"SignalsNeitherEndNorStretchTheWaitForASwipe", kit::kBoth,
     [](Caller &c) {
       kit::SignalGuard guard;
       const int caught = kit::signals_caught();
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) {
         if (!serve_setup(l)) return;
         l.sleep_ms(100);  // the swipe comes while the signals hit the wait for it
         l.send(kNoData);
         while (!l.stopping()) l.sleep_ms(10);
       });
       ASSERT_EQ(init(c), 13);
       jint swiped, none;
       double waited;
       {
         kit::SignalRain rain(20, 15);
         swiped = query(c);
         const double start = th::now_ms();
         none = query(c);  // nothing comes: -1 after the line's 0.4 s, not sooner or later
         waited = th::now_ms() - start;
       }
       EXPECT_GT(kit::signals_caught() - caught, 10);
       EXPECT_EQ(swiped, 0);
       expect_tracks(c, {85}, {85}, {85});
       EXPECT_EQ(none, -1);
       EXPECT_GE(waited, 400 - kit::kClockGrain);
       EXPECT_LT(waited, 10000);
       expect_tracks(c, {85}, {85}, {85});  // the swipe is kept
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(deinit(c), 0);
     }},
    {"SignalsDuringASwipeDoNotCutTheRecord", kit::kBoth,
     [](Caller &c) {
       kit::SignalGuard guard;
       const int caught = kit::signals_caught();
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) {
         if (!serve_setup(l)) return;
         l.sleep_ms(100);
         // unheld: the signals must find the library blocked in its reads;
         // 0.6 s for the record, within its cap of 0.93 s
         l.trickle(kNoData, 50, false);
       });
       ASSERT_EQ(init(c), 13);
       jint q;
       {
         kit::SignalRain rain(250, 150, 3);  // while the record is on its way
         q = query(c);
       }
       EXPECT_EQ(q, 0);
       EXPECT_GE(kit::signals_caught() - caught, 3);
       expect_tracks(c, {85}, {85}, {85});
       EXPECT_EQ(query(c), -1);  // and no second record made of the rest
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(deinit(c), 0);
     }},
    // a signal in the middle of a trickled swipe, then track arrays of one
    // byte (enough) and none (the platform's exception)
    {"SignalInASwipeThenShortTrackArrays", kit::kBoth,
     [](Caller &c) {
       kit::SignalGuard guard;
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) {
         if (!serve_setup(l)) return;
         l.sleep_ms(100);
         // unheld: the signal must find the library blocked in a read
         l.trickle(record({{kTag1, kOtherStatus, {0x41, 0x42}}, {kTag2, kBlank, {}}, {kTag3, kBlank, {}}}), 40,
                   false);
       });
       EXPECT_EQ(init(c), 13);
       jint q;
       {
         kit::SignalRain s(350, 0);
         q = query(c);
       }
       EXPECT_EQ(q, 0);
       EXPECT_EQ(kit::nativeMcrGetTrack(c, 1, kit::bytes(c, 1)), 1);  // track 1 is the status kOtherStatus
       EXPECT_EQ(c.raised, "");
       const jint none = kit::nativeMcrGetTrack(c, 1, kit::bytes(c, 0));
       // the JVM hands Java the exception, not the native's result
       EXPECT_EQ(none, c.jvm() ? 0 : 1);
       EXPECT_EQ(c.raised, kit::kBounds);
       c.raised.clear();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(deinit(c), 0);
     }},
    {"LineTurnedCookedUnderTheReaderDoesNotHoldTheQuery", kit::kBoth,
     [](Caller &c) {
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) {
         if (!serve_setup(l)) return;
         // another opener cooks the line; the swipe has no newline to end a line
         if (!l.cook()) l.fail("cannot cook the line");
         l.send(kNoData);
         while (!l.stopping()) l.sleep_ms(10);
       });
       ASSERT_EQ(init(c), 13);
       const double start = th::now_ms();
       const jint q = query(c);
       const double took = th::now_ms() - start;
       EXPECT_EQ(q, -1);  // nothing can be read: no swipe
       EXPECT_LT(took, 2500);
       const double at = th::now_ms();
       EXPECT_EQ(deinit(c), 0);
       EXPECT_LT(th::now_ms() - at, 2500);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     },
     1},
    {"SignalInInitsWaitForTheModeReplyLosesNothing", kit::kBoth,
     [](Caller &c) {
       kit::SignalGuard guard;
       const int caught = kit::signals_caught();
       peer_sim::Peer peer({kNode}, [](peer_sim::Line &l) {
         if (!serve_setup(l, true)) return;
         while (!l.stopping()) l.sleep_ms(10);
       });
       EXPECT_EQ(init(c), 13);
       EXPECT_GE(kit::signals_caught() - caught, 1);
       // the mode reply was Init's: it is no swipe for the next query
       EXPECT_EQ(query(c), -1);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(deinit(c), 0);
     }},
};

}  // namespace mcr_faults
