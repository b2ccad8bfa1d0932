/*
 * A single background thread plays the device side of the serial ports: it polls the
 * pseudo-terminals, gathers what the library writes into a buffer for each port, cuts whole frames
 * out of it and answers them. An answer comes from a running replay, else from a raw reply set for
 * the next command, else from the card in the addressed slot. Callers steer this through Ports,
 * which changes the one shared State under its lock. Replies are written, and card programs asked
 * or stopped, with that lock released. start() first clears all of this, so cards, faults and
 * replays are set after it.
 */
#include "sam_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "terminal.h"

namespace sam_sim {
namespace {

// A pty.master below 0 marks a port without a pseudo-terminal; run() leaves it out of the poll.
struct Port {
  PortSetup setup;
  terminal::Pty pty;
  std::string path;  // empty when not placed
  // Bytes read but not yet taken as a frame; a command that arrives in parts waits here for its
  // rest.
  std::vector<uint8_t> in;
};

// mu guards everything here but the thread, which is started and stopped without it because run()
// takes mu itself. The lock of a ProgramCard is not taken while mu is held, nor the other way
// round, so the two cannot deadlock.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Port> ports;
  Card cards[2];
  Fault fault = Fault::kNone;
  int fault_ms = 0;
  bool raw_set = false;
  std::vector<uint8_t> raw;
  std::vector<Bytes> raw_pieces;  // more than one: raw written in these pieces
  int raw_gap_ms = 0;
  std::vector<Received> got;
  std::vector<std::vector<uint8_t>> apdus[2];
  bool replaying = false;
  ReplayState replay;
  terminal::SimThread thread;
};

// A card program's question, asked outside the state's lock.
struct Question {
  // Shared ownership keeps the program alive if the card leaves the slot while the question is
  // still open.
  std::shared_ptr<ProgramCard> card;
  uint8_t slot = 0;
  std::vector<uint8_t> apdu;
};

// The one state; it lives as long as the program (a Ports at file scope may
// be destroyed after function-local statics at exit).
State &state() {
  static State *s = new State;
  return *s;
}

// The status is the whole payload: command 03, slot 0, status 01 gives 1D 03 00 00 01 01 1E.
std::vector<uint8_t> status_reply(uint8_t cmd, uint8_t slot, uint8_t status) {
  return frame(cmd, slot, {status});
}

// A card whose program has ended is out of its slot; the program goes to
// *gone, to be reaped outside the lock.
void take_out_if_ended(Card *card, std::shared_ptr<ProgramCard> *gone) {
  // The slot is emptied before the command in hand is answered, so that command already sees no
  // card: detect gives 00, open and exchange give E1.
  if (!card->program || !card_program_ended(card->program->program)) return;
  fprintf(stderr, "tessaron-terminal: card %s has ended; the card is out\n",
          card->program->program.name.c_str());
  *gone = card->program;
  *card = Card();
}

// What the port answers to one command frame; false for no answer, or for
// an answer that a card program gives (*question set). Called with the lock held.
bool answer(State &s, const Port &p, const std::vector<uint8_t> &cmd, std::vector<uint8_t> *out,
            Question *question, std::shared_ptr<ProgramCard> *gone) {
  // Reading these without a size check relies on serve(), which passes whole frames of at least 6
  // bytes.
  const uint8_t code = cmd[1];
  const uint8_t slot = cmd[2];
  const PortSetup &setup = p.setup;
  if (setup.kind != Kind::kReader && setup.kind != Kind::kOtherModel) return false;
  const std::vector<uint8_t> model(setup.model.begin(), setup.model.end());
  // Model queries come before the slot check, since another model answers them too; the reply
  // names slot 0 whatever slot was asked.
  if (code == 0x52 || code == 0x72) {
    if ((code == 0x52 && !setup.answers_a) || (code == 0x72 && !setup.answers_b)) return false;
    *out = frame(code, 0, model);
    return true;
  }
  if (setup.kind != Kind::kReader) return false;
  // This also keeps the index into the two cards in range for the commands below.
  if (slot > 1) {
    *out = status_reply(code, slot, 0xE4);
    return true;
  }
  Card &card = s.cards[slot];
  take_out_if_ended(&card, gone);
  switch (code) {
    case 0x01:
      // A set open_status wins over presence, so it is given even for an empty slot.
      if (card.open_status != 0)
        *out = status_reply(code, slot, card.open_status);
      else if (!card.present)
        *out = status_reply(code, slot, 0xE1);
      else
        *out = frame(code, slot, card.atr);
      return true;
    // Close changes nothing in the card: queued responses stay for the exchanges after the next
    // open.
    case 0x02:
      *out = status_reply(code, slot, 0x00);
      return true;
    case 0x03:
      if (card.lowlevel != 0)
        *out = status_reply(code, slot, card.lowlevel);
      else
        *out = status_reply(code, slot, card.present ? card.presence_status : 0x00);
      return true;
    case 0x04:
      // An exchange refused here or for want of a card returns before its APDU is recorded, so
      // take_apdus() does not show it.
      if (card.lowlevel != 0) {
        *out = status_reply(code, slot, card.lowlevel);
        return true;
      }
      if (!card.present) {
        *out = status_reply(code, slot, 0xE1);
        return true;
      }
      // the APDU is the payload, between the 5-byte head and the check byte
      s.apdus[slot].emplace_back(cmd.begin() + 5, cmd.end() - 1);
      if (card.mute) {
        *out = status_reply(code, slot, kStatusMute);
      } else if (card.program) {
        question->card = card.program;
        question->slot = slot;
        question->apdu.assign(cmd.begin() + 5, cmd.end() - 1);
        // False with a question set means that the answer is still to come; serve() tells this
        // from silence by question.card.
        return false;
      } else if (!card.responses.empty()) {
        *out = frame(code, slot, card.responses.front());
        // Each exchange uses up one queued response: with two queued, the third exchange gets the
        // fallback.
        card.responses.erase(card.responses.begin());
      } else {
        *out = frame(code, slot, card.fallback);
      }
      return true;
    default:
      return false;
  }
}

// Asks the card's program (outside the state's lock) and frames its answer.
std::vector<uint8_t> ask_program(State &s, const Question &q) {
  // The wait for the program holds only the program's own lock, so callers can still reach the
  // state meanwhile. A caller that replaces this card waits in put_card() until the question is
  // over.
  std::vector<uint8_t> response;
  Answer a;
  {
    std::lock_guard<std::mutex> program_lock(q.card->mu);
    a = card_program_ask(&q.card->program, q.apdu, &response);
    // After garbage or a late answer the program is not asked again: it is killed here, and the
    // card turns mute below.
    if (a == Answer::kGarbage || a == Answer::kLate) card_program_kill(&q.card->program);
  }
  std::shared_ptr<ProgramCard> gone;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    Card &card = s.cards[q.slot];
    // still the same card: it may have been taken out meanwhile
    if (card.program == q.card) {
      if (a == Answer::kGarbage || a == Answer::kLate) {
        // Only the program goes; present and the ATR stay, so open and detect still answer while
        // exchanges get E2.
        card.program.reset();
        card.mute = true;
      } else if (a == Answer::kEnded) {
        gone = card.program;
        card = Card();
      }
    }
  }
  if (gone) {
    std::lock_guard<std::mutex> program_lock(gone->mu);
    card_program_stop(&gone->program);
  }
  if (a == Answer::kResponse) return frame(kCmdExchange, q.slot, response);
  // Whatever went wrong, the library gets a reply. When the program ended, this exchange gets E2
  // and the next one E1, as the slot is then empty.
  return status_reply(kCmdExchange, q.slot, kStatusMute);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The reply is taken by value because some faults alter it. Called by serve() without the state's
// lock, as several faults sleep.
void send_reply(int master, std::vector<uint8_t> reply, Fault fault, int fault_ms, size_t heard) {
  switch (fault) {
    case Fault::kNoReply:
      return;
    case Fault::kLate: {
      // too late for the wait it answers, and on the line before the next command
      const uint64_t waits = terminal::line_waits(master);
      // Counted as late before the line is released, so that settle() does not find the line
      // finished while this reply is still owed.
      terminal::line_late(master, +1);
      terminal::line_end(master);
      // On a time-out the failure is reported and the reply still goes out, which keeps the two
      // line_late() calls balanced.
      if (!terminal::line_wait_after(master, waits, 10000)) terminal::line_failure("sam: no wait for the late reply");
      sleep_ms(fault_ms);
      terminal::write_reply(master, reply, heard);
      terminal::line_late(master, -1);
      // run() ends the line once serve() returns, so the line_end() above needs a matching begin.
      terminal::line_begin(master);
      return;
    }
    case Fault::kWrongCmd:
      if (reply.size() >= 2) {
        // The check is computed anew so that only the command code is wrong: 1D 03 00 00 01 01 1E
        // becomes 1D 43 00 00 01 01 5E.
        reply[1] ^= 0x40;
        uint8_t x = 0;
        for (size_t i = 0; i + 1 < reply.size(); ++i) x ^= reply[i];
        reply.back() = x;
      }
      break;
    case Fault::kWrongCheck:
      if (!reply.empty()) reply.back() ^= 0x01;
      break;
    case Fault::kSplit: {
      // Rounded down: a 7-byte reply goes out as 3 bytes, then 4.
      const size_t half = reply.size() / 2;
      terminal::write_reply(master, reply.data(), half, heard);
      terminal::line_yield(master);
      sleep_ms(fault_ms);
      terminal::write_reply(master, reply.data() + half, reply.size() - half);
      return;
    }
    case Fault::kOneByte:
      reply.resize(reply.empty() ? 0 : 1);
      break;
    case Fault::kNone:
      break;
  }
  terminal::write_reply(master, reply, heard);
}

void send_pieces(int master, const std::vector<Bytes> &pieces, int gap_ms) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The pause stands between pieces only, so three pieces have two gaps.
    if (i > 0) {
      terminal::line_yield(master);
      sleep_ms(gap_ms);
    }
    terminal::write_all(master, pieces[i]);
  }
}

