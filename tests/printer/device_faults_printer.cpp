// Device faults of the printer through the stand-in virtual machine (see
// standin_faults.h).

#include <string>
#include <vector>

#include "harness.h"
#include "peer_sim.h"
#include "standin_faults.h"
#include "printer_sim.h"

namespace {

using peer_sim::Bytes;
using namespace standin_faults;  // the shared fault fixture of these suites

// ---- printer --------------------------------------------------------------------

const Bytes kQuery = {0x03, 0xFF, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,
                      0xD4, 0x18, 'D',  'E',  'V',  'I',  'C',  'E',  '?',  '?'};
const Bytes kProbe = {0x1F, 0x71, 0x01, 0x04, 0x00};

TEST_F(ReaderFaults, Printer) {
  auto probe = native<NoArgs>("nativePrinterProbe");
  auto model = native<NoArgs>("nativePrinterGetModel");
  ASSERT_NE(probe, nullptr);
  th::remove_path("/dev/ttySAC0");
  SignalGuard guard;
  rounds("printer: hang-up after the probe", 3, [&] {
    peer_sim::Peer peer({"/dev/printer"}, [](peer_sim::Line &l) {
      if (!l.expect(kProbe, "probe")) return;
      l.hang_up();
    });
    EXPECT_EQ(probe(env, nullptr), -1);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    EXPECT_EQ(model(env, nullptr), 0);
  });
  rounds("printer: flood of noise", 3, [&] {
    peer_sim::Peer peer({"/dev/printer"}, [](peer_sim::Line &l) {
      if (l.expect(kQuery, "device query")) l.flood(64 << 20, 9, 500, true);
    });
    EXPECT_EQ(model(env, nullptr), 0);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  });
  rounds("printer: signal in the read of an answer", 3, [&] {
    peer_sim::Peer peer({"/dev/printer"}, [](peer_sim::Line &l) { l.expect(kQuery, "device query"); });
    jint m;
    {
      SignalLater s(40);
      m = model(env, nullptr);
    }
    EXPECT_EQ(m, 0);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  });
  printer_sim::Printer p;
  p.start(printer_sim::Config{"/dev/printer"});
  EXPECT_EQ(probe(env, nullptr), 0);
  EXPECT_EQ(model(env, nullptr), 1);
  p.stop();
  th::remove_path("/dev/printer");
}

}  // namespace
