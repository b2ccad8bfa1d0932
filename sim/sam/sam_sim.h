// A contact card reader and its neighbours on the ten serial ports
// "/dev/ttyS0".."/dev/ttyS9", simulated on pseudo-terminals by one thread.
//
// A port may be absent, silent, a device that answers the model query with
// another model, a node that is not a terminal at all, or the card reader.
// The reader keeps two slots (reader slot numbers 0 and 1; Java slot 2 is
// reader slot 0) and answers open, close, detect and APDU exchange frames.
// It can be told to misbehave on its next reply.
#pragma once

#include <stdint.h>
#include <termios.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card_program.h"
#include "replay.h"
#include "sam/protocol.h"

namespace sam_sim {

constexpr int kPorts = 10;

enum class Kind { kAbsent, kSilent, kOtherModel, kReader, kNotTerminal };

struct PortSetup {
  Kind kind = Kind::kAbsent;
  bool answers_a = true;  // model query A (1F 52 ..)
  bool answers_b = true;  // model query B (1D 72 ..)
  std::string model = kModel;
};

// A card program (card_program.h) in a slot, asked by the reader's thread
// under its lock; taking the card out waits for the question in progress.
struct ProgramCard {
  std::mutex mu;
  CardProgram program;
};

struct Card {
  bool present = false;
  std::vector<uint8_t> atr = {0x3B, 0x00};
  uint8_t presence_status = 0x01;  // detect's status while present (absent: 0)
  uint8_t open_status = 0;         // 0xE0..0xEF: open answers with this status
  uint8_t lowlevel = 0;            // 0xE0..0xEF: detect and exchange answer with this
  // Responses to the next APDUs in order; when none is left, the fallback.
  std::vector<std::vector<uint8_t>> responses;
  std::vector<uint8_t> fallback = {0x90, 0x00};
  // When set, the exchanges' responses come from it instead (see card_program.h).
  std::shared_ptr<ProgramCard> program;
  bool mute = false;  // exchanges answer kStatusMute (a card program that failed)
};

enum class Fault {
  kNone,
  kNoReply,     // the next command goes unanswered
  kLate,        // the reply comes fault_ms after the library's wait for it ended
  kWrongCmd,    // the reply carries another command code
  kWrongCheck,  // the reply's check byte is off by one bit
  kSplit,       // the reply in two pieces, fault_ms apart (under the silence that ends a reply)
  kOneByte,     // a single byte
};

struct Received {
  int port;
  std::vector<uint8_t> frame;
};

struct Config {
  // Port u is "/dev/ttyS<u>"; ports past the end are absent.
  std::vector<PortSetup> ports;
};

// The ports and the reader. One at a time: the ports are the ten fixed
// device paths, so the simulator's state is the process's one; a start()
// stops whatever ran before, and an instance that is destroyed stops the
// simulator only if it started it.
class Ports {
 public:
  Ports() = default;
  explicit Ports(const Config &config) { start(config); }
  ~Ports();
  Ports(const Ports &) = delete;
  Ports &operator=(const Ports &) = delete;
  // Places the ports (in the device sandbox) and starts the thread.
  bool start(const Config &config);
  // One reader on a pseudo-terminal that is not placed anywhere (for the
  // benchmark, outside the sandbox). Returns a descriptor of its device side,
  // opened read-write; the caller closes it before stop().
  int start_unplaced();
  void stop();

  // The terminal attributes of port u's line, read and set from the
  // simulator's side; false when the port is not a pseudo-terminal.
  bool port_termios(int u, struct termios *t);
  bool set_port_termios(int u, const struct termios &t);

  // What it answers.
  void set_card(int reader_slot, const Card &card);
  // A card with this answer to reset goes in (a new card: no responses
  // queued), or the card comes out.
  void insert_card(int reader_slot, const std::vector<uint8_t> &atr);
  // Also stops the card's program.
  void remove_card(int reader_slot);
  // A card whose exchanges the program answers (a new card; the program is
  // stopped when the card is taken out, replaced or the simulator stops). A
  // program that ends takes the card out; one that answers garbage or late
  // leaves a mute card. Each exchange it answers waits for it (up to kAnswerMs).
  void insert_program_card(int reader_slot, const std::vector<uint8_t> &atr, const CardProgram &program);
  // Whether the slot's card answers from a program (insert_program_card).
  bool program_card(int reader_slot);
  // Appends to the card's responses; false when no card is in the slot.
  bool queue_responses(int reader_slot, const std::vector<std::vector<uint8_t>> &responses);
  // Faults: applies to the next reply of any port only.
  void set_fault(Fault fault, int fault_ms = 0);
  // The next reply is exactly these bytes (whatever the command).
  void set_raw_reply(const std::vector<uint8_t> &bytes);
  // The same bytes in pieces, gap_ms apart, as a UART hands a reply over: a
  // pause within the reply (terminal::line_yield), so the library's waits
  // hold until the next piece is there.
  void set_raw_pieces(const std::vector<Bytes> &pieces, int gap_ms = 1);
  // Port u sends these bytes now, unasked (a reader that sends more after a
  // reply ended); false when port u is not a pseudo-terminal.
  bool send_unasked(int u, const Bytes &bytes);

  // Replay (replay.h): the reader's ports answer each frame with the recorded
  // ack while the frames match the recorded commands, nothing from the first
  // that differs; the cards are left alone. stop_replay returns to the
  // simulated reader. replay_report is false when no replay is on.
  void start_replay(const std::vector<Recorded> &frames);
  void stop_replay();
  bool replay_report(std::string *report);

  // What it received: the frames, in order, and forgetting them.
  std::vector<Received> received();
  void clear_received();
  // Waits until n frames in all were received (up to timeout_ms); true when they were.
  bool wait_received(size_t n, int timeout_ms);
  // The command APDUs the card in the slot answered since the last call, oldest
  // first (kept across insert and remove; cleared by start and stop).
  std::vector<std::vector<uint8_t>> take_apdus(int reader_slot);
  // The ports are served lines (see terminal::serve_line): the library's waits hold
  // until the reader has answered or decided not to. settle() waits until it
  // has answered everything it was sent, a late reply included; false on time-out.
  bool settle(int timeout_ms = 10000);

 private:
  bool owner_ = false;
};

}  // namespace sam_sim
