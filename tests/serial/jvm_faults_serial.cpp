// Serial ports through the JVM while the device misbehaves: it hangs up with
// the port open, trickles, floods more than the array holds, vanishes between
// open and use, and signals hit the blocking read and write. The natives
// return their documented failures, leave no descriptor behind, and the next
// device on the same node works.
#include <errno.h>

#include <string>
#include <vector>

#include "faults.h"
#include "peer_sim.h"

namespace {

using quality::Faults;
using quality::SignalGuard;
using quality::SignalRain;
using Bytes = std::vector<uint8_t>;

constexpr char kPort[] = "/dev/ttyFAULTS0";

class SerialFaults : public Faults {
 protected:
  jobject open(jint speed = 115200) {
    jstring p = str(kPort);
    return O(nativeSerialPortOpen, p, speed, 8, 1, jchar('N'), jchar('N'));
  }
  jint read(jobject port, jbyteArray a, jint n) { return I(nativeSerialPortRead, port, a, n); }
  jint write(jobject port, const Bytes &b) {
    return I(nativeSerialPortWrite, port, th::new_byte_array(env, b), static_cast<jint>(b.size()));
  }
  // A fresh device on the node: a round trip in both directions.
  void works_again() {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      l.expect({'p', 'i', 'n', 'g'}, "ping");
      l.send({'p', 'o', 'n', 'g'});
      l.sleep_ms(300);
    });
    jobject port = open();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(write(port, {'p', 'i', 'n', 'g'}), 4);
    jbyteArray a = bytes(8);
    EXPECT_EQ(read(port, a, 8), 4);
    Bytes got = read_bytes(a);
    got.resize(4);
    EXPECT_EQ(got, (Bytes{'p', 'o', 'n', 'g'}));
    V(nativeSerialPortClose, port);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  }
};

TEST_F(SerialFaults, HangUpWithThePortOpen) {
  TH_REQUIRE_SANDBOX();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
      l.expect({'a', 'b'}, "request");
      l.send({'x'});  // half an answer, then the device is gone
      l.hang_up();
    });
    jobject port = open();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(write(port, {'a', 'b'}), 2);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    jbyteArray a = bytes(8);
    // what arrived before the hang-up may still come; after it, no bytes
    jint n = read(port, a, 8);
    if (n > 0) n = read(port, a, 8);
    EXPECT_LE(n, 0);
    EXPECT_EQ(write(port, {'c'}), -1);
    V(nativeSerialPortClose, port);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SerialFaults, TricklingDeviceGivesOneByteAReadAndNoSilence) {
  TH_REQUIRE_SANDBOX();
  const Bytes text = {'t', 'r', 'i', 'c', 'k', 'l', 'e'};
  peer_sim::Peer peer({kPort}, [text](peer_sim::Line &l) {
    l.sleep_ms(50);
    l.trickle(text, 60);  // the line's silence time at 115200 is 0.1 s
  });
  jobject port = open();
  ASSERT_NE(port, nullptr);
  Bytes got;
  jbyteArray a = bytes(64);
  for (int i = 0; i < 20; ++i) {
    const jint n = read(port, a, 64);
    if (n <= 0 && !got.empty()) break;
    if (n > 0) {
      const Bytes b = read_bytes(a);
      got.insert(got.end(), b.begin(), b.begin() + n);
    }
  }
  EXPECT_EQ(got, text);
  V(nativeSerialPortClose, port);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
}

TEST_F(SerialFaults, FloodLargerThanTheArrayLosesNothing) {
  TH_REQUIRE_SANDBOX();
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
  jobject port = open();
  ASSERT_NE(port, nullptr);
  Bytes got;
  jbyteArray a = bytes(61);
  while (got.size() < kFlood) {
    // a length far beyond the array: the read takes no more than it holds
    const jint n = read(port, a, 100000);
    ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
    ASSERT_LE(n, 61);
    const Bytes b = read_bytes(a);
    got.insert(got.end(), b.begin(), b.begin() + n);
  }
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  EXPECT_TRUE(got == sent);
  V(nativeSerialPortClose, port);
}

TEST_F(SerialFaults, DeviceVanishesBetweenOpenAndUse) {
  TH_REQUIRE_SANDBOX();
  {
    peer_sim::Peer peer({kPort}, [](peer_sim::Line &) {});
    jobject port = open();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});  // closed and unlinked
    EXPECT_LE(read(port, bytes(4), 4), 0);
    EXPECT_EQ(write(port, {'x'}), -1);
    V(nativeSerialPortClose, port);
    EXPECT_EQ(open(), nullptr);
  }
  ASSERT_NO_FATAL_FAILURE(works_again());
}

TEST_F(SerialFaults, SignalInterruptsABlockingRead) {
  TH_REQUIRE_SANDBOX();
  SignalGuard guard;
  const int caught = quality::signals_caught();
  peer_sim::Peer peer({kPort}, [](peer_sim::Line &l) {
    l.signal_in_wait(SIGUSR1);  // the read waits 0.4 s for a first byte
    l.sleep_ms(100);
    l.send({'z'});
    l.sleep_ms(300);
  });
  jobject port = open(9600);  // reads wait 0.4 s for a first byte
  ASSERT_NE(port, nullptr);
  jbyteArray a = bytes(4, 0x66);
  const jint n = read(port, a, 4);
  EXPECT_EQ(n, -1);
  EXPECT_GT(quality::signals_caught(), caught);
  EXPECT_EQ(read_bytes(a), Bytes(4, 0x66));
  // the port still works: the byte sent later arrives
  jint later = 0;
  for (int i = 0; i < 5 && later == 0; ++i) later = read(port, a, 4);
  EXPECT_EQ(later, 1);
  EXPECT_EQ(read_bytes(a)[0], 'z');
  V(nativeSerialPortClose, port);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
}

TEST_F(SerialFaults, SignalsDuringABlockedWriteLoseAndRepeatNothing) {
  TH_REQUIRE_SANDBOX();
  SignalGuard guard;
  constexpr size_t kBig = 512 * 1024;  // far more than the line buffers
  Bytes data(kBig);
  for (size_t i = 0; i < kBig; ++i) data[i] = static_cast<uint8_t>(i * 7 % 251);
  Bytes got;
  peer_sim::Peer peer({kPort}, [&got](peer_sim::Line &l) {
    l.sleep_ms(300);  // the writer blocks meanwhile, and is hit by signals
    got = l.take(kBig, 20000);
  });
  jobject port = open();
  ASSERT_NE(port, nullptr);
  const int caught = quality::signals_caught();
  jint n;
  {
    SignalRain rain(50, 40);
    n = write(port, data);
  }
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  EXPECT_EQ(n, static_cast<jint>(kBig));
  EXPECT_GE(quality::signals_caught() - caught, 3);
  EXPECT_EQ(got.size(), kBig);
  EXPECT_TRUE(got == data);
  V(nativeSerialPortClose, port);
}

}  // namespace
