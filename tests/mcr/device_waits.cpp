// The stripe reader's waits, pinned as data: each row names the constant of
// the library it pins and holds the figure as a literal, so that changing the
// constant (or the formula of a cap) fails its row. Time-outs are read off
// the waits the library makes (sim/hooks records each poll with its
// time-out), totals off the time a trickling or stalled device keeps the
// call, with room for two loaded cores.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "harness.h"
#include "hooks.h"
#include "mcr_sim.h"
#include "mcr/protocol.h"
#include "peer_sim.h"
#include "standin_jni.h"

extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace {

using peer_sim::Bytes;
using NoArgs = jint (*)(JNIEnv *, jclass);

constexpr char kLine[] = "/dev/ttyMCR0";

// Answers the two setup frames and the mode frame as a reader does.
bool serve_setup(peer_sim::Line &l) {
  for (int i = 0; i < 3; ++i) {
    const Bytes head = l.take(4, 5000);
    if (head.size() < 4 || head[0] != mcr_sim::kStx) return false;
    l.take(static_cast<size_t>(head[3]) + 2, 5000);
    // the reader sends raw tracks: the library decodes them
    l.send(head[1] == mcr_sim::kCmdMode ? mcr_sim::mode_reply_13(1) : mcr_sim::kSetupReply);
  }
  l.wait_taken();
  return true;
}

class McrWaits : public ::testing::Test {
 public:  // the rows' measures use the natives
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    ASSERT_TRUE(th::standin_load(JNI_OnLoad));
    env = th::standin_env();
    init_fn = th::standin_native<NoArgs>("nativeMcrInit");
    deinit_fn = th::standin_native<NoArgs>("nativeMcrDeInit");
    query_fn = th::standin_native<NoArgs>("nativeMcrQuery");
    ASSERT_NE(init_fn, nullptr);
    for (const char *p : {"/dev/ttyMCR1", "/dev/ttyMCR6", "/dev/ttyMCR7", "/dev/mcr"})
      th::remove_path(p);
  }
  jint init() { return init_fn(env, nullptr); }
  jint deinit() { return deinit_fn(env, nullptr); }
  jint query() { return query_fn(env, nullptr); }
  JNIEnv *env = nullptr;
  NoArgs init_fn = nullptr, deinit_fn = nullptr, query_fn = nullptr;
};

hooks::Hooks traced(unsigned kinds) {
  hooks::Hooks h;
  h.trace = kinds;
  return h;
}

std::vector<long> wait_time_outs(const std::vector<hooks::Call> &calls) {
  std::vector<long> us;
  for (const hooks::Call &c : calls)
    if (c.kind == hooks::kWait) us.push_back(c.arg);
  return us;
}

// ---- time-outs the library hands to its waits ------------------------------------
// Counted from a deadline on the library's millisecond clock, which may tick
// between the deadline and the wait: 1 ms below the figure is allowed.
struct TimeOut {
  const char *constant;
  const char *what;
  std::vector<long> want_us;
  std::vector<long> (*measure)(McrWaits &);
};

const TimeOut kTimeOuts[] = {
    {"MCR_SILENCE_MS", "Init's waits for the replies to its three frames", {400000, 400000, 400000},
     [](McrWaits &t) {
       peer_sim::Peer peer({kLine}, [](peer_sim::Line &l) { serve_setup(l); });
       hooks::Scoped watch(hooks::on_path(kLine, traced(hooks::kWait)));
       EXPECT_EQ(t.init(), 13);
       const std::vector<hooks::Call> calls = hooks::calls(watch.id());
       EXPECT_EQ(t.deinit(), 0);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return wait_time_outs(calls);
     }},
    {"MCR_SILENCE_MS", "a query's wait for a swipe that does not come", {400000},
     [](McrWaits &t) {
       peer_sim::Peer peer({kLine}, [](peer_sim::Line &l) { serve_setup(l); });
       EXPECT_EQ(t.init(), 13);
       hooks::Scoped watch(hooks::on_path(kLine, traced(hooks::kWait)));
       EXPECT_EQ(t.query(), -1);
       const std::vector<hooks::Call> calls = hooks::calls(watch.id());
       EXPECT_EQ(t.deinit(), 0);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return wait_time_outs(calls);
     }},
};