// Takes whole frames off the port's input and answers each.
void serve(State &s, size_t index) {
  // One read may bring several commands, so this loops until no whole frame is left. Each round
  // decides under the lock, copying out what it needs, then asks programs and writes with the lock
  // released.
  for (;;) {
    std::vector<uint8_t> cmd, reply;
    Fault fault = Fault::kNone;
    int fault_ms = 0;
    bool reply_now = false;
    std::vector<Bytes> pieces;
    int gap_ms = 0;
    int master;
    Question question;
    std::shared_ptr<ProgramCard> gone;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      Port &p = s.ports[index];
      master = p.pty.master;
      while (!p.in.empty() && p.in[0] != 0x1D && p.in[0] != 0x1F) p.in.erase(p.in.begin());
      // The length field ends at the fifth byte; with less, the frame's size is not known yet.
      if (p.in.size() < 5) return;
      // Five head bytes and the check make the 6: length bytes 00 00 give 6, and 01 04 give 260 +
      // 6 = 266.
      const size_t n = (static_cast<size_t>(p.in[3]) << 8 | p.in[4]) + 6;
      if (p.in.size() < n) return;
      cmd.assign(p.in.begin(), p.in.begin() + static_cast<long>(n));
      p.in.erase(p.in.begin(), p.in.begin() + static_cast<long>(n));
      // Recorded before any answer is chosen, so frames to silent ports count too. wait_received()
      // can therefore return before the reply is written; settle() waits for that.
      s.got.push_back({static_cast<int>(index), cmd});
      s.cv.notify_all();
      // A replay takes only the reader's ports, and there it goes before a raw reply, which stays
      // set.
      if (s.replaying && p.setup.kind == Kind::kReader) {
        reply_now = replay_take(&s.replay, cmd, &reply);
      } else if (s.raw_set) {
        reply = s.raw;
        pieces.swap(s.raw_pieces);
        gap_ms = s.raw_gap_ms;
        // Used once, by whichever port hears the next frame, even one that is otherwise silent.
        s.raw_set = false;
        reply_now = true;
      } else {
        reply_now = answer(s, p, cmd, &reply, &question, &gone);
      }
      // A fault is used up only by a frame that gets a reply; an unanswered model query leaves it
      // for a later one.
      if (reply_now) {
        fault = s.fault;
        fault_ms = s.fault_ms;
        s.fault = Fault::kNone;
      }
    }
    if (gone) {
      std::lock_guard<std::mutex> program_lock(gone->mu);
      card_program_stop(&gone->program);
    }
    if (question.card) {
      reply = ask_program(s, question);
      std::lock_guard<std::mutex> lock(s.mu);
      // Read after the program has answered, so a fault set during the question still applies to
      // this reply.
      fault = s.fault;
      fault_ms = s.fault_ms;
      s.fault = Fault::kNone;
      reply_now = true;
    }
    if (reply_now && pieces.size() > 1) {
      send_pieces(master, pieces, gap_ms);
    } else if (reply_now) {
      send_reply(master, reply, fault, fault_ms, cmd.size());
    }
  }
}

