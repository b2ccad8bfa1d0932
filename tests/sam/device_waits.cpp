// The card reader's waits, pinned as data (the rows' kit: waits.h).
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hooks.h"
#include "peer_sim.h"
#include "reply_shapes.h"
#include "sam/protocol.h"
#include "waits.h"

namespace {

using peer_sim::Bytes;

constexpr char kPort[] = "/dev/ttyS0";

// A reader that names itself and answers every frame with one status byte,
// until the test ends; `after_model` replaces the answers after the search.
void answering_reader(peer_sim::Line &l, const std::function<void(peer_sim::Line &)> &after_model) {
  for (;;) {
    Bytes h;  // a slow line brings the header a byte at a time
    while (h.size() < 5) {
      const Bytes more = l.take(5 - h.size(), 100);
      if (more.empty() && (l.stopping() || l.dead())) return;
      h.insert(h.end(), more.begin(), more.end());
    }
    const size_t rest = ((static_cast<size_t>(h[3]) << 8) | h[4]) + 1;
    l.take(rest, 20000);
    if (h[1] == sam_sim::kCmdModelA || h[1] == sam_sim::kCmdModelB) {
      const std::string model = "FH19CR-Q1";
      l.send(sam_sim::frame(h[1], 0, Bytes(model.begin(), model.end())));
      if (after_model) {
        l.wait_taken();
        after_model(l);
        return;
      }
      continue;
    }
    l.send(sam_sim::frame(h[1], h[2], {0x01}));
  }
}

class SamWaits : public waits::StandinTable {
 public:  // the rows' measures use the natives
  void SetUp() override {
    waits::StandinTable::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int u = 1; u < 10; ++u) th::remove_path("/dev/ttyS" + std::to_string(u));
  }
  jint init() { return kit::nativeSamInit(c); }
  void deinit() { kit::nativeSamDeinit(c); }
  jint detect() { return kit::nativeSamCardDetect(c, 1); }
  jint exchange(size_t apdu_len, jint timeout_ms) {
    return kit::nativeSamCardExchange(c, 1, kit::bytes(c, Bytes(apdu_len, 0x42)), static_cast<jint>(apdu_len),
                                      nullptr, 0, timeout_ms);
  }
};

using sam_test::claiming;
using sam_test::reply_ends;
using waits::traced;

// The time-out of each wait that follows a write (the wait for the reply's first byte).
std::vector<long> first_waits(const std::vector<hooks::Call> &calls) {
  std::vector<long> us;
  bool after_write = false;
  for (const hooks::Call &c : calls) {
    if (c.kind == hooks::kWait && after_write) us.push_back(c.arg);
    after_write = c.kind == hooks::kWrite;
  }
  return us;
}

// The longest time-out among the waits below `below` microseconds (the waits
// for a reply's rest, the looks of a write), -1 when there were none.
long longest_below(const std::vector<hooks::Call> &calls, long below) {
  long longest = -1;
  for (const hooks::Call &c : calls)
    if (c.kind == hooks::kWait && c.arg >= 0 && c.arg < below) longest = std::max(longest, c.arg);
  return longest;
}

// The calls before the first wait of `from` microseconds or more (the wait
// for a reply's first byte): those of the write.
std::vector<hooks::Call> before_wait_of(const std::vector<hooks::Call> &calls, long from) {
  std::vector<hooks::Call> out;
  for (const hooks::Call &c : calls) {
    if (c.kind == hooks::kWait && c.arg >= from) break;
    out.push_back(c);
  }
  return out;
}

// ---- time-outs the library hands to its waits ------------------------------------
// A row allows waits::kGrainUs below its figure where the time-out is counted
// from a deadline, 0 where it is passed as it stands.
using TimeOut = waits::TimeOut<SamWaits>;

