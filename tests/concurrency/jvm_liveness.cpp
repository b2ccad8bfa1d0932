// Every wait ends, through the JVM: a call made while other Java threads keep
// a subsystem busy back to back is served after the call in progress, and a
// deinit ends the waits it would otherwise wait for. Each waiting call is
// timed here and must return within kBoundMs, whatever the machine's load.
#include <dirent.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "card_reader.h"
#include "jvm_natives.h"
#include "fingerprint_sim.h"
#include "mcr_sim.h"
#include "peer_sim.h"
#include "sam_sim.h"
#include "watch.h"

// The fingerprint sensor (one at a time: see fingerprint_sim.h).
static fingerprint_sim::Sensor sensor;


namespace {

using Bytes = std::vector<uint8_t>;

// What a waiting call may take: the call in progress (a query is at most its
// silence and a capped record, 1.33 s) and a margin for a loaded machine.
// Android stops an app whose UI thread waits 5 s.
constexpr int64_t kBoundMs = 2500;

// Whole milliseconds of the one clock (th::now_ms), for the figures.
int64_t now_ms() { return static_cast<int64_t>(th::now_ms()); }

// A static DeviceNative call from a thread of the test's own, with the
// exception check that -Xcheck:jni wants after it; an exception gives -99.
template <class... A>
jint call(JNIEnv *e, jclass cls, jmethodID m, A... args) {
  const jint r = e->CallStaticIntMethod(cls, m, args...);
  if (e->ExceptionCheck()) {
    e->ExceptionClear();
    return -99;
  }
  return r;
}

// A Java thread that calls one native back to back, with no pause, until
// stopped: the tightest caller, the one that starves the others when a lock
// does not serve in order.
class Hammer {
 public:
  explicit Hammer(std::function<jint(JNIEnv *)> call) {
    thread_ = std::thread([this, call] {
      JNIEnv *env = th::attach_current_thread();
      while (!stop_.load()) {
        results_.push_back(call(env));
        if (env->ExceptionCheck()) {
          env->ExceptionClear();
          thrown_ = true;
        }
        ++calls_;
      }
      th::detach_current_thread();
    });
  }
  ~Hammer() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long calls() const { return calls_.load(); }
  bool thrown() const { return thrown_.load(); }
  // After stop: every result the thread got.
  const std::vector<jint> &results() const { return results_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> calls_{0};
  std::atomic<bool> thrown_{false};
  std::vector<jint> results_;
  std::thread thread_;
};

// Waits until the hammers made calls of their own, so that the call timed
// next meets a subsystem that is busy.
void wait_busy(const std::vector<Hammer *> &hs, long calls) {
  const int64_t limit = now_ms() + 10000;
  for (;;) {
    bool all = true;
    for (const Hammer *h : hs) all = all && h->calls() >= calls;
    if (all || now_ms() > limit) return;
    usleep(1000);
  }
}

// The figures of a test, shown once the fixture has stopped capturing the
// program's output.
std::string &figures() {
  static std::string text;
  return text;
}
template <class... A>
void figure(const char *format, A... args) {
  char line[256];
  snprintf(line, sizeof line, format, args...);
  figures() += line;
}

class Liveness : public quality::Natives {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    quality::Natives::SetUp();
  }
  void TearDown() override {
    quality::Natives::TearDown();
    if (!figures().empty()) printf("%s", figures().c_str());
    fflush(stdout);
    figures().clear();
  }
  template <class F>
  int64_t timed(F f, jint *result = nullptr) {
    // One that has not returned at four times its bound hangs: the watchdog
    // names it then, instead of at the default bound.
    const th::CallBound hang(4.0 * kBoundMs);
    const int64_t start = now_ms();
    const jint r = f();
    if (result != nullptr) *result = r;
    return now_ms() - start;
  }
  jmethodID m(const char *name) { return method(name); }
};

// ---- magnetic stripe reader --------------------------------------------------

TEST_F(Liveness, StripeReaderCallsWhileTwoThreadsPollQuery) {
  for (const bool swiping : {true, false}) {
    SCOPED_TRACE(swiping ? "a swipe every 450 ms" : "no card");
    mcr_sim::set_mcr_type_property("", false);
    mcr_sim::SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
    ASSERT_EQ(I(nativeMcrInit), 13);
    std::unique_ptr<mcr_sim::Swiper> swiper;
    if (swiping)
      swiper.reset(new mcr_sim::Swiper(
          &reader,
          mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3),
          450));
    const jmethodID query = nativeMcrQuery;
    Hammer a([&](JNIEnv *e) { return call(e, cls, query); });
    Hammer b([&](JNIEnv *e) { return call(e, cls, query); });
    wait_busy({&a, &b}, 2);

    int64_t longest_track = 0, longest_init = 0;
    for (int round = 0; round < 4; ++round) {
      jint n = 0;
      longest_track = std::max(longest_track, timed([&] { return I(nativeMcrGetTrack, 2, bytes(128)); }, &n));
      EXPECT_GE(n, 0);
      jint r = 0;
      longest_init = std::max(longest_init, timed([&] { return I(nativeMcrInit); }, &r));
      EXPECT_EQ(r, 13);
    }
    jint d = 0;
    const int64_t deinit_ms = timed([&] { return I(nativeMcrDeInit); }, &d);
    a.stop();
    b.stop();
    if (swiper) swiper->stop();
    figure("stripe reader (%s): longest GetTrack %lld ms, Init %lld ms, DeInit %lld ms; queries %ld\n",
           swiping ? "swipes" : "no card", static_cast<long long>(longest_track),
           static_cast<long long>(longest_init), static_cast<long long>(deinit_ms),
           a.calls() + b.calls());
    EXPECT_EQ(d, 0);
    EXPECT_LT(longest_track, kBoundMs);
    EXPECT_LT(longest_init, kBoundMs);
    EXPECT_LT(deinit_ms, kBoundMs);
    for (const Hammer *h : {&a, &b}) {
      EXPECT_FALSE(h->thrown());
      for (jint q : h->results()) EXPECT_TRUE(q == 0 || q == -1) << q;
    }
  }
}

