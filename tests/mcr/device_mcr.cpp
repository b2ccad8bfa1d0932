// The card reader natives of the shipped library on simulated readers in the
// device sandbox: probing, the serial setup, swipes, track access, the
// exported lock and the natives from several threads.
//
// mcr_type and mcr_skip_decode never go back to 0 within a process, so the
// McrSticky tests run in processes of their own (tests/mcr/extra.cmake).
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hooks.h"
#include "mcr_natives.h"
#include "mcr_sim.h"
#include "tessaron.h"

namespace {

struct OpenCall {
  std::string path;
  int flags;
};
// Every open of the program while an Mcr test runs (its fixture's rule).
int g_open_rule = 0;

}  // namespace

namespace mcr_test {

const Natives &natives() {
  static const Natives n = [] {
    Natives r;
    if (!th::standin_load(JNI_OnLoad)) return r;
    r.init = reinterpret_cast<jint (*)(JNIEnv *, jclass)>(th::standin_native_ptr("nativeMcrInit"));
    r.deinit = reinterpret_cast<jint (*)(JNIEnv *, jclass)>(th::standin_native_ptr("nativeMcrDeInit"));
    r.query = reinterpret_cast<jint (*)(JNIEnv *, jclass)>(th::standin_native_ptr("nativeMcrQuery"));
    r.get_track = reinterpret_cast<jint (*)(JNIEnv *, jclass, jint, jbyteArray)>(
        th::standin_native_ptr("nativeMcrGetTrack"));
    r.get_type = reinterpret_cast<jint (*)(JNIEnv *, jclass)>(th::standin_native_ptr("nativeMcrGetType"));
    return r;
  }();
  return n;
}

}  // namespace mcr_test

namespace {

using namespace mcr_test;
using Bytes = std::vector<uint8_t>;
using mcr_sim::SerialReader;

using mcr_sim::kMode;
using mcr_sim::kSetup;

using th::now_ms;

// The opens of reader nodes since the last call.
std::vector<OpenCall> take_opens() {
  std::vector<OpenCall> o;
  for (const hooks::Call &c : hooks::take(g_open_rule)) {
    const char *path = c.text.c_str();
    if (strncmp(path, "/dev/ttyMCR", 11) == 0 || strcmp(path, "/dev/mcr") == 0)
      o.push_back({c.text, static_cast<int>(c.arg)});
  }
  return o;
}

class Mcr : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    ASSERT_NE(natives().init, nullptr) << "natives not registered";
    mcr_sim::set_mcr_type_property("", false);
    hooks::Hooks opens;
    opens.trace = hooks::kOpen;
    open_rule = hooks::on_all(opens);
    g_open_rule = open_rule.id();
    fds_before = th::count_open_fds();
  }
  void TearDown() override {
    g_open_rule = 0;
    open_rule = 0;
    if (!th::sandbox_active() || natives().deinit == nullptr) return;
    deinit();
    th::standin_take_exceptions();
  }
  int fds_before = 0;
  hooks::Scoped open_rule;
};

// ---- probing and setup -------------------------------------------------------

TEST_F(Mcr, ProbesTheNodesInOrderAndOpensTheFirstAsASerialLine) {
  const char *const paths[] = {"/dev/ttyMCR0", "/dev/ttyMCR1", "/dev/ttyMCR6", "/dev/ttyMCR7",
                               "/dev/mcr"};
  for (int only = 0; only < 5; ++only) {
    SCOPED_TRACE(paths[only]);
    {
      SerialReader reader(mcr_sim::Config{paths[only]});
      take_opens();
      EXPECT_EQ(init(), 13);
      const auto opens = take_opens();
      ASSERT_EQ(opens.size(), static_cast<size_t>(only + 2));
      for (int i = 0; i <= only; ++i) {
        EXPECT_EQ(opens[i].path, paths[i]);
        EXPECT_EQ(opens[i].flags, O_RDONLY);
      }
      EXPECT_EQ(opens[only + 1].path, paths[only]);
      EXPECT_EQ(opens[only + 1].flags, O_RDWR | O_NOCTTY | O_NONBLOCK);  // uart_open
      EXPECT_EQ(reader.received(), (std::vector<Bytes>{kSetup, kSetup, kMode}));
      struct termios t;
      ASSERT_EQ(tcgetattr(reader.pty().slave_keep, &t), 0);
      EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B19200));
      EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
      EXPECT_EQ(get_type(), 0);
      EXPECT_EQ(deinit(), 0);
    }
    EXPECT_EQ(th::count_open_fds(), fds_before);
  }
  // the first node that opens wins
  SerialReader late(mcr_sim::Config{"/dev/ttyMCR7"});
  SerialReader early(mcr_sim::Config{"/dev/ttyMCR1"});
  EXPECT_EQ(init(), 13);
  EXPECT_EQ(early.received().size(), 3u);
  EXPECT_TRUE(late.received().empty());
}

