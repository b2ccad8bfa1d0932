// For the suites that start a deinit while a model 0 capture waits for a
// finger: when the deinit is known to wait its turn, and when the capture has
// polled the sensor since. Nothing here races the library: each step waits
// for a state the test can see, and only the test's own bound ends a wait.
#pragma once

#include <link.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bmp_check.h"
#include "fingerprint_sim.h"
#include "harness.h"

namespace fp_test {

// Until cond() holds or timeout_ms have passed; whether it held. Sleeps with
// nanosleep: the sensor takes the usleep calls of the thread that started it.
inline bool wait_until(const std::function<bool()> &cond, int timeout_ms) {
  const double limit = th::now_ms() + timeout_ms;
  while (!cond()) {
    if (th::now_ms() > limit) return cond();
    const struct timespec pause = {0, 200 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// The ready polls (0x21) among what the sensor received.
inline size_t ready_polls(const std::vector<fingerprint_sim::Transfer> &received) {
  size_t n = 0;
  for (const fingerprint_sim::Transfer &t : received)
    if (!t.tx.empty() && t.tx[0] == fingerprint_sim::kCmdReady) ++n;
  return n;
}

// The writable segments (data and bss) of the loaded shipped library: where
// its gates and locks live.
struct Range {
  uintptr_t lo = 0, hi = 0;
};
inline Range library_data() {
  Range r;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *out) {
        if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libquillmark-tessaron") == nullptr)
          return 0;
        Range *range = static_cast<Range *>(out);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &p = info->dlpi_phdr[i];
          if (p.p_type != PT_LOAD || (p.p_flags & PF_W) == 0) continue;
          const uintptr_t lo = info->dlpi_addr + p.p_vaddr;
          if (range->lo == 0 || lo < range->lo) range->lo = lo;
          if (lo + p.p_memsz > range->hi) range->hi = lo + p.p_memsz;
        }
        return 1;
      },
      &r);
  return r;
}

// Whether thread tid sleeps in the kernel on a futex: a call that queues at
// the library's gate. With a range, only a futex word inside it counts (a
// JVM thread may also sleep on a futex of the JVM's own on its way into a
// native).
inline bool asleep_on_futex(pid_t tid, Range within = Range()) {
  long nr = -1;
  unsigned long word = 0;
  if (!terminal::thread_asleep(tid, &nr, &word)) return false;
  bool futex = nr == SYS_futex;
#if defined(__aarch64__)
  futex = futex || nr == 202;  // under qemu-user on x86_64 the kernel sees the host's call
#endif
  return futex && (within.hi == 0 || (word >= within.lo && word < within.hi));
}

// ---- a deinit during a capture that waits for a finger ---------------------
// One table, run through either backend: the exported functions and the
// binding's natives (on the stand-in VM, or on a real JVM).

// What a call takes before it returns, and what a deinit that ends a capture
// may take (the capture notices within one poll).
constexpr int kSettleMs = 10000;
constexpr int kDeinitBoundMs = 2500;
constexpr int kModel0Bmp = 1078 + 152 * 200;

struct Backend {
  // The binding's natives: Init, Deinit, and GetImage into an array of the
  // model 0 BMP's size that starts as 0xCD (its bytes after the call).
  std::function<int()> java_init, java_deinit;
  std::function<int(std::vector<uint8_t> *)> java_image;
  // Run on each thread of the scenario before and after its calls.
  std::function<void()> thread_begin = [] {}, thread_end = [] {};
  int (*init)(const char *, int) = nullptr;
  int (*deinit)(int) = nullptr;
  int (*read)(int, unsigned char *) = nullptr;
  Range locks;  // where a queued deinit sleeps (empty: any futex)
};

enum class Capture { kExported, kJava };  // fp_read on A, or GetImage
// The deinit that comes while the capture waits: fp_deinit(-1), fp_deinit
// of A, of another open descriptor, or the binding's Deinit.
enum class Closes { kMinusOne, kA, kOther, kJava };
// How the capture ends when the deinit did not end it.
enum class Then { kFinger, kRightDeinit };

struct DeinitCase {
  const char *name;
  Capture capture;
  bool java_open;  // the binding holds a sensor of its own
  Closes closes;
  bool ends;   // the deinit ends the capture with 9
  int result;  // what the deinit returns
  Then then;
};

// Every case: the deinit returns its result; a deinit of the capturing
// descriptor ends the capture with 9 within the bound; any other waits for
// the capture, which completes with the finger's image when one comes, or
// ends with 9 when the capturing descriptor's own deinit comes after.
constexpr DeinitCase kDeinitCases[] = {
    {"fp_deinit(-1) during fp_read", Capture::kExported, false, Closes::kMinusOne, false, -1,
     Then::kFinger},
    {"fp_deinit of another descriptor during fp_read", Capture::kExported, false, Closes::kOther,
     false, 0, Then::kFinger},
    {"Java Deinit, nothing open from Java, during fp_read", Capture::kExported, false,
     Closes::kJava, false, -1, Then::kFinger},
    {"Java Deinit of the Java sensor during fp_read on another", Capture::kExported, true,
     Closes::kJava, false, 0, Then::kFinger},
    {"fp_deinit(-1) during GetImage", Capture::kJava, true, Closes::kMinusOne, false, -1,
     Then::kFinger},
    {"fp_deinit of another descriptor during GetImage", Capture::kJava, true, Closes::kA, false,
     0, Then::kFinger},
    {"fp_deinit(-1), then fp_deinit of the capturing one", Capture::kExported, false,
     Closes::kMinusOne, false, -1, Then::kRightDeinit},
    {"Java Deinit, nothing open from Java, then fp_deinit of the capturing one",
     Capture::kExported, false, Closes::kJava, false, -1, Then::kRightDeinit},
    {"fp_deinit(-1), then the Java Deinit during GetImage", Capture::kJava, true,
     Closes::kMinusOne, false, -1, Then::kRightDeinit},
    {"fp_deinit of the capturing descriptor", Capture::kExported, false, Closes::kA, true, 0,
     Then::kFinger},
    {"Java Deinit during GetImage", Capture::kJava, true, Closes::kJava, true, 0, Then::kFinger},
};

// A call on a thread of its own: its result, whether it returned, how long it took.
class Call {
 public:
  Call(const Backend &b, std::function<int()> call) {
    thread_ = std::thread([this, &b, call] {
      b.thread_begin();
      tid_ = gettid();
      const double start = th::now_ms();
      const int r = call();
      ms_ = th::now_ms() - start;
      result_ = r;
      done_ = true;
      b.thread_end();
    });
  }
  ~Call() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  pid_t tid() const { return tid_.load(); }
  bool done() const { return done_.load(); }
  int result() const { return result_.load(); }
  double ms() const { return ms_.load(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::atomic<int> result_{-100};
  std::atomic<double> ms_{0};
  std::thread thread_;
};

// Runs one case on sensor (started here with a finger-driven model 0 on node,
// no finger placed). The test's own bounds end every wait; a finger placed
// at the end lets any capture still waiting return, so nothing is left behind.
inline void run_deinit_case(const DeinitCase &c, const Backend &b, fingerprint_sim::Sensor *sensor,
                            const char *node) {
  SCOPED_TRACE(c.name);
  fingerprint_sim::Config config;
  config.path = node;
  config.finger_model = 0;
  ASSERT_TRUE(sensor->start(config));
  const int fds = th::count_open_fds();
  int a = b.init(node, 0);
  ASSERT_GE(a, 1);
  int other = c.closes == Closes::kOther ? b.init(node, 0) : -1;
  if (c.closes == Closes::kOther) {
    ASSERT_GE(other, 1);
  }
  if (c.java_open) {
    ASSERT_EQ(b.java_init(), 0);
  }
  const std::vector<uint8_t> finger = fingerprint_sim::limit_image(152 * 200, 100);  // verdict 0
  std::vector<uint8_t> out(kModel0Bmp, 0xCD);

  Call capture(b, [&] {
    return c.capture == Capture::kExported ? b.read(a, out.data()) : b.java_image(&out);
  });
  // the capture waits for a finger
  EXPECT_TRUE(wait_until([&] { return ready_polls(sensor->received()) >= 1 || capture.done(); },
                         kSettleMs));
  ASSERT_FALSE(capture.done()) << "the capture did not wait: " << capture.result();

  auto deinit_of = [&](Closes closes) {
    return [&b, closes, a, other] {
      switch (closes) {
        case Closes::kMinusOne: return b.deinit(-1);
        case Closes::kA: return b.deinit(a);
        case Closes::kOther: return b.deinit(other);
        case Closes::kJava: break;
      }
      return b.java_deinit();
    };
  };
  Call deinit(b, deinit_of(c.closes));
  // Queued at the gate (it raised whatever it raises before it queued), or
  // through already; then the capture polls twice more, so that it has seen
  // the deinit, unless it ended.
  EXPECT_TRUE(wait_until(
      [&] { return deinit.done() || (deinit.tid() != 0 && asleep_on_futex(deinit.tid(), b.locks)); },
      kSettleMs));
  const size_t polls = ready_polls(sensor->received());
  wait_until([&] { return capture.done() || ready_polls(sensor->received()) >= polls + 2; },
             kSettleMs);

  if (c.ends) {
    EXPECT_TRUE(wait_until([&] { return capture.done(); }, kDeinitBoundMs))
        << "the deinit of the capturing descriptor did not end the capture";
    capture.join();
    deinit.join();
    EXPECT_EQ(capture.result(), 9);
    EXPECT_LT(deinit.ms(), kDeinitBoundMs);
  } else {
    EXPECT_FALSE(capture.done()) << "a deinit of another descriptor ended the capture: "
                                 << capture.result();
    EXPECT_FALSE(deinit.done()) << "the deinit went before the capture in progress";
    if (c.then == Then::kFinger) {
      sensor->place_finger(finger);
      capture.join();
      EXPECT_EQ(capture.result(), 0);
      if (capture.result() == 0) expect_bmp(out.data(), out.size(), 152, 200, kModel0Bmp, &finger);
    } else {
      // the capturing descriptor's own deinit still ends it, past the other
      Call right(b, deinit_of(c.capture == Capture::kExported ? Closes::kA : Closes::kJava));
      EXPECT_TRUE(wait_until([&] { return capture.done(); }, kDeinitBoundMs))
          << "the capturing descriptor's deinit did not end the capture";
      right.join();
      capture.join();
      EXPECT_EQ(capture.result(), 9);
      EXPECT_EQ(right.result(), 0);
      EXPECT_LT(right.ms(), kDeinitBoundMs);
      if (c.capture == Capture::kExported) a = -1;
    }
    EXPECT_TRUE(wait_until([&] { return deinit.done(); }, kSettleMs));
  }
  sensor->place_finger(finger);  // whatever still waits returns
  capture.join();
  deinit.join();
  EXPECT_EQ(deinit.result(), c.result);
  if (c.closes == Closes::kA) a = -1;
  if (c.closes == Closes::kOther) other = -1;
  if (a >= 1) {
    EXPECT_EQ(b.deinit(a), 0);
  }
  if (other >= 1) {
    EXPECT_EQ(b.deinit(other), 0);
  }
  while (b.java_deinit() != -1) {
  }
  EXPECT_EQ(th::count_open_fds(), fds);
  sensor->stop();
}

}  // namespace fp_test