// ---- contact card reader -------------------------------------------------------

class CardReaderLiveness : public Liveness {
 protected:
  void SetUp() override {
    Liveness::SetUp();
    if (HasFatalFailure()) return;
    th::start_card_reader();
    ASSERT_EQ(I(nativeSamInit), 0);
  }
  void TearDown() override {
    if (th::sandbox_active()) {
      V(nativeSamDeinit);
      sam_ports.stop();
    }
    Liveness::TearDown();
  }
  // An exchange of SELECT with the given time-out, from any thread.
  jint exchange(JNIEnv *e, jint timeout_ms) {
    const Bytes apdu = {0x00, 0xA4, 0x04, 0x00};
    jbyteArray a = th::new_byte_array(e, apdu);
    jbyteArray resp = e->NewByteArray(64);
    const jint r = call(e, cls, nativeSamCardExchange, 1, a, 4, resp, 64, timeout_ms);
    e->DeleteLocalRef(a);
    e->DeleteLocalRef(resp);
    return r;
  }
};

TEST_F(CardReaderLiveness, CloseAndDetectWhileThreadsLoopExchanges) {
  Hammer a([&](JNIEnv *e) { return exchange(e, 0); });
  Hammer b([&](JNIEnv *e) { return exchange(e, 0); });
  wait_busy({&a, &b}, 2);
  int64_t longest_detect = 0, longest_close = 0;
  for (int round = 0; round < 5; ++round) {
    jint d = 0;
    longest_detect = std::max(longest_detect, timed([&] { return I(nativeSamCardDetect, 1); }, &d));
    EXPECT_EQ(d, 1);
    longest_close = std::max(longest_close, timed([&] { return V(nativeSamCardClose, 2); }));
  }
  const int64_t deinit_ms = timed([&] { return V(nativeSamDeinit); });
  a.stop();
  b.stop();
  figure("card reader: longest Detect %lld ms, Close %lld ms, Deinit %lld ms; exchanges %ld\n",
         static_cast<long long>(longest_detect), static_cast<long long>(longest_close),
         static_cast<long long>(deinit_ms), a.calls() + b.calls());
  EXPECT_LT(longest_detect, kBoundMs);
  EXPECT_LT(longest_close, kBoundMs);
  EXPECT_LT(deinit_ms, kBoundMs);
  for (const Hammer *h : {&a, &b}) {
    EXPECT_FALSE(h->thrown());
    // a response, an exchange that the deinit ended, or one after it
    for (jint r : h->results()) EXPECT_TRUE(r == 2 || r == -1005 || r == -1002) << r;
  }
}