TEST_F(Mcr, NoNodeMeansNoReader) {
  EXPECT_EQ(init(), -1);
  EXPECT_EQ(get_type(), 0);
  EXPECT_EQ(query(), -1);
  EXPECT_EQ(th::count_open_fds(), fds_before);
  EXPECT_EQ(take_opens().size(), 5u);
}

TEST_F(Mcr, McrNodeWithoutAnSpiPropertyIsASerialReader) {
  const struct {
    const char *value;
    bool present;
  } cases[] = {{"", false}, {"", true}, {"sp", true}, {"SPI", true}, {"uart", true}, {" spi", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("ro.mcr.type '") + c.value + "'");
    mcr_sim::set_mcr_type_property(c.value, c.present);
    SerialReader reader(mcr_sim::Config{"/dev/mcr"});
    take_opens();
    EXPECT_EQ(init(), 13);
    EXPECT_EQ(get_type(), 0);
    EXPECT_EQ(reader.received(), (std::vector<Bytes>{kSetup, kSetup, kMode}));
    const auto opens = take_opens();
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().flags, O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_EQ(deinit(), 0);
  }
}

TEST_F(Mcr, ModeReplyCountIsTheResult) {
  const struct {
    const char *name;
    bool answer;
    Bytes reply;
    int result;
  } cases[] = {
      {"13 bytes, sixth not 0", true, mcr_sim::mode_reply_13(7), 13},
      {"short", true, {0x02, 0x16, 0x06, 0x00, 0x00}, 5},
      {"absent", false, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    mcr_sim::Config config;
    config.answer_mode = c.answer;
    config.mode_reply = c.reply;
    config.path = "/dev/ttyMCR0";
    SerialReader reader(config);
    EXPECT_EQ(init(), c.result);
    // the reader is usable, and the library decodes raw tracks
    reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5678"));
    EXPECT_EQ(query(), 0);
    EXPECT_EQ(track(1), text("AB"));
    EXPECT_EQ(track(2), text("1234"));
    EXPECT_EQ(track(3), text("5678"));
    EXPECT_EQ(deinit(), 0);
  }
}

TEST_F(Mcr, SetupFailures) {
  {
    // no answer to the first setup frame: line closed, no reader
    mcr_sim::Config config;
    config.answer_setup1 = false;
    config.path = "/dev/ttyMCR1";
    SerialReader reader(config);
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(reader.received(), std::vector<Bytes>{kSetup});
    EXPECT_EQ(th::count_open_fds(), fds_before + 4);  // the simulator's pty, its pipe
    EXPECT_EQ(query(), -1);
    EXPECT_EQ(deinit(), -1);
  }
  {
    // the second setup reply may be missing
    mcr_sim::Config config;
    config.answer_setup2 = false;
    config.path = "/dev/ttyMCR1";
    SerialReader reader(config);
    EXPECT_EQ(init(), 13);
    EXPECT_EQ(reader.received().size(), 3u);
    EXPECT_EQ(deinit(), 0);
  }
  EXPECT_EQ(th::count_open_fds(), fds_before);
}

TEST_F(Mcr, RepeatedInitClosesTheEarlierLine) {
  SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
  EXPECT_EQ(init(), 13);
  const int with_line = th::count_open_fds();
  EXPECT_EQ(init(), 13);
  EXPECT_EQ(init(), 13);
  EXPECT_EQ(th::count_open_fds(), with_line);
  reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5678"));
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(track(2), text("1234"));
  EXPECT_EQ(deinit(), 0);
  // the line and the eventfd through which a deinit ends a query's wait
  EXPECT_EQ(th::count_open_fds(), with_line - 2);
}

// Every descriptor an Init makes is closed on every path that fails it, also
// when an earlier Init succeeded: its line and the eventfd through which a
// deinit ends a query's wait.
TEST_F(Mcr, FailedReInitLeavesNoDescriptor) {
  const struct {
    const char *name;
    void (*fail)(SerialReader *);  // makes the next Init fail
  } cases[] = {
      {"the node is gone", [](SerialReader *r) { r->stop(); }},
      {"the node cannot be opened as a line",
       [](SerialReader *r) {
         r->stop();
         ASSERT_EQ(mkdir("/dev/ttyMCR0", 0755), 0);  // opens read-only, not read-write
       }},
      {"the reader does not answer",
       [](SerialReader *r) {
         mcr_sim::Config quiet;
         quiet.answer_setup1 = false;
         r->start(quiet);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
      const int without = th::count_open_fds();
      ASSERT_EQ(init(), 13);
      ASSERT_EQ(th::count_open_fds(), without + 2);
      c.fail(&reader);
      const int with_both = th::count_open_fds();
      EXPECT_EQ(init(), -1);
      // the line and the eventfd of the first Init are closed, and nothing else is open
      EXPECT_EQ(th::count_open_fds(), with_both - 2);
      EXPECT_EQ(query(), -1);
      EXPECT_EQ(deinit(), -1);
    }
    rmdir("/dev/ttyMCR0");
    EXPECT_EQ(th::count_open_fds(), fds_before);
  }
}

// ---- swipes -------------------------------------------------------------------

TEST_F(Mcr, QueryBeforeInitAndDeInitWithoutInit) {
  const int64_t t0 = now_ms();
  EXPECT_EQ(query(), -1);
  EXPECT_LT(now_ms() - t0, 100);
  EXPECT_EQ(deinit(), -1);
  EXPECT_EQ(deinit(), -1);
  for (int t = 1; t <= 3; ++t) EXPECT_EQ(get_track(t, nullptr), 0);
}

TEST_F(Mcr, SerialSwipesAndTheirTracks) {
  SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
  ASSERT_EQ(init(), 13);
  mcr_sim::Encoding rev;
  rev.reversed = true;
  reader.swipe(mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3, rev));
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(track(1), text(mcr_sim::kCardTrack1));
  EXPECT_EQ(track(2), text(mcr_sim::kCardTrack2));
  EXPECT_EQ(track(3), text(mcr_sim::kCardTrack3));

  // no card: -1 after the inter-byte time, the swipe can still be read
  const int64_t t0 = now_ms();
  EXPECT_EQ(query(), -1);
  EXPECT_GE(now_ms() - t0, 300);
  EXPECT_EQ(track(2), text(mcr_sim::kCardTrack2));

  // the reader's other record: -1, results kept
  reader.swipe({0x02, 0x17, 0x00, 0x00, 0x00, 0x65, 0x25, 0x01, 0x06, 0x41, 0x03, 0x00});
  EXPECT_EQ(query(), -1);
  EXPECT_EQ(track(1), text(mcr_sim::kCardTrack1));
  // fewer than 4 bytes: nothing received
  reader.swipe({0x02, 0x03, 0x25});
  EXPECT_EQ(query(), -1);
  EXPECT_EQ(track(3), text(mcr_sim::kCardTrack3));

  // track 2 with no data: 85 after status 15
  reader.swipe(mcr_sim::record({{mcr_sim::kTag1, 0x06, mcr_sim::encode_track(1, "AB")},
                                {mcr_sim::kTag2, 0x15, {}},
                                {mcr_sim::kTag3, 0x30, {}}}));
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(track(1), text("AB"));
  EXPECT_EQ(track(2), Bytes{85});
  EXPECT_EQ(track(3), Bytes{0x30});

  // a record longer than 512 bytes: the rest stays for the next query
  Bytes big = mcr_sim::record({{mcr_sim::kTag1, 0x06, Bytes(120, 'A')},
                               {mcr_sim::kTag2, 0x06, Bytes(120, '2')},
                               {mcr_sim::kTag3, 0x06, Bytes(120, '3')}});
  Bytes tail = mcr_sim::record({{mcr_sim::kTag1, 0x06, mcr_sim::encode_track(1, "TAIL")},
                                {mcr_sim::kTag2, 0x15, {}},
                                {mcr_sim::kTag3, 0x15, {}}});
  Bytes filler(512 - big.size(), 0xEE);
  Bytes stream = big;
  stream.insert(stream.end(), filler.begin(), filler.end());
  stream.insert(stream.end(), tail.begin(), tail.end());
  reader.swipe(stream);
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(track(1).size(), 1u);  // raw junk: a decoder code
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(track(1), text("TAIL"));
}

TEST_F(Mcr, GetTrackArraysAndRange) {
  SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
  ASSERT_EQ(init(), 13);
  reader.swipe(mcr_sim::raw_swipe("HELLO", "1234", "9"));
  ASSERT_EQ(query(), 0);
  // null array: the length, nothing copied
  EXPECT_EQ(get_track(1, nullptr), 5);
  // a short array: the copy fails in the VM (an exception), the length is returned
  th::StandinArray small;
  small.bytes.assign(3, 0);
  EXPECT_EQ(get_track(1, &small), 5);
  EXPECT_EQ(th::standin_take_exceptions(), 1);
  // a longer array: only the length is written
  th::StandinArray big;
  big.bytes.assign(200, 0x77);
  EXPECT_EQ(get_track(2, &big), 4);
  EXPECT_EQ(Bytes(big.bytes.begin(), big.bytes.begin() + 5), (Bytes{'1', '2', '3', '4', 0x77}));
  // no such track
  for (int t : {0, 4, -3, 0x10001}) {
    th::StandinArray a;
    a.bytes.assign(128, 0);
    EXPECT_EQ(get_track(t, &a), -1);
    EXPECT_EQ(a.set_calls, 0);
  }
  // after DeInit: 0 for every track, nothing copied
  EXPECT_EQ(deinit(), 0);
  for (int t = 1; t <= 3; ++t) {
    th::StandinArray a;
    a.bytes.assign(128, 0);
    EXPECT_EQ(get_track(t, &a), 0);
    EXPECT_EQ(a.set_calls, 0);
  }
}

// ---- the lock and threads -------------------------------------------------------

TEST_F(Mcr, OutsideHolderOfTheLockKeepsAQueryWaiting) {
  SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
  ASSERT_EQ(init(), 13);
  ASSERT_EQ(pthread_mutex_lock(&mcr_lock), 0);
  std::atomic<int> result{99};
  std::thread q([&] { result = query(); });
  reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5678"));
  usleep(800 * 1000);  // longer than a whole query would take
  EXPECT_EQ(result.load(), 99);
  ASSERT_EQ(pthread_mutex_unlock(&mcr_lock), 0);
  q.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(track(1), text("AB"));
}

// Queries, track copies and DeInits from several threads against a reader
// that keeps swiping. Every result must be one that a whole swipe gives.
template <class Reader>
void hammer(Reader *reader, int period_ms, int rounds) {
  const Bytes swipe = mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3);
  const Bytes expect[3] = {text(mcr_sim::kCardTrack1), text(mcr_sim::kCardTrack2), text(mcr_sim::kCardTrack3)};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_GE(init(), 0);
    // a card reader does not send swipes while it is being set up
    mcr_sim::Swiper swiper(reader, swipe, period_ms);
    std::atomic<bool> stop{false};
    std::atomic<int> swipes{0}, bad{0}, deinit_ok{0};
    std::atomic<int64_t> longest_track{0}, longest_deinit{0};
    auto longest = [](std::atomic<int64_t> *m, int64_t v) {
      for (int64_t o = m->load(); v > o && !m->compare_exchange_weak(o, v);) {}
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        while (!stop) {
          const jint r = query();
          if (r == 0) ++swipes;
          else if (r != -1) ++bad;
          if (r == -1) usleep(2000);
        }
      });
    }
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        th::StandinArray a;
        while (!stop) {
          for (int t = 1; t <= 3; ++t) {
            a.bytes.assign(128, 0);
            const int calls = a.set_calls;
            const double at = now_ms();
            const jint n = get_track(t, i == 2 ? nullptr : &a);
            longest(&longest_track, static_cast<int64_t>(now_ms() - at));
            // Without a line GetTrack returns the stored length uncopied
            // (DeInit runs); a copy must be a whole track of a swipe.
            if (n == 0 || i == 2 || a.set_calls == calls) continue;
            const Bytes got(a.bytes.begin(), a.bytes.begin() + (n > 0 ? n : 0));
            if (got != expect[t - 1]) {
              ++bad;
              ADD_FAILURE() << "track " << t << ": " << n << " bytes, not the card's";
            }
          }
          usleep(200);  // leaves the others a turn under valgrind's one-thread-at-a-time
        }
      });
    }
    usleep(1200 * 1000);
    // two DeInits at once while everything runs: one closes the line
    auto timed_deinit = [&] {
      const double at = now_ms();
      if (deinit() == 0) ++deinit_ok;
      longest(&longest_deinit, static_cast<int64_t>(now_ms() - at));
    };
    std::thread d1(timed_deinit);
    std::thread d2(timed_deinit);
    d1.join();
    d2.join();
    usleep(200 * 1000);
    EXPECT_EQ(query(), -1);
    for (int t = 1; t <= 3; ++t) EXPECT_EQ(get_track(t, nullptr), 0);
    stop = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(deinit_ok.load(), 1);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(swipes.load(), 0);
    // The natives are served in order of arrival and a DeInit ends the query
    // in progress: a DeInit waits for hardly anything, a track copy for at
    // most the two queries before it (each at most the silence and a capped
    // record, 1.33 s).
    EXPECT_LT(longest_deinit.load(), 2500);
    EXPECT_LT(longest_track.load(), 4000);
  }
}