void run() {
  State &s = state();
  for (;;) {
    std::vector<struct pollfd> fds;
    // Port numbers matching fds entry by entry: with port 0 absent and port 1 on a
    // pseudo-terminal, which[0] is 1. The numbers stay valid without the lock, as the ports are
    // filled before the thread starts and cleared after it stops.
    std::vector<size_t> which;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      for (size_t i = 0; i < s.ports.size(); ++i) {
        if (s.ports[i].pty.master < 0) continue;
        fds.push_back({s.ports[i].pty.master, POLLIN, 0});
        which.push_back(i);
      }
    }
    if (!s.thread.poll(fds.data(), fds.size())) return;
    for (size_t k = 0; k < fds.size(); ++k) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      uint8_t buf[16384];
      // Begun before the read, so that there is no moment when the command is off the line and
      // nothing shows that an answer is under way.
      terminal::line_begin(fds[k].fd);
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        {
          std::lock_guard<std::mutex> lock(s.mu);
          Port &p = s.ports[which[k]];
          p.in.insert(p.in.end(), buf, buf + n);
        }
        // Called with the lock released, since serve() takes it itself.
        serve(s, which[k]);
      }
      terminal::line_end(fds[k].fd);
    }
  }
}

void launch(State &s) { s.thread.start(run); }

}  // namespace

