// A misbehaving device on a pseudo-terminal, driven by a script.
//
// The script runs on the peer's own thread and talks to the library through
// the pty master: it takes the bytes the library sent, answers, trickles,
// floods, or hangs up (closes its side, so the line dies under the library)
// at exactly the point the test wants. Only this thread ever touches the
// master, so a hang-up never races with a read of a reused descriptor.
// Mismatches are recorded and checked by the test thread after join().
//
// The line is served (terminal::serve_line): the library's waits on it hold while
// the script works, and run with their own time-outs while the script waits
// for input (take, take_quiet) or sleeps (sleep_ms). pause_ms, the gaps of a
// held trickle and a flood let the library read what was sent but hold a
// wait that finds nothing more, as within one reply. While the script sleeps
// it reads nothing: input left on the line does not hold the waits.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "terminal.h"

namespace peer_sim {

using Bytes = std::vector<uint8_t>;

class Line {
 public:
  // Exactly n bytes (fewer when timeout_ms passed or the line died).
  Bytes take(size_t n, int timeout_ms = 3000);
  // Whatever arrives until quiet_ms of silence (at most max_ms in all).
  Bytes take_quiet(int quiet_ms, int max_ms = 3000);
  // Takes n bytes and records a mismatch when they differ from want.
  bool expect(const Bytes &want, const char *what, int timeout_ms = 3000);
  void send(const Bytes &bytes);
  // Until a wait of the library on the line has ended since the last send:
  // it has read what was sent (so that what comes next is not read with it).
  void wait_taken(int timeout_ms = 10000);
  // One byte at a time with gap_ms between them. Held: the gaps are pauses
  // within a reply (see above); else the library's waits run through them.
  void trickle(const Bytes &bytes, int gap_ms, bool held = true);
  // n bytes of noise written as fast as the line takes them (gives up after
  // max_ms when the library stops reading). Returns the bytes written. With
  // no_flow, the noise holds no XON (0x11) or XOFF (0x13): on a line with
  // software flow control an XOFF is the device's lawful request that the
  // host pause, and once the rest of the noise has been flushed away nothing
  // would let the host go on.
  size_t flood(size_t n, uint32_t seed, int max_ms = 5000, bool no_flow = false);
  // The device goes away: both our descriptors closed and the node removed.
  void hang_up();
  // The same once a thread of the library is asleep in a wait on the line,
  // so that the hang-up ends that wait.
  void hang_up_in_wait();
  // Sends sig to the library's thread once it is asleep in a wait on the
  // line (the test installs the handler).
  void signal_in_wait(int sig);
  // Line speed the library set (tcgetattr on the device side), in baud.
  int speed();
  // Another opener of the device turns the line cooked under the library
  // (canonical input, VMIN 1): a plain read then waits for a newline. False
  // when the settings cannot be changed.
  bool cook();
  // Waits (at most max_ms) until the device side may not send: its line
  // discipline has taken an XOFF from us. False when that did not happen.
  bool wait_output_held(int max_ms = 3000);
  // Silence: the library's waits run meanwhile.
  void sleep_ms(int ms);
  // A pause within a reply: what was sent can be read, nothing more.
  void pause_ms(int ms);
  // The test thread asked the script to finish.
  bool stopping() const { return thread_->stopping(); }
  void fail(const std::string &why);
  bool dead() const { return pty_.master < 0; }

 private:
  friend class Peer;
  terminal::Pty pty_;
  std::string path_;
  bool gone_ = false;
  uint64_t sent_waits_ = 0;  // hung up once; the node may since belong to another device
  const terminal::SimThread *thread_ = nullptr;
  std::mutex *mu_ = nullptr;
  std::vector<std::string> *failures_ = nullptr;
};

struct Config {
  std::string path;  // where the pty is placed
};
using Script = std::function<void(Line &)>;

class Peer {
 public:
  Peer() = default;
  // Places a pty at config.path and runs script on a thread of its own.
  Peer(const Config &config, Script script) { start(config, std::move(script)); }
  ~Peer() { stop(); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  bool start(const Config &config, Script script);
  // Asks the script to stop (see Line::stopping) and waits for it; closes the
  // pty and removes the node. Returns what it received amiss: the recorded
  // mismatches.
  std::vector<std::string> stop();

 private:
  Line line_;
  std::mutex mu_;
  std::vector<std::string> failures_;
  terminal::SimThread thread_;
  bool started_ = false;
};

std::string hex(const Bytes &b, size_t max = 32);

}  // namespace peer_sim
