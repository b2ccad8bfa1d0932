// Device faults of the printer and both card readers without a JVM, so that
// the leak checkers (LeakSanitizer, valgrind) see every allocation: the
// natives are taken from the registration table that JNI_OnLoad hands to a
// small stand-in virtual machine, and each scenario runs several times over,
// with the same descriptors open after every round.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "standin_jni.h"
#include "sim_peer.h"

#if __has_include("sim_printer.h")
#include "sim_printer.h"
// Set when the simulator's header is present; the Printer test's closing round trip with a working
// printer is compiled in on this condition.
#define QUALITY_PRINTER_SIM 1
#endif
#if __has_include("sim_sam.h")
#include "sim_sam.h"
#define QUALITY_SAM_SIM 1
#endif

extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace {

using qpeer::Bytes;

// ---- the stand-in virtual machine (tests/harness/standin_jni.h) ------------

using FakeArray = th::StandinArray;

// Must succeed before native() is used: the lookups go to the table that JNI_OnLoad registers
// here.
bool load() { return th::standin_load(JNI_OnLoad); }
jbyteArray array(FakeArray *a) { return th::standin_array(a); }

using NoArgs = jint (*)(JNIEnv *, jclass);
using VoidNoArgs = void (*)(JNIEnv *, jclass);
using IntArg = jint (*)(JNIEnv *, jclass, jint);
using VoidIntArg = void (*)(JNIEnv *, jclass, jint);
using Track = jint (*)(JNIEnv *, jclass, jint, jbyteArray);
using Open = jint (*)(JNIEnv *, jclass, jint, jint, jbyteArray);
using Exchange = jint (*)(JNIEnv *, jclass, jint, jbyteArray, jint, jbyteArray, jint, jint);

// Looks up a registered native by its Java name. F is taken on the caller's word, so the alias
// must match the native's real signature. The card reader tests take a null result to mean that
// the reader is not in this build.
template <class F>
F native(const char *name) {
  return th::standin_native<F>(name);
}

// ---- signals ----------------------------------------------------------------

std::atomic<int> g_caught{0};

// Keeps SIGUSR1 from ending the process, its default action, and puts the former handler back at
// the end of the scope. It must outlive every SignalLater of the test.
struct SignalGuard {
  struct sigaction old;
  SignalGuard() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // Without SA_RESTART a blocked read comes back with EINTR, so the library's own handling of an
    // interrupted wait is what runs.
    sa.sa_handler = [](int) { ++g_caught; };  // no SA_RESTART
    sigaction(SIGUSR1, &sa, &old);
  }
  ~SignalGuard() { sigaction(SIGUSR1, &old, nullptr); }
};

// One SIGUSR1 at the calling thread after delay_ms.
struct SignalLater {
  std::thread t;
  explicit SignalLater(int delay_ms) {
    // Taken in the constructor, not in the new thread: the signal must hit the thread that goes on
    // to call the native.
    const pthread_t target = pthread_self();
    t = std::thread([target, delay_ms] {
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      pthread_kill(target, SIGUSR1);
    });
  }
  // Joining here means the signal has been sent by the time the scope ends, even if the native
  // returned early. That is why the tests give the object a block of its own around the one call.
  ~SignalLater() { t.join(); }
};

// ---- rounds -----------------------------------------------------------------

// Runs a scenario n times; every round ends with the descriptors open that
// were open before it. (The bytes in use on the heap are no measure here:
// the C library's per-thread caches grow for several rounds before they
// settle. The leak checkers see the real losses.)
template <class F>
void rounds(const char *what, int n, F scenario) {
  SCOPED_TRACE(what);
  // Counted once, before the first round, so a descriptor lost in round 0 is reported in the later
  // rounds too. A scenario must therefore join its peer and release the reader before it returns.
  const int fds = th::count_open_fds();
  for (int r = 0; r < n; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    scenario();
    EXPECT_EQ(th::count_open_fds(), fds) << "descriptor leak";
  }
}

class ReaderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the tests remove and create device nodes under /dev.
    TH_REQUIRE_SANDBOX();
    ASSERT_TRUE(load());
    env = th::standin_env();
  }
  JNIEnv *env = nullptr;
};

// ---- contact card reader ------------------------------------------------------