// The one instance that started the simulator (see Ports).
static Ports *g_owner = nullptr;

Ports::~Ports() {
  // start() on another instance clears owner_ here, so destroying the older object leaves the
  // newer one's simulator running.
  if (owner_) stop();
}

bool Ports::start(const Config &config) {
  const std::vector<PortSetup> &ports = config.ports;
  State &s = state();
  stop();
  // If this instance was the owner, stop() has already cleared g_owner; what is left is another
  // instance, which loses its claim.
  if (g_owner != nullptr) g_owner->owner_ = false;
  g_owner = this;
  owner_ = true;
  bool placed = true;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (size_t u = 0; u < ports.size() && u < kPorts; ++u) {
      Port p;
      p.setup = ports[u];
      const std::string path = "/dev/ttyS" + std::to_string(u);
      switch (ports[u].kind) {
        case Kind::kAbsent:
          terminal::remove_path(path);
          break;
        case Kind::kNotTerminal:
          terminal::place_file(path, "");
          p.path = path;
          break;
        // Silent, other-model and reader ports are set up alike; answer() tells them apart.
        default:
          p.pty = terminal::place_pty(path);
          p.path = path;
          // The remaining ports are still placed and the thread still starts; only the result
          // tells of the failure.
          if (p.pty.master < 0) placed = false;
          else terminal::serve_line(p.pty);
          break;
      }
      // Absent ports are added too, so that the index in s.ports is the number in the device path.
      s.ports.push_back(std::move(p));
    }
  }
  launch(s);
  return placed;
}

int Ports::start_unplaced() {
  State &s = state();
  stop();
  if (g_owner != nullptr) g_owner->owner_ = false;
  g_owner = this;
  owner_ = true;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // path stays empty, so stop() closes the pseudo-terminal but removes no node.
    Port p;
    p.setup.kind = Kind::kReader;
    p.pty = terminal::open_pty();
    // O_NOCTTY keeps the line from becoming the process's controlling terminal. A failed open is
    // returned as -1, with the thread running all the same.
    fd = open(p.pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    s.ports.push_back(std::move(p));
  }
  launch(s);
  return fd;
}

void Ports::stop() {
  State &s = state();
  if (g_owner == this) g_owner = nullptr;
  owner_ = false;
  // The thread goes first: after this nothing asks a program or uses a port's descriptor, so both
  // can be taken down.
  s.thread.stop();
  std::shared_ptr<ProgramCard> programs[2];
  {
    std::lock_guard<std::mutex> lock(s.mu);
    programs[0] = s.cards[0].program;
    programs[1] = s.cards[1].program;
  }
  for (const std::shared_ptr<ProgramCard> &card : programs) {
    if (!card) continue;
    std::lock_guard<std::mutex> program_lock(card->mu);
    card_program_stop(&card->program);
  }
  std::lock_guard<std::mutex> lock(s.mu);
  s.replaying = false;
  s.replay = ReplayState();
  for (Port &p : s.ports) {
    terminal::close_pty(&p.pty);
    if (!p.path.empty()) terminal::remove_path(p.path);
  }
  s.ports.clear();
  s.cards[0] = Card();
  s.cards[1] = Card();
  s.fault = Fault::kNone;
  s.raw_set = false;
  s.raw_pieces.clear();
  s.got.clear();
  s.apdus[0].clear();
  s.apdus[1].clear();
}

bool Ports::port_termios(int u, struct termios *t) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // slave_keep is the simulator's own descriptor of the device side, so the attributes can be read
  // even when the library has the port closed.
  if (u < 0 || static_cast<size_t>(u) >= s.ports.size() || s.ports[u].pty.slave_keep < 0)
    return false;
  return tcgetattr(s.ports[u].pty.slave_keep, t) == 0;
}

bool Ports::set_port_termios(int u, const struct termios &t) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (u < 0 || static_cast<size_t>(u) >= s.ports.size() || s.ports[u].pty.slave_keep < 0)
    return false;
  // TCSANOW applies the change at once, without waiting for pending output.
  return tcsetattr(s.ports[u].pty.slave_keep, TCSANOW, &t) == 0;
}

