// The stripe reader's waits, pinned as data (the rows' kit: waits.h).
#include <stdlib.h>

#include <string>
#include <vector>

#include "hooks.h"
#include "mcr_faults.h"
#include "mcr_sim.h"
#include "mcr/protocol.h"
#include "peer_sim.h"
#include "waits.h"

namespace {

using peer_sim::Bytes;

constexpr char kLine[] = "/dev/ttyMCR0";
using mcr_faults::serve_setup;

class McrWaits : public waits::StandinTable {
 public:  // the rows' measures use the natives
  void SetUp() override {
    waits::StandinTable::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char *p : {"/dev/ttyMCR1", "/dev/ttyMCR6", "/dev/ttyMCR7", "/dev/mcr"})
      th::remove_path(p);
  }
  jint init() { return mcr_faults::init(c); }
  jint deinit() { return kit::nativeMcrDeInit(c); }
  jint query() { return kit::nativeMcrQuery(c); }
};

using waits::time_outs;
using waits::traced;

// The time-outs of a query's waits while the reader sends rec in one piece.
std::vector<long> swipe_waits(McrWaits &t, const Bytes &rec) {
  peer_sim::Peer peer({kLine}, [rec](peer_sim::Line &l) {
    if (serve_setup(l)) l.send(rec);
  });
  EXPECT_EQ(t.init(), 13);
  hooks::Scoped watch(hooks::on_path(kLine, traced(hooks::kWait)));
  EXPECT_EQ(t.query(), 0);
  const std::vector<hooks::Call> calls = hooks::calls(watch.id());
  EXPECT_EQ(t.deinit(), 0);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  return time_outs(calls);
}

// ---- time-outs the library hands to its waits ------------------------------------
using TimeOut = waits::TimeOut<McrWaits>;

const TimeOut kTimeOuts[] = {
    // each reply is whole at once: the wait for it, then the guard after it
    {"MCR_SILENCE_MS, MCR_GUARD_MS", "Init's waits for the replies to its three frames",
     {400000, 4000, 400000, 4000, 400000, 4000}, waits::kGrainUs,
     [](McrWaits &t) {
       peer_sim::Peer peer({kLine}, [](peer_sim::Line &l) { serve_setup(l); });
       hooks::Scoped watch(hooks::on_path(kLine, traced(hooks::kWait)));
       EXPECT_EQ(t.init(), 13);
       const std::vector<hooks::Call> calls = hooks::calls(watch.id());
       EXPECT_EQ(t.deinit(), 0);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return time_outs(calls);
     }},
    {"MCR_SILENCE_MS", "a query's wait for a swipe that does not come", {400000}, waits::kGrainUs,
     [](McrWaits &t) {
       peer_sim::Peer peer({kLine}, [](peer_sim::Line &l) { serve_setup(l); });
       EXPECT_EQ(t.init(), 13);
       hooks::Scoped watch(hooks::on_path(kLine, traced(hooks::kWait)));
       EXPECT_EQ(t.query(), -1);
       const std::vector<hooks::Call> calls = hooks::calls(watch.id());
       EXPECT_EQ(t.deinit(), 0);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return time_outs(calls);
     }},
    // the record is whole: the wait for it, then the guard after it
    {"MCR_GUARD_MS", "a query's waits for a whole swipe", {400000, 4000}, waits::kGrainUs,
     [](McrWaits &t) { return swipe_waits(t, mcr_sim::reader_swipe("AB", "", "1")); }},
    // no track 3 block: the record never completes and ends at the silence
    {"MCR_SILENCE_MS", "a query's waits for a record that never completes", {400000, 400000},
     waits::kGrainUs, [](McrWaits &t) {
       return swipe_waits(t, mcr_sim::record({{mcr_sim::kTag1, mcr_sim::kBlank, {}},
                                              {mcr_sim::kTag2, mcr_sim::kBlank, {}}}));
     }},
};

TEST_F(McrWaits, TimeOutsOfTheWaits) { waits::check_time_outs(*this, kTimeOuts); }

// ---- totals: how long a device that trickles or stalls keeps a call ----------------
using waits::Timed;
using waits::timed;
using Total = waits::Total<McrWaits>;

const Total kTotals[] = {
    // 400 ms of silence + 2 x 267 ms, the wire time of the 512-byte record at 19200 baud
    {"MCR_RECORD_CAP_MS", "a query while the line trickles a byte every 10 ms", 934, 450, waits::kAnyResult,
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
    // 400 ms of silence + 2 x 9 ms, the wire time of the 16-byte reply buffer
    {"MCR_REPLY_CAP_MS", "Init while the mode reply trickles a byte every 40 ms", 418, 450,
     waits::kAnyResult,
     [](McrWaits &t) {
       peer_sim::Peer peer({kLine}, [](peer_sim::Line &l) {
         for (int i = 0; i < 3; ++i) {
           const Bytes head = l.take(4, 5000);
           if (head.size() < 4) return;
           l.take(static_cast<size_t>(head[3]) + 2, 5000);
           if (head[1] != mcr_sim::kCmdMode) l.send(mcr_sim::kSetupReply);
         }
         // 16 bytes would take 0.6 s, and none of them ends a reply
         l.trickle(Bytes(16, 0x42), 40);
       });
       const Timed r = timed([&] { return t.init(); });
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

TEST_F(McrWaits, TotalsOfTricklingAndStalledDevices) { waits::check_totals(*this, kTotals); }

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