TEST_F(CardReaderLiveness, DeinitEndsAnExchangeWaitingForItsReplyAndTheTraceSwitchWaitsForNothing) {
  sam_ports.clear_received();
  sam_ports.set_fault(sam_sim::Fault::kNoReply);  // the card never answers this one
  std::atomic<jint> result{0};
  std::atomic<int64_t> took{0};
  std::thread t([&] {
    JNIEnv *e = th::attach_current_thread();
    const int64_t start = now_ms();
    result = exchange(e, 8000);
    took = now_ms() - start;
    th::detach_current_thread();
  });
  // the frame has reached the reader: the exchange waits for the reply
  ASSERT_TRUE(sam_ports.wait_received(1, 10000));
  usleep(300 * 1000);  // well into its wait
  const int64_t trace_ms = timed([&] { return V(nativeSamDebubOn, JNI_TRUE); });
  V(nativeSamDebubOn, JNI_FALSE);
  const int64_t deinit_ms = timed([&] { return V(nativeSamDeinit); });
  t.join();
  figure("card reader: trace switch %lld ms, Deinit %lld ms, the 8 s exchange ended after %lld ms\n",
         static_cast<long long>(trace_ms), static_cast<long long>(deinit_ms),
         static_cast<long long>(took.load()));
  EXPECT_LT(trace_ms, kBoundMs);
  EXPECT_LT(deinit_ms, kBoundMs);
  EXPECT_EQ(result.load(), -1005);
  EXPECT_LT(took.load(), 8000 - 1000) << "the exchange waited out its time-out";
  // and the reader works again after a new search
  ASSERT_EQ(I(nativeSamInit), 0);
  EXPECT_EQ(I(nativeSamCardDetect, 1), 1);
}

// ---- a deinit at the edges of a card reader call --------------------------------
// The deinit's cancel is seen raised on the reader's eventfd, the one
// descriptor of that kind that the search made; the simulated devices hold
// the library's waits (served lines) until then, so no thread has to win a
// race against a wait.

// This process's eventfds, in order.
std::vector<int> eventfds() {
  std::vector<int> out;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (const dirent *e = readdir(d)) {
    char path[300], target[64];
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (strcmp(target, "anon_inode:[eventfd]") == 0) out.push_back(atoi(e->d_name));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The one eventfd among `now` that was not among `before`, or -1.
int new_eventfd(const std::vector<int> &before, const std::vector<int> &now) {
  std::vector<int> fresh;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(fresh));
  return fresh.size() == 1 ? fresh[0] : -1;
}

// Until the eventfd is readable: a deinit raised its cancel.
bool cancel_raised(int fd, int timeout_ms = 10000) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// Whether addr lies in a mapping of the shipped library (its gates are
// among its data).
bool in_library(unsigned long addr) {
  FILE *f = fopen("/proc/self/maps", "re");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo = 0, hi = 0;
    if (strstr(line, "libquillmark-tessaron") == nullptr || sscanf(line, "%lx-%lx", &lo, &hi) != 2) continue;
    found = addr >= lo && addr < hi;
  }
  fclose(f);
  return found;
}