Bytes sam_reply(uint8_t cmd, uint8_t slot, const Bytes &payload) {
  // Head of five bytes with the payload length high byte first, then the payload, then the XOR of
  // all before it. Ten bytes of 0x01 for command 0x03, slot 1 give 1D 03 01 00 0A, the payload
  // (which XORs to 0) and the check 0x15: 16 bytes.
  Bytes f = {0x1D, cmd, slot, static_cast<uint8_t>(payload.size() >> 8),
             static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  uint8_t x = 0;
  for (uint8_t b : f) x ^= b;
  f.push_back(x);
  return f;
}

// Answers model queries until another command comes and returns that frame whole, for the script
// to answer or spoil. It loops because init may be tried several times, each try asking again.
// Empty means that no full head came within timeout_ms.
Bytes sam_serve_model(qpeer::Line &l, int timeout_ms = 3000) {
  for (;;) {
    const Bytes h = l.take(5, timeout_ms);
    if (h.size() < 5) return {};
    Bytes f = h;
    // The length in the head leaves out the check byte, hence the + 1: a 4-byte payload makes a
    // frame of 5 + 4 + 1 = 10 bytes.
    const Bytes rest = l.take(((static_cast<size_t>(h[3]) << 8) | h[4]) + 1, 1000);
    f.insert(f.end(), rest.begin(), rest.end());
    if (h[1] != 0x52 && h[1] != 0x72) return f;
    const std::string model = "FH19CR-Q1";
    l.send(sam_reply(h[1], 0, Bytes(model.begin(), model.end())));
  }
}

TEST_F(ReaderFaults, ContactCardReader) {
  auto init = native<NoArgs>("nativeSamInit");
  auto deinit = native<VoidNoArgs>("nativeSamDeinit");
  auto detect = native<IntArg>("nativeSamCardDetect");
  auto open = native<Open>("nativeSamCardOpen");
  auto close_card = native<VoidIntArg>("nativeSamCardClose");
  auto exchange = native<Exchange>("nativeSamCardExchange");
  auto trace = native<void (*)(JNIEnv *, jclass, jboolean)>("nativeSamDebubOn");
  if (init == nullptr) TH_CANNOT_RUN() << "contact card reader not in this build";
  // The search waits only 5 ms for a model reply; under valgrind the reader
  // thread may answer later than that, and the app would simply ask again.
  auto init_reader = [&] {
    jint r = init(env, nullptr);
    for (int i = 0; i < 5 && r != 0; ++i) r = init(env, nullptr);
    return r;
  };
  // Leaves the peer's ttyS0 as the one port of ttyS0 to ttyS9 that the search can find.
  for (int u = 1; u < 10; ++u) th::remove_path("/dev/ttyS" + std::to_string(u));
  SignalGuard guard;

  // the trace allocates a text buffer per frame: it must go back each time
  trace(env, nullptr, JNI_TRUE);
  rounds("card reader: hang-up half-way through a reply, trace on", 3, [&] {
    qpeer::Peer peer("/dev/ttyS0", [](qpeer::Line &l) {
      if (sam_serve_model(l).empty()) return;  // detect: half a reply, then gone
      const Bytes r = sam_reply(0x03, 1, Bytes(10, 0x01));
      // Cuts the 16-byte reply after its head and three of the ten payload bytes, so the library
      // knows that more is due when the line goes.
      l.send(Bytes(r.begin(), r.begin() + 8));
      l.sleep_ms(50);
      l.hang_up();
    });
    EXPECT_EQ(init_reader(), 0);
    EXPECT_EQ(detect(env, nullptr, 1), -1005);
    // Joined before the next calls, so the hang-up is certainly over: they meet a dead line and
    // give -1004, where the detect cut in mid-reply gave -1005.
    EXPECT_EQ(peer.join(), std::vector<std::string>{});
    FakeArray apdu{Bytes(4, 0)}, resp{Bytes(8, 0)};
    EXPECT_EQ(exchange(env, nullptr, 1, array(&apdu), 4, array(&resp), 8, 0), -1004);
    EXPECT_EQ(open(env, nullptr, 1, 0, nullptr), -1004);
    close_card(env, nullptr, 1);
    deinit(env, nullptr);
  });
  trace(env, nullptr, JNI_FALSE);

  rounds("card reader: flood of noise", 3, [&] {
    qpeer::Peer peer("/dev/ttyS0", [](qpeer::Line &l) {
      if (sam_serve_model(l).empty()) return;
      l.flood(64 << 20, 5, 600);
    });
    EXPECT_EQ(init_reader(), 0);
    // 300 bytes need both length bytes of the frame (0x01, 0x2C).
    FakeArray apdu{Bytes(300, 0x42)}, resp{Bytes(16, 0)};
    const jint e = exchange(env, nullptr, 1, array(&apdu), 300, array(&resp), 16, 0);
    // The noise decides how the reply is found to be bad, so either code will do.
    EXPECT_TRUE(e == -1007 || e == -1008) << e;
    EXPECT_EQ(peer.join(), std::vector<std::string>{});
    deinit(env, nullptr);
  });

  rounds("card reader: signal in the reply wait", 3, [&] {
    qpeer::Peer peer("/dev/ttyS0", [](qpeer::Line &l) {
      if (sam_serve_model(l).empty()) return;  // the detect is never answered
      // Keeps the script on the line without an answer for up to 500 ms, well past the signal at
      // 80 ms, so the detect ends on silence and not on a hang-up.
      sam_serve_model(l, 500);
    });
    EXPECT_EQ(init_reader(), 0);
    jint d;
    {
      SignalLater s(80);
      d = detect(env, nullptr, 1);
    }
    EXPECT_EQ(d, -1005);
    EXPECT_EQ(peer.join(), std::vector<std::string>{});
    deinit(env, nullptr);
  });

  // a short response array: the platform's exception, and nothing lost
  rounds("card reader: response array too short", 3, [&] {
    qpeer::Peer peer("/dev/ttyS0", [](qpeer::Line &l) {
      // 10 bytes is the exchange frame with its 4-byte APDU, complete; anything else goes
      // unanswered and fails the exchange below.
      if (sam_serve_model(l).size() == 10) l.send(sam_reply(0x04, 1, Bytes(40, 0x61)));
    });
    EXPECT_EQ(init_reader(), 0);
    FakeArray apdu{Bytes(4, 0)}, resp{Bytes(8, 0)};
    th::standin_pending() = false;
    // The caller claims room for 100 bytes but the array holds 8. The native accepts the 40-byte
    // payload and returns its length; copying it into the array is what raises the exception.
    EXPECT_EQ(exchange(env, nullptr, 1, array(&apdu), 4, array(&resp), 100, 0), 40);
    EXPECT_TRUE(th::standin_pending());
    // The flag outlives the call, so it is cleared for what runs next.
    th::standin_pending() = false;
    EXPECT_EQ(peer.join(), std::vector<std::string>{});
    deinit(env, nullptr);
  });

#ifdef QUALITY_SAM_SIM
  // After all the faults, in the same process, a working reader with a card in slot 1 must still
  // be found and the card detected.
  samsim::PortSetup r;
  r.kind = samsim::Kind::kReader;
  samsim::start({r});
  samsim::Card card;
  card.present = true;
  samsim::set_card(1, card);
  EXPECT_EQ(init_reader(), 0);
  EXPECT_EQ(detect(env, nullptr, 1), 1);
  deinit(env, nullptr);
  samsim::stop();
#endif
}

// ---- magnetic card reader ------------------------------------------------------

const Bytes kModeReply = {0x02, 0x16, 0x06, 0x00, 0x08, 0x01, 0, 0, 0, 0, 0, 0x03, 0x00};

// Serves the three set-up commands that init sends. Byte 3 of the head is the length, and two more
// bytes follow the data. False if a head does not come or does not start with 0x02.
bool mcr_serve_setup(qpeer::Line &l) {
  for (int i = 0; i < 3; ++i) {
    const Bytes head = l.take(4, 3000);
    if (head.size() < 4 || head[0] != 0x02) return false;
    l.take(static_cast<size_t>(head[3]) + 2, 1000);
    l.send(head[1] == 0x16 ? kModeReply : Bytes{0x02, 0x13, 0x06, 0x03, 0x14});
  }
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
    qpeer::Peer peer("/dev/ttyMCR0", [](qpeer::Line &l) {
      if (!mcr_serve_setup(l)) return;
      l.sleep_ms(100);
      // A track is a tag, a length, a status and then the data. Here 0x25 is complete (length 1,
      // status 0x30, data 0x41), while 0x3F stops after its length, before the status.
      l.send({0x02, 0x03, 0x25, 0x01, 0x30, 0x41, 0x3F, 0x00});
      l.sleep_ms(100);
      l.hang_up();
    });
    EXPECT_EQ(init(env, nullptr), 13);
    EXPECT_EQ(query(env, nullptr), 0);
    FakeArray t{Bytes(128, 0)};
    EXPECT_EQ(track(env, nullptr, 2, array(&t)), 1);
    EXPECT_EQ(t.bytes[0], 88);
    EXPECT_EQ(peer.join(), std::vector<std::string>{});
    // The query before found the cut swipe and gave 0; with the peer joined, the line is dead and
    // the query says so.
    EXPECT_EQ(query(env, nullptr), -1);
    EXPECT_EQ(deinit(env, nullptr), 0);
  });

  // a record longer than the record buffer, and noise
  rounds("magnetic reader: record longer than the buffer, then noise", 3, [&] {
    qpeer::Peer peer("/dev/ttyMCR0", [](qpeer::Line &l) {
      if (!mcr_serve_setup(l)) return;
      l.sleep_ms(100);
      Bytes r = {0x02, 0x03};
      for (uint8_t tag : {0x25, 0x3F, 0x5E}) {
        // Three tracks of 3 + 255 bytes behind the two leading bytes: 776 bytes in one record.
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
        // The tracks are read after failed queries too: whatever the noise left behind, a length
        // must fit the 128-byte array.
        FakeArray t{Bytes(128, 0)};
        const jint len = track(env, nullptr, n, array(&t));
        EXPECT_TRUE(len >= 0 && len <= 128) << len;
      }
      // At least 12 queries run, even if the line fails early.
      if (r == -1 && q > 10) break;
    }
    EXPECT_EQ(peer.join(), std::vector<std::string>{});
    EXPECT_EQ(deinit(env, nullptr), 0);
  });

  // signals in the middle of a trickled swipe, then a short track array
  rounds("magnetic reader: signal in the middle of a swipe, short track array", 3, [&] {
    qpeer::Peer peer("/dev/ttyMCR0", [](qpeer::Line &l) {
      if (!mcr_serve_setup(l)) return;
      l.sleep_ms(100);
      // 15 bytes at 40 ms apart take about 560 ms after the 100 ms pause, so the signal at 350 ms
      // falls in the middle of the record.
      l.trickle({0x02, 0x03, 0x25, 0x02, 0x30, 0x41, 0x42, 0x3F, 0x00, 0x15, 0x5E, 0x00, 0x15, 0x03, 0x00},
                40);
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
    // One byte just fitted the array above; with no room at all the length is still returned, and
    // the exception tells of the failed copy.
    FakeArray none{Bytes()};
    EXPECT_EQ(track(env, nullptr, 1, array(&none)), 1);
    EXPECT_TRUE(th::standin_pending());
    th::standin_pending() = false;
    EXPECT_EQ(peer.join(), std::vector<std::string>{});
    EXPECT_EQ(deinit(env, nullptr), 0);
  });
}

// ---- printer --------------------------------------------------------------------

const Bytes kQuery = {0x03, 0xFF, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,
                      0xD4, 0x18, 'D',  'E',  'V',  'I',  'C',  'E',  '?',  '?'};
const Bytes kProbe = {0x1F, 0x71, 0x01, 0x04, 0x00};

// Unlike the card readers, the printer has no init or deinit: each call opens and closes the line
// itself, so a round has just the peer to join.
TEST_F(ReaderFaults, Printer) {
  auto probe = native<NoArgs>("nativePrinterProbe");
  auto model = native<NoArgs>("nativePrinterGetModel");
  // A missing printer native is a failure here, not a reason to skip as with the card readers.
  ASSERT_NE(probe, nullptr);
  th::remove_path("/dev/ttySAC0");
  SignalGuard guard;
  rounds("printer: hang-up after the probe", 3, [&] {
    qpeer::Peer peer("/dev/printer", [](qpeer::Line &l) {
      if (!l.expect(kProbe, "probe")) return;
      l.hang_up();
    });
    EXPECT_EQ(probe(env, nullptr), -1);
    EXPECT_EQ(peer.join(), std::vector<std::string>{});
    EXPECT_EQ(model(env, nullptr), 0);
  });
  rounds("printer: flood of noise", 3, [&] {
    qpeer::Peer peer("/dev/printer", [](qpeer::Line &l) {
      if (l.expect(kQuery, "device query")) l.flood(64 << 20, 9, 500, true);
    });
    EXPECT_EQ(model(env, nullptr), 0);
    EXPECT_EQ(peer.join(), std::vector<std::string>{});
  });
  rounds("printer: signal in the read of an answer", 3, [&] {
    // The script ends once it has taken the query and sends no answer, so the signal 40 ms into
    // the call finds the library waiting.
    qpeer::Peer peer("/dev/printer", [](qpeer::Line &l) { l.expect(kQuery, "device query"); });
    jint m;
    {
      SignalLater s(40);
      m = model(env, nullptr);
    }
    EXPECT_EQ(m, 0);
    EXPECT_EQ(peer.join(), std::vector<std::string>{});
  });
#ifdef QUALITY_PRINTER_SIM
  // The same natives must work with a well-behaved printer after the faults: the probe gives 0 and
  // the model is known (1).
  psim::Printer p;
  psim::start(&p, "/dev/printer", psim::Config());
  EXPECT_EQ(probe(env, nullptr), 0);
  EXPECT_EQ(model(env, nullptr), 1);
  psim::stop(&p);
  th::remove_path("/dev/printer");
#endif
}

}  // namespace