namespace {

// Puts card in the slot; the program of the card it replaces is stopped
// (after the question it may be answering).
void put_card(int reader_slot, const Card &card) {
  State &s = state();
  std::shared_ptr<ProgramCard> before;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // The mask keeps the index within the two slots: 2 means 0 and 3 means 1. The new card is in
    // place before the old program is stopped, and ask_program() compares programs, so a question
    // still open does not touch the new card.
    before = s.cards[reader_slot & 1].program;
    s.cards[reader_slot & 1] = card;
  }
  if (before) {
    std::lock_guard<std::mutex> program_lock(before->mu);
    card_program_stop(&before->program);
  }
}

}  // namespace

void Ports::set_card(int reader_slot, const Card &card) { put_card(reader_slot, card); }

void Ports::insert_card(int reader_slot, const std::vector<uint8_t> &atr) {
  Card card;
  card.present = true;
  card.atr = atr;
  put_card(reader_slot, card);
}

void Ports::insert_program_card(int reader_slot, const std::vector<uint8_t> &atr, const CardProgram &program) {
  Card card;
  card.present = true;
  card.atr = atr;
  // Held by pointer because cards are copied and a mutex cannot be.
  card.program = std::make_shared<ProgramCard>();
  card.program->program = program;
  put_card(reader_slot, card);
}

void Ports::remove_card(int reader_slot) { put_card(reader_slot, Card()); }

void Ports::start_replay(const std::vector<Recorded> &frames) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A fresh state puts the position back to the first frame and forgets an earlier difference.
  s.replay = ReplayState();
  s.replay.frames = frames;
  s.replaying = true;
}

void Ports::stop_replay() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.replaying = false;
  s.replay = ReplayState();
}

bool Ports::replay_report(std::string *report) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // *report is left as it was when no replay is on. The qualified name below reaches the free
  // function, which this member hides.
  if (!s.replaying) return false;
  *report = sam_sim::replay_report(s.replay);
  return true;
}

bool Ports::queue_responses(int reader_slot, const std::vector<std::vector<uint8_t>> &responses) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  Card &card = s.cards[reader_slot & 1];
  if (!card.present) return false;
  // A card with a program accepts these too, but its exchanges do not use them while the program
  // is there.
  card.responses.insert(card.responses.end(), responses.begin(), responses.end());
  return true;
}

bool Ports::program_card(int reader_slot) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return static_cast<bool>(s.cards[reader_slot & 1].program);
}

std::vector<std::vector<uint8_t>> Ports::take_apdus(int reader_slot) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::vector<uint8_t>> out;
  // The swap hands over the list and leaves an empty one, so each APDU is returned once.
  out.swap(s.apdus[reader_slot & 1]);
  return out;
}

void Ports::set_fault(Fault fault, int fault_ms) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // There is room for one fault: a second call before the next reply replaces the first.
  s.fault = fault;
  s.fault_ms = fault_ms;
}

void Ports::set_raw_reply(const std::vector<uint8_t> &bytes) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.raw = bytes;
  // Pieces left from set_raw_pieces() would otherwise be sent in place of these bytes.
  s.raw_pieces.clear();
  s.raw_set = true;
}

void Ports::set_raw_pieces(const std::vector<Bytes> &pieces, int gap_ms) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.raw.clear();
  // The joined bytes are what serve() sends when there are fewer than two pieces.
  for (const Bytes &p : pieces) s.raw.insert(s.raw.end(), p.begin(), p.end());
  s.raw_pieces = pieces;
  s.raw_gap_ms = gap_ms;
  s.raw_set = true;
}

bool Ports::send_unasked(int u, const Bytes &bytes) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (u < 0 || static_cast<size_t>(u) >= s.ports.size() || s.ports[u].pty.master < 0) return false;
  // Written under the lock, so stop() cannot close the descriptor in the middle of it.
  terminal::write_all(s.ports[u].pty.master, bytes);
  return true;
}

std::vector<Received> Ports::received() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.got;
}

void Ports::clear_received() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.got.clear();
}

// The state's lock is not taken here, as the reader needs it to finish its answers.
bool Ports::settle(int timeout_ms) { return terminal::lines_settle(timeout_ms); }

bool Ports::wait_received(size_t n, int timeout_ms) {
  State &s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  // The wait releases the lock so that serve() can add frames. The count runs from the last
  // start() or clear_received(), so frames already there count and may end the wait at once.
  return s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return s.got.size() >= n; });
}

}  // namespace sam_sim