// Until thread tid sleeps on a futex word of the library (a gate: the call
// has drawn its ticket and waits its turn), at most timeout_ms.
bool asleep_at_a_gate(pid_t tid, int timeout_ms = 10000) {
  const int64_t limit = now_ms() + timeout_ms;
  while (now_ms() < limit) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    long nr = -1;
    unsigned long word = 0;
    if (FILE *f = fopen(path, "re")) {
      if (fscanf(f, "%ld %lx", &nr, &word) != 2) nr = -1;
      fclose(f);
    }
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    char text[512] = {};
    if (FILE *f = fopen(path, "re")) {
      if (fread(text, 1, sizeof text - 1, f) == 0) text[0] = '\0';
      fclose(f);
    }
    const char *paren = strrchr(text, ')');
    if (nr == SYS_futex && paren != nullptr && paren[1] == ' ' && paren[2] == 'S' && in_library(word))
      return true;
    usleep(1000);
  }
  return false;
}

// Answers the model queries as the card reader does; returns the first other
// frame (empty when none came in time).
Bytes serve_model(peer_sim::Line &l) {
  for (;;) {
    const Bytes h = l.take(5, 5000);
    if (h.size() < 5) return {};
    Bytes f = h;
    const Bytes rest = l.take(((static_cast<size_t>(h[3]) << 8) | h[4]) + 1, 1000);
    f.insert(f.end(), rest.begin(), rest.end());
    if (h[1] != sam_sim::kCmdModelA && h[1] != sam_sim::kCmdModelB) return f;
    const std::string model = "FH19CR-Q1";
    l.send(sam_sim::frame(h[1], 0, Bytes(model.begin(), model.end())));
  }
}

// Holds the library's waits on the line (a pause within a reply) until go.
void hold_until(peer_sim::Line &l, const std::atomic<bool> &go) {
  while (!go.load() && !l.stopping()) l.pause_ms(1);
}

void remove_ports() {
  for (int u = 0; u < 10; ++u) th::remove_path("/dev/ttyS" + std::to_string(u));
}

