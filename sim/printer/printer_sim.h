// A receipt printer on the master side of a pseudo-terminal.
//
// The printer is "at" a line speed (9600 or 115200). It reads the speed the
// library set on the line (tcgetattr on the pty's slave_keep) and acts on a
// frame only when the two agree; frames sent at another speed are recorded
// and otherwise ignored, as a real printer would see only noise. The switch
// command and the set-line-speed frame move it to the new speed after it has
// answered. It records every frame it received with the line speed it came
// at.
//
// Answers to 03 FF frames (protocol.h) carry the model in their tail for the
// device query, zeros else. Their result (byte 10) is the received header
// check for a firmware block and for the other frames, "R" (0x52,
// configurable) for begin update. A frame with a wrong header check is not answered; a block
// with a wrong data check is answered with byte 10 inverted. The probe is
// answered with 40 00 00 00, the switch command with 1F 73 00 00.
//
// The pty's line discipline works on what the printer sends: with XON/XOFF
// set, the bytes 0x11 and 0x13 never reach the library. The simulator sends
// them all the same (block 192's acknowledgement is 0x13, block 194's 0x11).
//
// The line is served (terminal::serve_line): the library's reads hold until the
// printer has acted on what it was sent; a split answer's rest is sent once
// the library has read the first piece.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "printer/protocol.h"
#include "terminal.h"

namespace printer_sim {

enum class AckFault { none, wrong, silent };

// The first `first` 03 FF frames with this code go unanswered (any code, on
// top of the per-command knobs below).
struct Unanswered {
  uint8_t code = 0;
  int first = 1 << 30;  // all of them
};

struct Config {
  std::string path = "/dev/printer";  // where start() places the pty
  int speed = kFast;               // where the printer starts
  std::string model = "PRN 2103";  // bytes 12..19 of the query answer (cut or 0-padded to 8)
  bool silent = false;             // answers nothing at all
  bool switch_ignored = false;     // answers the switch / set-line-speed but stays put
  int begin_answer = kBeginAccepted;  // byte 10 of the begin-update answer
  int begin_silent = 0;            // this many begin-update frames go unanswered first
  int query_silent = 0;            // this many device queries go unanswered first
  std::vector<Unanswered> unanswered = {};  // per code: frames that go unanswered first
  int query_answer_len = 20;       // device-query answer cut short to this many bytes
  int query_split_at = 0;          // >0: send that many bytes, pause 50 ms, then the rest
  // >0: every answer goes out as its first split_at bytes and, split_gap_ms
  // later, the rest, as a UART hands a received answer over in FIFO-sized pieces
  int split_at = 0;
  int split_gap_ms = 5;
  // Acknowledgement fault for one block index (the sequence number of the
  // block in the update, not the index byte), once or for every copy.
  int fault_block = -1;
  AckFault fault = AckFault::none;
  bool fault_always = false;
  // Unlink this path before answering the switch command / set-line-speed
  // frame, so that the library cannot reopen the line afterwards.
  std::string vanish_path = "";
  // The line is served (see above); off, the library's reads race the
  // printer's thread as on real hardware (for the benchmark's bare figures).
  bool served = true;
  // >0: print a progress line on stdout at every 10% of this many blocks.
  int progress_blocks = 0;
};

// One frame (or a run of bytes that is no frame) as it arrived.
struct Frame {
  int speed = 0;  // line speed in baud when it arrived
  std::vector<uint8_t> bytes;
};
bool operator==(const Frame &a, const Frame &b);
std::ostream &operator<<(std::ostream &os, const Frame &f);

struct Block {
  int sequence = 0;  // 0, 1, 2 ... in the order new blocks arrived (a resend keeps it)
  uint8_t index = 0;
  std::vector<uint8_t> data;
};

// A firmware update as the printer took it in, from begin to end update: the
// blocks in order (a resend replaces its first copy) and their data joined.
struct Update {
  int blocks = 0;
  std::vector<uint8_t> image;
};

// One printer. Start it on a pty placed at config.path, or on a pty the
// caller made (start_on: not placed anywhere); stop() joins its thread and
// closes the pty, and so does the destructor.
class Printer {
 public:
  Printer() = default;
  explicit Printer(const Config &config) { start(config); }
  ~Printer() { stop(); }
  Printer(const Printer &) = delete;
  Printer &operator=(const Printer &) = delete;
  bool start(const Config &config);
  bool start_on(const terminal::Pty &pty, const Config &config);
  void stop();
  const terminal::Pty &pty() const { return s_.pty; }

  // What it received (snapshots under the lock): the frames, the firmware
  // blocks acted on (resends included), their count, the bytes in all.
  std::vector<Frame> received();
  std::vector<Block> blocks();
  int blocks_seen();
  size_t received_bytes();
  void clear_received();  // bytes, frames, blocks and the block count
  int speed();
  bool update_ended();  // an end-update frame was taken
  void reset_update();
  int bad_checks();  // frames whose header or data check was wrong
  // The last firmware update that ended (false before any).
  bool last_update(Update *out);

  // What it answers.
  void set_model(const std::string &model);
  // Answers nothing from now on (true) or again as configured (false).
  void set_silent(bool silent);
  // Holds the library's output with XOFF (true), or lets it go with XON
  // (false), and waits until the line's discipline has taken it. False when it
  // did not within max_ms.
  bool hold_output(bool hold, int max_ms = 3000);

  // The printer's state, for its thread (printer_sim.cpp).
  struct State {
    terminal::Pty pty;
    Config config;
    // All below guarded by lock.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int speed = kFast;
    bool in_update = false;
    bool update_ended = false;
    int bad_checks = 0;
    int queries_seen = 0, begins_seen = 0;
    int unanswered_seen[256] = {};  // per code, counted for Config::unanswered
    int blocks_seen = 0;  // copies, resends included
    int fault_hits = 0;
    std::vector<uint8_t> received;  // every byte, in order
    std::vector<Frame> frames;
    std::vector<Block> blocks;  // firmware blocks acted on, resends included
    Update updating;            // the update in progress
    Update last_update;         // the last one that ended
    bool has_update = false;
    std::vector<uint8_t> pending;
    int pending_speed = 0;
  };

 private:
  State s_;
  terminal::SimThread thread_;
};

}  // namespace printer_sim