const TimeOut kTimeOuts[] = {
    {"SAM_MODEL_TIMEOUT_MS", "the search's model queries A and B on a silent port", {5000, 5000}, 0,
     [](SamWaits &t) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) { l.take_quiet(300, 3000); });
       hooks::Scoped watch(hooks::on_path(kPort, traced(hooks::kWait | hooks::kWrite)));
       EXPECT_EQ(t.init(), -1000);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return first_waits(hooks::calls(watch.id()));
     }},
    {"SAM_CARD_TIMEOUT_MS", "open, close, detect and an exchange with time-out 0",
     {3000000, 3000000, 3000000, 3000000}, 0,
     [](SamWaits &t) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) { answering_reader(l, nullptr); });
       EXPECT_EQ(t.init(), 0);
       hooks::Scoped watch(hooks::on_path(kPort, traced(hooks::kWait | hooks::kWrite)));
       kit::nativeSamCardOpen(t.c, 1, 0, nullptr);
       kit::nativeSamCardClose(t.c, 1);
       t.detect();
       t.exchange(4, 0);
       t.deinit();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return first_waits(hooks::calls(watch.id()));
     }},
    {"(the caller's time-out)", "exchanges with time-outs of 1 ms, 1234 ms and 8 s",
     {1000, 1234000, 8000000}, 0,
     [](SamWaits &t) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) { answering_reader(l, nullptr); });
       EXPECT_EQ(t.init(), 0);
       hooks::Scoped watch(hooks::on_path(kPort, traced(hooks::kWait | hooks::kWrite)));
       for (jint ms : {1, 1234, 8000}) t.exchange(4, ms);
       t.deinit();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return first_waits(hooks::calls(watch.id()));
     }},
    // A millisecond's tick is half of this figure: each wait may be one
    // short, the longest of three is the figure itself.
    {"SAM_GUARD_MS", "the longest wait after three complete replies", {2000}, 0,
     [](SamWaits &t) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) { answering_reader(l, nullptr); });
       EXPECT_EQ(t.init(), 0);
       hooks::Scoped watch(hooks::on_path(kPort, traced(hooks::kWait | hooks::kRead | hooks::kWrite)));
       for (int i = 0; i < 3; ++i) EXPECT_EQ(t.detect(), 1);
       t.deinit();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       const std::vector<long> ends = reply_ends(hooks::calls(watch.id()));
       EXPECT_EQ(ends.size(), 3u);
       for (long us : ends) EXPECT_GE(us, 2000 - waits::kGrainUs);
       return std::vector<long>{ends.empty() ? -1 : *std::max_element(ends.begin(), ends.end())};
     }},
    {"SAM_SILENCE_MS",
     "the wait after replies that never complete: length field too long, too short, check byte off",
     {100000, 100000, 100000}, waits::kGrainUs,
     [](SamWaits &t) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         answering_reader(l, [](peer_sim::Line &m) {
           Bytes off = sam_sim::frame(sam_sim::kCmdDetect, 1, {0x01});
           off.back() ^= 0x01;
           for (const Bytes &r : {claiming(sam_sim::kCmdDetect, 2, {0x01}), claiming(sam_sim::kCmdDetect, 1, {0x01, 0x00}), off}) {
             if (m.take(6, 5000).size() != 6) return;
             m.send(r);
           }
           m.take_quiet(300, 3000);
         });
       });
       EXPECT_EQ(t.init(), 0);
       hooks::Scoped watch(hooks::on_path(kPort, traced(hooks::kWait | hooks::kRead | hooks::kWrite)));
       // today's results: the checks pass on the first two, not on the third
       EXPECT_EQ(t.detect(), 1);
       EXPECT_EQ(t.detect(), 1);
       EXPECT_EQ(t.detect(), -1008);
       t.deinit();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return reply_ends(hooks::calls(watch.id()));
     }},
    {"kDrainLookMs (serial/uart_wait.cpp)",
     "a frame taken whole into a UART's queue at 300 baud: the looks while it drains", {1000}, 0,
     [](SamWaits &t) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) { answering_reader(l, nullptr); });
       hooks::Uart slow;
       slow.baud = 300;
       hooks::Scoped uart(hooks::uart_on_path(kPort, slow));
       EXPECT_EQ(t.init(), 0);
       hooks::Scoped watch(hooks::on_thread(traced(hooks::kWait)));
       EXPECT_EQ(t.detect(), 1);
       const std::vector<hooks::Call> calls = hooks::calls(watch.id());
       t.deinit();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       // the 6-byte frame takes 200 ms: many looks, none longer than the figure
       const std::vector<hooks::Call> write = before_wait_of(calls, 3000000);
       EXPECT_GT(write.size(), 50u);
       return std::vector<long>{longest_below(write, 50000)};
     }},
    {"kRoomLookMs (serial/uart_wait.cpp)",
     "a 106-byte frame into a full 64-byte UART queue: the waits for room", {20000}, waits::kGrainUs,
     [](SamWaits &t) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) { answering_reader(l, nullptr); });
       hooks::Uart small;
       small.baud = 9600;
       small.capacity = 64;
       small.wakeup = 16;
       hooks::Scoped uart(hooks::uart_on_path(kPort, small));
       EXPECT_EQ(t.init(), 0);
       hooks::Scoped watch(hooks::on_path(kPort, traced(hooks::kWait)));
       EXPECT_EQ(t.exchange(100, 0), 1);
       const std::vector<hooks::Call> calls = hooks::calls(watch.id());
       t.deinit();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return std::vector<long>{longest_below(calls, 50000)};
     }},
};