// A suite of its own, so that its ctest entry can be labelled many-threads.
using McrThreads = Mcr;
TEST_F(McrThreads, NativesFromSeveralThreadsOnASerialReader) {
  SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
  ASSERT_NO_FATAL_FAILURE(hammer(&reader, 450, 2));
}

// ---- processes of their own --------------------------------------------------------

TEST_F(Mcr, StickySkipDecodeWhenTheReaderDecodes) {
  if (!getenv("MCR_STICKY_SKIP")) GTEST_SKIP() << "runs in its own process (device_mcr_skip)";
  {
    mcr_sim::Config config;
    config.mode_reply = mcr_sim::mode_reply_13(0);
    config.path = "/dev/ttyMCR0";
    SerialReader reader(config);
    EXPECT_EQ(init(), 13);
    // the record's data are passed on as received
    reader.swipe(mcr_sim::text_swipe("B4000^X", "4000=29", ""));
    EXPECT_EQ(query(), 0);
    EXPECT_EQ(track(1), text("B4000^X"));
    EXPECT_EQ(track(2), text("4000=29"));
    EXPECT_EQ(track(3), Bytes{85});
    EXPECT_EQ(deinit(), 0);
  }
  {
    // a later Init with another mode reply does not switch decoding back on
    SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
    EXPECT_EQ(init(), 13);
    const Bytes raw = mcr_sim::encode_track(2, "1234");
    reader.swipe(mcr_sim::record({{mcr_sim::kTag1, 0x15, {}}, {mcr_sim::kTag2, 0x06, raw}, {mcr_sim::kTag3, 0x15, {}}}));
    EXPECT_EQ(query(), 0);
    EXPECT_EQ(track(2), raw);
    EXPECT_EQ(get_type(), 0);
  }
}