// A deinit that comes while a reply is read judges the bytes received, as the
// reply's cap does: a reply the card has sent is not lost.
TEST_F(Liveness, DeinitWhileAReplyIsReadJudgesWhatCame) {
  const Bytes status = sam_sim::frame(sam_sim::kCmdExchange, 1, {0x90, 0x00});
  // its length field claims 3: never complete, read on to the silence
  Bytes long_field = {0x1D, 0x04, 0x01, 0x00, 0x03, 0x90, 0x00};
  long_field.push_back(0x1D ^ 0x04 ^ 0x01 ^ 0x00 ^ 0x03 ^ 0x90 ^ 0x00);
  const struct {
    const char *what;
    Bytes reply;
    jint expect;
    Bytes response;
  } cases[] = {
      {"the whole reply, in the guard after it", status, 2, {0x90, 0x00}},
      {"a reply that passes its checks, in the silence after it", long_field, 2, {0x90, 0x00}},
      {"half a reply", Bytes(status.begin(), status.begin() + 5), -1008, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    remove_ports();
    std::atomic<bool> sent{false}, go{false};
    peer_sim::Peer peer({"/dev/ttyS0"}, [&](peer_sim::Line &l) {
      if (serve_model(l).empty()) return;
      l.send(c.reply);
      sent = true;
      hold_until(l, go);
      l.take_quiet(100, 1000);
    });
    const std::vector<int> before = eventfds();
    ASSERT_EQ(I(nativeSamInit), 0);
    const int wake = new_eventfd(before, eventfds());
    ASSERT_GE(wake, 0) << "the reader's eventfd";

    std::atomic<jint> result{0};
    Bytes response;
    std::thread t([&] {
      JNIEnv *e = th::attach_current_thread();
      jbyteArray apdu = th::new_byte_array(e, {0x00, 0x20, 0x00, 0x80});
      jbyteArray resp = th::new_byte_array(e, Bytes(8, 0xEE));
      result = call(e, cls, nativeSamCardExchange, 1, apdu, 4, resp, 8, 8000);
      response = th::byte_array(e, resp);
      th::detach_current_thread();
    });
    const int64_t limit = now_ms() + 10000;
    while (!sent.load() && now_ms() < limit) usleep(1000);
    std::thread d([&] {
      (void)call(th::attach_current_thread(), cls, nativeSamDeinit);
      th::detach_current_thread();
    });
    EXPECT_TRUE(cancel_raised(wake)) << "no deinit raised";
    go = true;
    t.join();
    d.join();
    EXPECT_EQ(result.load(), c.expect);
    Bytes want(8, 0xEE);
    std::copy(c.response.begin(), c.response.end(), want.begin());
    EXPECT_EQ(response, want);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  }
}

// An exchange queued behind another when a deinit comes sends nothing: the
// card never gets a command the app is told failed.
TEST_F(CardReaderLiveness, PendingDeinitSendsNoQueuedExchange) {
  sam_ports.clear_received();
  sam_ports.set_fault(sam_sim::Fault::kNoReply);  // the first exchange waits for good
  std::atomic<jint> first{0}, queued{0};
  std::atomic<pid_t> queued_tid{0};
  std::thread a([&] {
    JNIEnv *e = th::attach_current_thread();
    first = exchange(e, 8000);
    th::detach_current_thread();
  });
  ASSERT_TRUE(sam_ports.wait_received(1, 10000));
  const std::vector<sam_sim::Received> before = sam_ports.received();
  std::thread c([&] {
    JNIEnv *e = th::attach_current_thread();
    const Bytes apdu = {0x00, 0xB2, 0x01, 0x0C};
    jbyteArray a = th::new_byte_array(e, apdu);
    jbyteArray resp = e->NewByteArray(64);
    queued_tid = static_cast<pid_t>(syscall(SYS_gettid));
    queued = call(e, cls, nativeSamCardExchange, 1, a, 4, resp, 64, 0);
    th::detach_current_thread();
  });
  while (queued_tid.load() == 0) usleep(1000);
  // queued at the gate behind the first
  ASSERT_TRUE(asleep_at_a_gate(queued_tid.load()));
  const int64_t deinit_ms = timed([&] { return V(nativeSamDeinit); });
  a.join();
  c.join();
  ASSERT_TRUE(sam_ports.settle());
  figure("card reader: Deinit with an exchange queued %lld ms\n", static_cast<long long>(deinit_ms));
  EXPECT_EQ(first.load(), -1005);
  // ended before its write
  EXPECT_EQ(queued.load(), -1005);
  const std::vector<sam_sim::Received> after = sam_ports.received();
  ASSERT_EQ(after.size(), before.size()) << "the queued exchange reached the reader";
  EXPECT_LT(deinit_ms, kBoundMs);
}

// A search that a deinit ends stops at the port it is on: the ports after it
// (the reader's, the app's own device) are neither set up, flushed nor asked.
TEST_F(Liveness, SearchEndedByADeinitTouchesNoLaterPort) {
  remove_ports();
  sam_sim::PortSetup absent, reader;
  reader.kind = sam_sim::Kind::kReader;
  sam_ports.start(sam_sim::Config{{absent, reader}});  // the reader on /dev/ttyS1
  std::atomic<bool> asked{false}, go{false};
  Bytes more;
  peer_sim::Peer first({"/dev/ttyS0"}, [&](peer_sim::Line &l) {
    if (l.take(6, 10000).size() != 6) return;  // model query A, held unanswered
    asked = true;
    hold_until(l, go);
    more = l.take_quiet(200, 2000);
  });
  // the app's own device at 9600 baud, 3 bytes waiting to be read
  th::Pty app = th::place_pty("/dev/ttyS3");
  ASSERT_GE(app.master, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(app.slave_keep, &t), 0);
  cfmakeraw(&t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  ASSERT_EQ(tcsetattr(app.slave_keep, TCSANOW, &t), 0);
  th::write_all(app.master, Bytes{0x01, 0x02, 0x03});
  ASSERT_TRUE(th::wait_readable(app.slave_keep));

  const std::vector<int> before = eventfds();
  std::atomic<jint> result{0};
  std::thread s([&] {
    JNIEnv *e = th::attach_current_thread();
    result = call(e, cls, nativeSamInit);
    th::detach_current_thread();
  });
  const int64_t limit = now_ms() + 10000;
  while (!asked.load() && now_ms() < limit) usleep(1000);
  ASSERT_TRUE(asked.load());
  const int wake = new_eventfd(before, eventfds());
  EXPECT_GE(wake, 0) << "the search's eventfd";
  std::thread d([&] {
    (void)call(th::attach_current_thread(), cls, nativeSamDeinit);
    th::detach_current_thread();
  });
  if (wake >= 0) {
    EXPECT_TRUE(cancel_raised(wake)) << "no deinit raised";
  }
  go = true;
  s.join();
  d.join();
  EXPECT_EQ(first.stop(), std::vector<std::string>{});
  ASSERT_TRUE(sam_ports.settle());

  EXPECT_EQ(result.load(), -1000);
  EXPECT_EQ(peer_sim::hex(more), "") << "the port the search was on was asked again";
  EXPECT_TRUE(sam_ports.received().empty()) << "the reader's port was asked";
  ASSERT_EQ(tcgetattr(app.slave_keep, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  int waiting = -1;
  ASSERT_EQ(ioctl(app.slave_keep, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 3) << "the app's unread input";
  struct pollfd p = {app.master, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "bytes were written to the app's device";

  // without the deinit the search finds the reader
  EXPECT_EQ(I(nativeSamInit), 0);
  EXPECT_EQ(sam_ports.received().size(), 1u);
  V(nativeSamDeinit);
  sam_ports.stop();
  terminal::unplace_pty(&app, "/dev/ttyS3");
}

// ---- fingerprint sensor ---------------------------------------------------------

constexpr char kProps[] = "/dev/liveness.properties";

double thread_cpu_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

TEST_F(Liveness, FingerprintDeinitDuringACaptureThatWaitsForAFinger) {
  th::place_file(kProps, "ro.fp.type=\n");  // model 0: its capture waits for a finger
  setenv("TESSARON_SYSTEM_PROPERTIES", kProps, 1);
  std::atomic<int> stage{0};
  std::atomic<jint> verdict{-100};
  std::atomic<int64_t> capture_ms{0};
  std::atomic<double> cpu_share{1.0};
  std::thread t([&] {
    JNIEnv *e = th::attach_current_thread();
    // The fake sensor serves the thread that starts it: this one.
    fingerprint_sim::Config cfg;
    cfg.pixels = fingerprint_sim::limit_image(30400, 100);
    cfg.poll_answers.assign(100000, 0);  // no finger for minutes
    if (sensor.start(cfg)) {
      if (call(e, cls, nativeFingerPrintInit) == 0) {
        jbyteArray a = e->NewByteArray(1078 + 152 * 200);
        stage = 1;
        const int64_t start = now_ms();
        const double cpu = thread_cpu_ms();
        // No bound of the library's own: the deinit a second from now ends it.
        const th::CallBound hang(1000 + 4.0 * kBoundMs);
        verdict = call(e, cls, nativeFingerPrintGetImage, a);
        capture_ms = now_ms() - start;
        const int64_t wall = capture_ms.load();
        cpu_share = wall > 0 ? (thread_cpu_ms() - cpu) / static_cast<double>(wall) : 1.0;
        e->DeleteLocalRef(a);
      }
    }
    stage = 2;
    th::detach_current_thread();
  });
  while (stage.load() == 0) usleep(1000);
  // Let the capture wait for a while, then end it.
  usleep(1000 * 1000);
  const int64_t deinit_ms = timed([&] { return I(nativeFingerPrintDeinit); });
  t.join();
  sensor.stop();
  unsetenv("TESSARON_SYSTEM_PROPERTIES");
  th::remove_path(kProps);
  figure("fingerprint: Deinit %lld ms; the capture waited %lld ms at %.1f %% of a core\n",
         static_cast<long long>(deinit_ms), static_cast<long long>(capture_ms.load()),
         100.0 * cpu_share.load());
  ASSERT_EQ(stage.load(), 2);
  EXPECT_EQ(verdict.load(), 9);
  EXPECT_LT(deinit_ms, kBoundMs);
  // A busy poll takes the whole core; the paused one a small share of it.
  EXPECT_LT(cpu_share.load(), 0.25);
}

}  // namespace