TEST_F(SamWaits, TimeOutsOfTheWaits) { waits::check_time_outs(*this, kTimeOuts); }

// ---- totals: how long a device that trickles or stalls keeps a call ----------------
using waits::Timed;
using waits::timed;
using Total = waits::Total<SamWaits>;

const Total kTotals[] = {
    // 100 ms of silence + 2 x 713 ms, the wire time of the 8,214-byte frame at 115200 baud
    {"SAM_REPLY_CAP_MS", "a reply trickling a byte every 10 ms, time-out 1 s", 1526, 700, -1007,
     [](SamWaits &t) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         answering_reader(l, [](peer_sim::Line &m) {
           m.take(10, 5000);  // the exchange frame
           for (int i = 0; i < 500 && !m.stopping(); ++i) {
             if (i > 0) m.pause_ms(10);
             m.send({0x42});
           }
         });
       });
       EXPECT_EQ(t.init(), 0);
       const Timed r = timed([&] { return t.exchange(4, 1000); });
       t.deinit();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return r;
     }},
    {"SAM_WRITE_STALL_MS", "a detect frame that a held UART queue never lets out", 5000, 700, -1004,
     [](SamWaits &t) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) { answering_reader(l, nullptr); });
       hooks::Scoped uart(hooks::uart_on_path(kPort));
       EXPECT_EQ(t.init(), 0);
       hooks::uart_hold(uart.id(), true);
       const Timed r = timed([&] { return t.detect(); });
       t.deinit();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return r;
     }},
    // 5000 ms + 2 x 713 ms for the 8,214-byte frame, sent at 9600 baud (8.6 s on
    // the wire): the write makes progress throughout and still ends at its cap
    {"sam_write_cap_ms", "the largest frame through a UART queue at 9600 baud", 6426, 700, -1004,
     [](SamWaits &t) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         answering_reader(l, [](peer_sim::Line &m) {
           while (!m.stopping() && !m.dead()) m.take(8214, 200);
         });
       });
       hooks::Uart slow;
       slow.baud = 9600;
       slow.capacity = 16384;
       hooks::Scoped uart(hooks::uart_on_path(kPort, slow));
       EXPECT_EQ(t.init(), 0);
       const Timed r = timed([&] { return t.exchange(8208, 0); });
       t.deinit();
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       return r;
     }},
};

TEST_F(SamWaits, TotalsOfTricklingAndStalledDevices) { waits::check_totals(*this, kTotals); }

}  // namespace