TEST_F(Mcr, StickySpiReader) {
  if (!getenv("MCR_STICKY_SPI")) GTEST_SKIP() << "runs in its own process (device_mcr_spi)";
  {
    mcr_sim::SpiReader reader(mcr_sim::SpiConfig{"/dev/mcr", "spi-mcr-v2"});
    take_opens();
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(get_type(), 1);
    const auto opens = take_opens();
    ASSERT_EQ(opens.size(), 6u);
    EXPECT_EQ(opens[4].path, "/dev/mcr");
    EXPECT_EQ(opens[4].flags, O_RDONLY);
    EXPECT_EQ(opens[5].path, "/dev/mcr");
    EXPECT_EQ(opens[5].flags, O_RDWR);
    EXPECT_TRUE(th::read_until_quiet(reader.pty().master, 200).empty());  // no frame
    // no card: -1 at once
    const int64_t t0 = now_ms();
    EXPECT_EQ(query(), -1);
    EXPECT_LT(now_ms() - t0, 200);
    reader.swipe(mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3));
    EXPECT_EQ(query(), 0);
    EXPECT_EQ(track(1), text(mcr_sim::kCardTrack1));
    EXPECT_EQ(track(2), text(mcr_sim::kCardTrack2));
    EXPECT_EQ(track(3), text(mcr_sim::kCardTrack3));
    EXPECT_EQ(query(), -1);
    EXPECT_EQ(track(3), text(mcr_sim::kCardTrack3));
    EXPECT_EQ(deinit(), 0);
    EXPECT_EQ(get_type(), 1);
  }
  {
    mcr_sim::SpiReader reader{mcr_sim::SpiConfig()};
    ASSERT_NO_FATAL_FAILURE(hammer(&reader, 5, 2));
  }
  {
    // A driver that waits 1 s for a swipe (VTIME 10 on the node), and a
    // signal every 0.2 s: the query's one read ends at the first signal
    // (-1, as no swipe) instead of being made again, which would restart
    // the driver's wait for as long as the signals come.
    mcr_sim::SpiReader reader{mcr_sim::SpiConfig()};
    struct termios t;
    ASSERT_EQ(tcgetattr(reader.pty().slave_keep, &t), 0);
    t.c_cc[VTIME] = 10;
    ASSERT_EQ(tcsetattr(reader.pty().slave_keep, TCSANOW, &t), 0);
    struct sigaction sa, old_sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, &old_sa);  // without SA_RESTART
    ASSERT_EQ(init(), 0);
    std::atomic<bool> stop{false};
    const pthread_t target = pthread_self();
    std::thread rain([&] {
      while (!stop.load()) {
        usleep(200 * 1000);
        if (!stop.load()) pthread_kill(target, SIGUSR1);
      }
    });
    int64_t longest = 0;
    for (int i = 0; i < 5; ++i) {
      const double at = now_ms();
      EXPECT_EQ(query(), -1);
      longest = std::max(longest, static_cast<int64_t>(now_ms() - at));
    }
    const double at = now_ms();
    EXPECT_EQ(deinit(), 0);
    const int64_t deinit_ms = static_cast<int64_t>(now_ms() - at);
    stop = true;
    rain.join();
    sigaction(SIGUSR1, &old_sa, nullptr);
    EXPECT_LT(longest, 2500);  // at most the driver's own wait of 1 s
    EXPECT_LT(deinit_ms, 2500);
  }
  {
    // the type stays: a serial node is now opened as a plain file, no setup
    mcr_sim::set_mcr_type_property("", false);
    SerialReader reader(mcr_sim::Config{"/dev/ttyMCR6"});
    take_opens();
    EXPECT_EQ(init(), 0);
    const auto opens = take_opens();
    ASSERT_EQ(opens.size(), 4u);
    EXPECT_EQ(opens[3].flags, O_RDWR);
    ASSERT_TRUE(th::lines_settle());  // anything sent has been taken in
    EXPECT_TRUE(reader.received().empty());
  }
}

}  // namespace
