// Serial ports through the JVM while the device misbehaves: it hangs up with
// the port open, trickles, floods more than the array holds, vanishes between
// open and use, and signals hit the blocking read and write. The natives
// return their documented failures, leave no descriptor behind, and the next
// device on the same node works. The rows (fault_kit.h) run on the JVM only:
// the serial natives need strings and FileDescriptor objects, which the
// stand-in VM does not serve; device_faults.cpp drives the same faults
// through the C interface.
#include <signal.h>

#include <string>
#include <vector>

#include "faults.h"
#include "peer_sim.h"

namespace {

using kit::Bytes;
using kit::Caller;

constexpr char kPort[] = "/dev/ttyFAULTS0";

jobject open(Caller &c, jint speed = 115200) {
  return kit::nativeSerialPortOpen(c, kit::str(c, kPort), speed, 8, 1, jchar('N'), jchar('N'));
}
jint read(Caller &c, jobject port, jbyteArray a, jint n) { return kit::nativeSerialPortRead(c, port, a, n); }
jint write(Caller &c, jobject port, const Bytes &b) {
  return kit::nativeSerialPortWrite(c, port, kit::bytes(c, b), static_cast<jint>(b.size()));
}
void close(Caller &c, jobject port) { kit::nativeSerialPortClose(c, port); }

void nothing(Caller &) {}

// A fresh device on the node: a round trip in both directions.
void works_again(Caller &c) {
  peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
    l.expect({'p', 'i', 'n', 'g'}, "ping");
    l.send({'p', 'o', 'n', 'g'});
    l.sleep_ms(300);
  });
  jobject port = open(c);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(write(c, port, {'p', 'i', 'n', 'g'}), 4);
  jbyteArray a = kit::bytes(c, 8);
  EXPECT_EQ(read(c, port, a, 8), 4);
  Bytes got = kit::read(c, a);
  got.resize(4);
  EXPECT_EQ(got, (Bytes{'p', 'o', 'n', 'g'}));
  close(c, port);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
}

constexpr kit::Subsystem kSubsystem = {"SerialFaults", "serial port", kit::k_nativeSerialPortOpen,
                                       nothing, nothing, works_again};

constexpr kit::Scenario kRows[] = {
    {"HangUpWithThePortOpen", kit::kJvm,
     [](Caller &c) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         l.expect({'a', 'b'}, "request");
         l.send({'x'});  // half an answer, then the device is gone
         l.hang_up();
       });
       jobject port = open(c);
       ASSERT_NE(port, nullptr);
       EXPECT_EQ(write(c, port, {'a', 'b'}), 2);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       jbyteArray a = kit::bytes(c, 8);
       // what arrived before the hang-up may still come; after it, no bytes
       jint n = read(c, port, a, 8);
       if (n > 0) n = read(c, port, a, 8);
       EXPECT_LE(n, 0);
       EXPECT_EQ(write(c, port, {'c'}), -1);
       close(c, port);
     }},
    {"TricklingDeviceGivesOneByteAReadAndNoSilence", kit::kJvm,
     [](Caller &c) {
       const Bytes text = {'t', 'r', 'i', 'c', 'k', 'l', 'e'};
       peer_sim::Peer peer({kPort}, [text](peer_sim::Line &l) {
         l.sleep_ms(50);
         l.trickle(text, 60);  // the line's silence time at 115200 is 0.1 s
       });
       jobject port = open(c);
       ASSERT_NE(port, nullptr);
       Bytes got;
       jbyteArray a = kit::bytes(c, 64);
       for (int i = 0; i < 20; ++i) {
         const jint n = read(c, port, a, 64);
         if (n <= 0 && !got.empty()) break;
         if (n > 0) {
           const Bytes b = kit::read(c, a);
           got.insert(got.end(), b.begin(), b.begin() + n);
         }
       }
       EXPECT_EQ(got, text);
       close(c, port);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"FloodLargerThanTheArrayLosesNothing", kit::kJvm,
     [](Caller &c) {
       constexpr size_t kFlood = 64 * 1024;
       Bytes sent;
       peer_sim::Peer peer({kPort}, [&sent](peer_sim::Line &l) {
         l.sleep_ms(50);
         // the same noise as Line::flood, kept for the comparison
         uint32_t seed = 99;
         sent.resize(kFlood);
         for (auto &b : sent) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
         l.send(sent);
       });
       jobject port = open(c);
       ASSERT_NE(port, nullptr);
       Bytes got;
       jbyteArray a = kit::bytes(c, 61);
       while (got.size() < kFlood) {
         // a length far beyond the array: the read takes no more than it holds
         const jint n = read(c, port, a, 100000);
         ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
         ASSERT_LE(n, 61);
         const Bytes b = kit::read(c, a);
         got.insert(got.end(), b.begin(), b.begin() + n);
       }
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_TRUE(got == sent);
       close(c, port);
     }},
    {"DeviceVanishesBetweenOpenAndUse", kit::kJvm,
     [](Caller &c) {
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &) {});
       jobject port = open(c);
       ASSERT_NE(port, nullptr);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});  // closed and unlinked
       EXPECT_LE(read(c, port, kit::bytes(c, 4), 4), 0);
       EXPECT_EQ(write(c, port, {'x'}), -1);
       close(c, port);
       EXPECT_EQ(open(c), nullptr);
     }},
    {"SignalInterruptsABlockingRead", kit::kJvm,
     [](Caller &c) {
       kit::SignalGuard guard;
       const int caught = kit::signals_caught();
       peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
         l.signal_in_wait(SIGUSR1);  // the read waits 0.4 s for a first byte
         l.sleep_ms(100);
         l.send({'z'});
         l.sleep_ms(300);
       });
       jobject port = open(c, 9600);  // reads wait 0.4 s for a first byte
       ASSERT_NE(port, nullptr);
       jbyteArray a = kit::bytes(c, 4, 0x66);
       EXPECT_EQ(read(c, port, a, 4), -1);
       EXPECT_GT(kit::signals_caught(), caught);
       EXPECT_EQ(kit::read(c, a), Bytes(4, 0x66));
       // the port still works: the byte sent later arrives
       jint later = 0;
       for (int i = 0; i < 5 && later == 0; ++i) later = read(c, port, a, 4);
       EXPECT_EQ(later, 1);
       EXPECT_EQ(kit::read(c, a)[0], 'z');
       close(c, port);
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
     }},
    {"SignalsDuringABlockedWriteLoseAndRepeatNothing", kit::kJvm,
     [](Caller &c) {
       kit::SignalGuard guard;
       constexpr size_t kBig = 512 * 1024;  // far more than the line buffers
       Bytes data(kBig);
       for (size_t i = 0; i < kBig; ++i) data[i] = static_cast<uint8_t>(i * 7 % 251);
       Bytes got;
       peer_sim::Peer peer({kPort}, [&got](peer_sim::Line &l) {
         l.sleep_ms(300);  // the writer blocks meanwhile, and is hit by signals
         got = l.take(kBig, 20000);
       });
       jobject port = open(c);
       ASSERT_NE(port, nullptr);
       const int caught = kit::signals_caught();
       jint n;
       {
         kit::SignalRain rain(50, 40);
         n = write(c, port, data);
       }
       EXPECT_EQ(peer.stop(), std::vector<std::string>{});
       EXPECT_EQ(n, static_cast<jint>(kBig));
       EXPECT_GE(kit::signals_caught() - caught, 3);
       EXPECT_EQ(got.size(), kBig);
       EXPECT_TRUE(got == data);
       close(c, port);
     }},
};

const bool g_registered = quality::register_faults(kSubsystem, kRows);

}  // namespace
