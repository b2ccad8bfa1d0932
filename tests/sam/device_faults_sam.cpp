// Device faults of the contact card reader through the stand-in virtual
// machine (see standin_faults.h).

#include <string>
#include <vector>

#include "harness.h"
#include "peer_sim.h"
#include "standin_faults.h"
#include "sam_sim.h"

// The card reader's ports (one at a time: see sam_sim.h).
static sam_sim::Ports sam_ports;

namespace {

using peer_sim::Bytes;
using namespace standin_faults;  // the shared fault fixture of these suites

// ---- contact card reader ------------------------------------------------------

Bytes sam_reply(uint8_t cmd, uint8_t slot, const Bytes &payload) {
  Bytes f = {0x1D, cmd, slot, static_cast<uint8_t>(payload.size() >> 8),
             static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  uint8_t x = 0;
  for (uint8_t b : f) x ^= b;
  f.push_back(x);
  return f;
}

Bytes sam_serve_model(peer_sim::Line &l, int timeout_ms = 3000) {
  for (;;) {
    const Bytes h = l.take(5, timeout_ms);
    if (h.size() < 5) return {};
    Bytes f = h;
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
  // The search waits only 5 ms for a model reply: the peer's line is served,
  // so the wait begins once the reply is written, under valgrind too.
  auto init_reader = [&] { return init(env, nullptr); };
  for (int u = 1; u < 10; ++u) th::remove_path("/dev/ttyS" + std::to_string(u));
  SignalGuard guard;

  // the trace allocates a text buffer per frame: it must go back each time
  trace(env, nullptr, JNI_TRUE);
  rounds("card reader: hang-up half-way through a reply, trace on", 3, [&] {
    peer_sim::Peer peer({"/dev/ttyS0"}, [](peer_sim::Line &l) {
      if (sam_serve_model(l).empty()) return;  // detect: half a reply, then gone
      const Bytes r = sam_reply(0x03, 1, Bytes(10, 0x01));
      l.send(Bytes(r.begin(), r.begin() + 8));
      l.hang_up_in_wait();  // while the library waits for the rest
    });
    EXPECT_EQ(init_reader(), 0);
    EXPECT_EQ(detect(env, nullptr, 1), -1005);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    FakeArray apdu{Bytes(4, 0)}, resp{Bytes(8, 0)};
    EXPECT_EQ(exchange(env, nullptr, 1, array(&apdu), 4, array(&resp), 8, 0), -1004);
    EXPECT_EQ(open(env, nullptr, 1, 0, nullptr), -1004);
    close_card(env, nullptr, 1);
    deinit(env, nullptr);
  });
  trace(env, nullptr, JNI_FALSE);

  rounds("card reader: flood of noise", 3, [&] {
    peer_sim::Peer peer({"/dev/ttyS0"}, [](peer_sim::Line &l) {
      if (sam_serve_model(l).empty()) return;
      l.flood(64 << 20, 5, 600);
    });
    EXPECT_EQ(init_reader(), 0);
    FakeArray apdu{Bytes(300, 0x42)}, resp{Bytes(16, 0)};
    const jint e = exchange(env, nullptr, 1, array(&apdu), 300, array(&resp), 16, 0);
    EXPECT_TRUE(e == -1007 || e == -1008) << e;
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    deinit(env, nullptr);
  });

  rounds("card reader: signal in the reply wait", 3, [&] {
    peer_sim::Peer peer({"/dev/ttyS0"}, [](peer_sim::Line &l) {
      if (sam_serve_model(l).size() != 6) return;  // the detect is answered after the signal
      l.sleep_ms(300);
      l.send(sam_reply(0x03, 1, {0x02}));
    });
    EXPECT_EQ(init_reader(), 0);
    jint d;
    {
      SignalLater s(80);
      d = detect(env, nullptr, 1);
    }
    EXPECT_EQ(d, 2);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    deinit(env, nullptr);
  });

  // a short response array: the platform's exception, and nothing lost
  rounds("card reader: response array too short", 3, [&] {
    peer_sim::Peer peer({"/dev/ttyS0"}, [](peer_sim::Line &l) {
      if (sam_serve_model(l).size() == 10) l.send(sam_reply(0x04, 1, Bytes(40, 0x61)));
    });
    EXPECT_EQ(init_reader(), 0);
    FakeArray apdu{Bytes(4, 0)}, resp{Bytes(8, 0)};
    th::standin_pending() = false;
    EXPECT_EQ(exchange(env, nullptr, 1, array(&apdu), 4, array(&resp), 100, 0), 40);
    EXPECT_TRUE(th::standin_pending());
    th::standin_pending() = false;
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    deinit(env, nullptr);
  });

  sam_sim::PortSetup r;
  r.kind = sam_sim::Kind::kReader;
  sam_ports.start(sam_sim::Config{{r}});
  sam_sim::Card card;
  card.present = true;
  sam_ports.set_card(1, card);
  EXPECT_EQ(init_reader(), 0);
  EXPECT_EQ(detect(env, nullptr, 1), 1);
  deinit(env, nullptr);
  sam_ports.stop();
}

}  // namespace
