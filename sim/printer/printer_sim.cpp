#include "printer_sim.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <ostream>

namespace printer_sim {
namespace {

// Releases the mutex on every way out of a scope. The mutex is not recursive, so code holding a
// Guard must not call a Printer method that takes one too.
struct Guard {
  explicit Guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~Guard() { pthread_mutex_unlock(m_); }
  pthread_mutex_t *m_;
};

// The 0 given on failure equals neither kSlow nor kFast, so frames read then are logged but not
// acted on.
int line_speed(const Printer::State *p) {
  struct termios t;
  if (tcgetattr(p->pty.slave_keep, &t) != 0) return 0;
  return terminal::baud_of(cfgetospeed(&t));
}

// Bytes needed for the frame at the front of b: 0 = not known yet, -1 = the
// first byte starts no frame.
long frame_length(const std::vector<uint8_t> &b) {
  if (b.empty()) return 0;
  if (b[0] == 0x1F) {
    if (b.size() < 2) return 0;
    if (b[1] == 0x71) return 5;
    if (b[1] == 0x73) return 12;
    return -1;
  }
  if (b[0] == 0x03) {
    if (b.size() < 2) return 0;
    if (b[1] != 0xFF) return -1;
    // The length sits in bytes 8 and 9, low byte first, so the head must be in before it can be
    // read. A firmware block has 00 01 there: 12 + 256 = 268 bytes.
    if (b.size() < 12) return 0;
    return 12 + (b[8] | (b[9] << 8));
  }
  return -1;
}

// The answers go out without the lock held.
struct Reply {
  std::vector<uint8_t> first, rest;  // rest after a pause of gap_ms, when split
  int gap_ms = 50;
  int new_speed = 0;
  size_t heard = 0;  // bytes of the frame answered
};

// Removes only the name: descriptors already open on the pty keep working, so the answer that
// follows still gets through.
void vanish(Printer::State *p) {
  if (!p->config.vanish_path.empty()) unlink(p->config.vanish_path.c_str());
}

Reply handle_frame(Printer::State *p, const std::vector<uint8_t> &f, bool heard);

// Acts on one complete frame; called with the lock held.
Reply handle(Printer::State *p, const std::vector<uint8_t> &f, bool heard) {
  Reply r = handle_frame(p, f, heard);
  r.heard = f.size();
  const size_t split = static_cast<size_t>(p->config.split_at);
  if (split > 0 && r.rest.empty() && split < r.first.size()) {
    r.rest.assign(r.first.begin() + static_cast<long>(split), r.first.end());
    r.first.resize(split);
    r.gap_ms = p->config.split_gap_ms;
  }
  return r;
}

// Needs a frame already sized by frame_length, since it indexes the head without checking. An
// empty Reply means no answer. The order of the tests matters: a frame that is unheard, or arrives
// while silent, touches no counter and no update state.
Reply handle_frame(Printer::State *p, const std::vector<uint8_t> &f, bool heard) {
  Reply r;
  if (!heard || p->config.silent) return r;
  if (f[0] == 0x1F && f[1] == 0x71) {
    r.first = kProbeAnswer;
    return r;
  }
  if (f[0] == 0x1F) {  // switch to 115200
    if (xor_of(f.data(), 11) != f[11]) {
      ++p->bad_checks;
      return r;
    }
    vanish(p);
    r.first = kSwitchAnswer;
    // With switch_ignored the answer still promises the change, but the printer stays put, so
    // frames sent at the new speed go unheard.
    if (!p->config.switch_ignored) r.new_speed = kFast;
    return r;
  }
  // 03 FF frame
  const uint8_t header_check = xor_of(f.data(), 10);
  if (header_check != f[10]) {
    ++p->bad_checks;
    return r;
  }
  // A frame without data has the XOR 0, so its byte 11 must be 0. A mismatch is counted for any
  // code, but only a block's answer depends on it.
  const bool data_ok = xor_of(f.data() + 12, f.size() - 12) == f[11];
  if (!data_ok) ++p->bad_checks;
  const uint8_t code = f[2];
  // Low byte first: 00 C2 01 00 gives 0x0001C200 = 115200. The cast keeps a top byte of 0x80 or
  // more, as in the end frame's FF, from overflowing int.
  const uint32_t arg = f[4] | (f[5] << 8) | (f[6] << 16) | (static_cast<uint32_t>(f[7]) << 24);
  // the generic fault knob: the first n frames of a listed code go unanswered
  for (const Unanswered &u : p->config.unanswered) {
    // The counter moves only on a matching code. With first = 2 it reads 0 and 1 for the two
    // dropped frames and 2 for the first one let through.
    if (u.code == code && p->unanswered_seen[code]++ < u.first) return r;
  }
  switch (code) {
    case kCodeQuery: {
      if (p->queries_seen++ < p->config.query_silent) return r;
      std::vector<uint8_t> a = answer_03ff(code, header_check, p->config.model);
      a.resize(static_cast<size_t>(p->config.query_answer_len) < a.size()
                   ? static_cast<size_t>(p->config.query_answer_len)
                   : a.size());
      const size_t split = static_cast<size_t>(p->config.query_split_at);
      if (split > 0 && split < a.size()) {
        r.first.assign(a.begin(), a.begin() + static_cast<long>(split));
        r.rest.assign(a.begin() + static_cast<long>(split), a.end());
      } else {
        r.first = a;
      }
      return r;
    }
    case kCodeSetSpeed:
      vanish(p);
      r.first = answer_03ff(code, header_check);
      if (!p->config.switch_ignored) r.new_speed = static_cast<int>(arg);
      return r;
    case kCodeUpdate:  // begin / end
      if (arg == 0) {
        // A begin left unanswered returns before the state changes, so blocks sent after it are
        // still outside an update.
        if (p->begins_seen++ < p->config.begin_silent) return r;
        p->in_update = true;
        p->updating = Update();
        r.first = answer_03ff(code, static_cast<uint8_t>(p->config.begin_answer));
      } else {
        if (p->in_update) {
          p->last_update = p->updating;
          p->has_update = true;
        }
        p->in_update = false;
        p->update_ended = true;
        r.first = answer_03ff(code, header_check);
      }
      return r;
    case kCodeBlock: {
      // Outside an update a block is neither answered nor stored.
      if (!p->in_update) return r;
      ++p->blocks_seen;
      // A resend repeats the previous block: same index byte and data.
      Block b;
      b.index = f[5];
      b.data.assign(f.begin() + 12, f.end());
      // The index is compared as well as the data because neighbouring blocks may hold equal
      // bytes, such as a run of 0xFF.
      const bool resend = !p->blocks.empty() && p->blocks.back().index == b.index &&
                          p->blocks.back().data == b.data;
      b.sequence = p->blocks.empty() ? 0 : p->blocks.back().sequence + (resend ? 0 : 1);
      const bool first_copy = !resend;
      // a resend carries the same data as the copy before it
      Update &u = p->updating;
      // The block log outlives an update, so the first block of a new one can look like a resend
      // of the last one's. With nothing taken in yet, it still has to go into the image.
      if (!resend || u.blocks == 0) {
        ++u.blocks;
        u.image.insert(u.image.end(), b.data.begin(), b.data.end());
      }
      p->blocks.push_back(b);
      const int total = p->config.progress_blocks;
      // Prints when the count of whole tenths rises. Of 25 blocks, the third gives 30 / 25 = 1
      // against 20 / 25 = 0 and prints 12%.
      if (first_copy && total > 0 && (b.sequence + 1) * 10 / total != b.sequence * 10 / total) {
        printf("  update %3d%%: block %d of %d\n", (b.sequence + 1) * 100 / total, b.sequence + 1,
               total);
        fflush(stdout);
      }
      uint8_t result = data_ok ? header_check : static_cast<uint8_t>(~header_check);
      // The block is already stored here, so a faulted copy stays in the image and its resend is
      // not joined twice.
      if (b.sequence == p->config.fault_block && p->config.fault != AckFault::none &&
          (first_copy || p->config.fault_always)) {
        ++p->fault_hits;
        if (p->config.fault == AckFault::silent) return r;
        // Flipping fixed bits makes the result differ from the right one in any case: 0xD3 for
        // block 0 becomes 0x89.
        result = static_cast<uint8_t>(result ^ 0x5A);
      }
      r.first = answer_03ff(code, result);
      return r;
    }
    default:
      // a code with no rule of its own gets the generic answer, so a new
      // frame in a conversation is answered without a rule here
      r.first = answer_03ff(code, header_check);
      return r;
  }
}

void run(Printer::State *p, terminal::SimThread *thread) {
  while (thread->wait_input(p->pty.master)) {
    uint8_t buf[4096];
    terminal::line_begin(p->pty.master);
    const ssize_t n = read(p->pty.master, buf, sizeof buf);
    if (n <= 0) {
      terminal::line_end(p->pty.master);
      usleep(2000);
      continue;
    }
    const int at = line_speed(p);
    std::vector<Reply> replies;
    {
      Guard g(&p->lock);
      p->received.insert(p->received.end(), buf, buf + n);
      // bytes at a new speed start afresh: the old rest is noise
      if (!p->pending.empty() && p->pending_speed != at) {
        p->frames.push_back(Frame{p->pending_speed, p->pending});
        p->pending.clear();
      }
      p->pending_speed = at;
      p->pending.insert(p->pending.end(), buf, buf + n);
      for (;;) {
        const long need = frame_length(p->pending);
        if (need == 0 || (need > 0 && p->pending.size() < static_cast<size_t>(need))) break;
        if (need < 0) {
          // noise: one byte, joined to a preceding run of noise at this speed
          if (!p->frames.empty() && p->frames.back().speed == at &&
              frame_length(p->frames.back().bytes) < 0) {
            p->frames.back().bytes.push_back(p->pending[0]);
          } else {
            p->frames.push_back(Frame{at, {p->pending[0]}});
          }
          p->pending.erase(p->pending.begin());
          continue;
        }
        std::vector<uint8_t> f(p->pending.begin(), p->pending.begin() + need);
        p->pending.erase(p->pending.begin(), p->pending.begin() + need);
        p->frames.push_back(Frame{at, f});
        Reply r = handle(p, f, at == p->speed);
        if (r.new_speed != 0) p->speed = r.new_speed;
        replies.push_back(std::move(r));
      }
    }
    for (const Reply &r : replies) {
      const uint64_t waits = terminal::line_waits(p->pty.master);
      if (!r.first.empty()) terminal::write_reply(p->pty.master, r.first, r.heard);
      if (!r.rest.empty()) {
        // the rest comes once the library has read the first piece
        terminal::line_yield(p->pty.master);
        if (!terminal::line_wait_after(p->pty.master, waits, 10000))
          terminal::line_failure("printer: the first piece was not read");
        usleep(static_cast<useconds_t>(r.gap_ms) * 1000);
        terminal::write_reply(p->pty.master, r.rest);
      }
    }
    terminal::line_end(p->pty.master);
  }
}

}  // namespace

bool operator==(const Frame &a, const Frame &b) { return a.speed == b.speed && a.bytes == b.bytes; }

std::ostream &operator<<(std::ostream &os, const Frame &f) {
  os << "{" << f.speed << ":";
  char hex[4];
  const size_t shown = f.bytes.size() < 24 ? f.bytes.size() : 24;
  for (size_t i = 0; i < shown; ++i) {
    snprintf(hex, sizeof hex, " %02X", f.bytes[i]);
    os << hex;
  }
  if (shown < f.bytes.size()) os << " ... (" << f.bytes.size() << " bytes)";
  return os << "}";
}

bool Printer::start_on(const terminal::Pty &pty, const Config &config) {
  // The old thread must have ended before its pty and config are replaced.
  stop();
  State *p = &s_;
  {
    Guard g(&p->lock);
    p->pty = pty;
    p->config = config;
    p->speed = config.speed;
  }
  if (pty.master < 0) return false;
  if (config.served) terminal::serve_line(p->pty);
  thread_.start([p, this] { run(p, &thread_); });
  return true;
}

bool Printer::start(const Config &config) {
  return start_on(terminal::place_pty(config.path), config);
}

// Ends the thread first, so that run never uses a closed descriptor.
void Printer::stop() {
  thread_.stop();
  terminal::close_pty(&s_.pty);
}

std::vector<Frame> Printer::received() {
  Guard g(&s_.lock);
  std::vector<Frame> out = s_.frames;
  // An unfinished frame shows up as the last entry, though it has not been acted on.
  if (!s_.pending.empty()) out.push_back(Frame{s_.pending_speed, s_.pending});
  return out;
}

std::vector<Block> Printer::blocks() {
  Guard g(&s_.lock);
  return s_.blocks;
}

int Printer::blocks_seen() {
  Guard g(&s_.lock);
  return s_.blocks_seen;
}

int Printer::speed() {
  Guard g(&s_.lock);
  return s_.speed;
}

// With the block log empty, the next block gets sequence 0 again, which fault_block and the
// progress line go by. The counters behind the silent knobs run on.
void Printer::clear_received() {
  Guard g(&s_.lock);
  s_.received.clear();
  s_.frames.clear();
  s_.blocks.clear();
  s_.pending.clear();
  s_.blocks_seen = 0;
}

void Printer::set_model(const std::string &model) {
  Guard g(&s_.lock);
  s_.config.model = model;
}

bool Printer::update_ended() {
  Guard g(&s_.lock);
  return s_.update_ended;
}

// Blocks are ignored from here until the next begin; last_update keeps its result.
void Printer::reset_update() {
  Guard g(&s_.lock);
  s_.update_ended = false;
  s_.in_update = false;
}

int Printer::bad_checks() {
  Guard g(&s_.lock);
  return s_.bad_checks;
}

size_t Printer::received_bytes() {
  Guard g(&s_.lock);
  return s_.received.size();
}

bool Printer::last_update(Update *out) {
  Guard g(&s_.lock);
  if (s_.has_update) *out = s_.last_update;
  return s_.has_update;
}

void Printer::set_silent(bool silent) {
  Guard g(&s_.lock);
  s_.config.silent = silent;
}

// Relies on IXON being set on the line: without it the byte is plain input, output never stops,
// and a hold runs into max_ms.
bool Printer::hold_output(bool hold, int max_ms) {
  const uint8_t c = hold ? kXoff : kXon;
  terminal::write_all(s_.pty.master, &c, 1);
  const double end = terminal::now_ms() + max_ms;
  do {
    // a stopped terminal has no room for output
    struct pollfd q = {s_.pty.slave_keep, POLLOUT, 0};
    if ((poll(&q, 1, 0) == 0) == hold) return true;
    usleep(1000);
  } while (terminal::now_ms() < end);
  return false;
}

}  // namespace printer_sim