TEST_F(McrWaits, TimeOutsOfTheWaits) {
  for (const TimeOut &row : kTimeOuts) {
    SCOPED_TRACE(std::string(row.constant) + ": " + row.what);
    const std::vector<long> got = row.measure(*this);
    ASSERT_EQ(got.size(), row.want_us.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_LE(got[i], row.want_us[i]) << "wait " << i;
      EXPECT_GE(got[i], row.want_us[i] - 1000) << "wait " << i;
    }
  }
}

// ---- totals: how long a device that trickles or stalls keeps a call ----------------
struct Timed {
  jint result;
  double took_ms;
};
template <class F>
Timed timed(F call) {
  const double start = th::now_ms();
  const jint r = call();
  return {r, th::now_ms() - start};
}

constexpr jint kAny = INT_MIN;  // the result is not the row's point

struct Total {
  const char *constant;
  const char *what;
  double want_ms;   // the figure: the call returns no earlier
  double slack_ms;  // and no later than this after it (two loaded cores)
  jint result;
  Timed (*call)(McrWaits &);  // the call, the device set up
};

const Total kTotals[] = {
    // 400 ms of silence + 2 x 267 ms, the wire time of the 512-byte record at 19200 baud
    {"MCR_RECORD_CAP_MS", "a query while the line trickles a byte every 10 ms", 934, 450, kAny,
     [](McrWaits &t) {
       peer_sim::Peer peer({kLine}, [](peer_sim::Line &l) {
         if (!serve_setup(l)) return;
         for (int i = 0; i < 400 && !l.stopping(); ++i) {
           if (i > 0) l.pause_ms(10);
           l.send({0x42});
         }
       });
       EXPECT_EQ(t.init(), 13);
       const Timed r = timed([&] { return t.query(); });
       EXPECT_EQ(t.deinit(), 0);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return r;
     }},
    {"MCR_WRITE_STALL_MS", "Init's first setup frame into a held UART queue", 1000, 450, -1,
     [](McrWaits &t) {
       peer_sim::Peer peer({kLine}, [](peer_sim::Line &l) { l.take_quiet(300, 5000); });
       hooks::Scoped uart(hooks::uart_on_path(kLine));
       hooks::uart_hold(uart.id(), true);
       const Timed r = timed([&] { return t.init(); });
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return r;
     }},
    // 1000 ms + 2 x 6 ms for the 11-byte setup frame: at 50 baud it takes 2.2 s,
    // a byte every 200 ms, and still ends at its cap
    {"MCR_WRITE_STALL_MS + 2 x wire time (mcr_send)", "Init's setup frame at 50 baud", 1012, 450,
     -1,
     [](McrWaits &t) {
       peer_sim::Peer peer({kLine}, [](peer_sim::Line &l) { l.take_quiet(300, 5000); });
       hooks::Uart slow;
       slow.baud = 50;
       hooks::Scoped uart(hooks::uart_on_path(kLine, slow));
       const Timed r = timed([&] { return t.init(); });
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return r;
     }},
};

TEST_F(McrWaits, TotalsOfTricklingAndStalledDevices) {
  for (const Total &row : kTotals) {
    SCOPED_TRACE(std::string(row.constant) + ": " + row.what);
    const Timed got = row.call(*this);
    printf("%s: %.0f ms (figure %.0f ms)\n", row.constant, got.took_ms, row.want_ms);
    if (row.result != kAny) {
      EXPECT_EQ(got.result, row.result);
    }
    EXPECT_GE(got.took_ms, row.want_ms - 2);  // the library's clock counts whole ms
    EXPECT_LE(got.took_ms, row.want_ms + row.slack_ms);
  }
}

// The SPI reader's query has no time-out of the library's: its one read
// waits as long as the driver does, and no wait of the library's comes
// before or after it. (Its own process: the reader's kind never goes back.)
TEST_F(McrWaits, StickySpiQueryIsOneReadAndNoWait) {
  if (!getenv("MCR_STICKY_SPI")) GTEST_SKIP() << "runs in its own process (device_mcr_spi)";
  mcr_sim::SpiReader reader{mcr_sim::SpiConfig()};
  ASSERT_EQ(init(), 0);
  hooks::Scoped watch(hooks::on_path("/dev/mcr", traced(hooks::kWait | hooks::kRead)));
  EXPECT_EQ(query(), -1);
  const std::vector<hooks::Call> calls = hooks::calls(watch.id());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, hooks::kRead);
  EXPECT_EQ(calls[0].count, 512u);
  EXPECT_EQ(deinit(), 0);
}

}  // namespace
