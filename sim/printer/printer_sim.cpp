#include "printer_sim.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <ostream>

namespace printer_sim {
namespace {

struct Guard {
  explicit Guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~Guard() { pthread_mutex_unlock(m_); }
  pthread_mutex_t *m_;
};

uint8_t xor_of(const uint8_t *b, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= b[i];
  return x;
}

int line_speed(const Printer *p) {
  struct termios t;
  if (tcgetattr(p->pty.slave_keep, &t) != 0) return 0;
  return baud_of(cfgetospeed(&t));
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
    if (b.size() < 12) return 0;
    return 12 + (b[8] | (b[9] << 8));
  }
  return -1;
}

std::vector<uint8_t> answer_03ff(uint8_t code, uint8_t result, const uint8_t tail[8]) {
  std::vector<uint8_t> a(20, 0);
  const uint8_t head[10] = {0x03, 0xFF, code, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00};
  memcpy(a.data(), head, sizeof head);
  a[10] = result;
  a[11] = xor_of(tail, 8);
  memcpy(a.data() + 12, tail, 8);
  return a;
}

// The answers go out without the lock held.
struct Reply {
  std::vector<uint8_t> first, rest;  // rest after a pause of gap_ms, when split
  int gap_ms = 50;
  int new_speed = 0;
};

void vanish(Printer *p) {
  if (!p->config.vanish_path.empty()) unlink(p->config.vanish_path.c_str());
}

Reply handle_frame(Printer *p, const std::vector<uint8_t> &f, bool heard);

// Acts on one complete frame; called with the lock held.
Reply handle(Printer *p, const std::vector<uint8_t> &f, bool heard) {
  Reply r = handle_frame(p, f, heard);
  const size_t split = static_cast<size_t>(p->config.split_at);
  if (split > 0 && r.rest.empty() && split < r.first.size()) {
    r.rest.assign(r.first.begin() + static_cast<long>(split), r.first.end());
    r.first.resize(split);
    r.gap_ms = p->config.split_gap_ms;
  }
  return r;
}

Reply handle_frame(Printer *p, const std::vector<uint8_t> &f, bool heard) {
  Reply r;
  if (!heard || p->config.silent) return r;
  static const uint8_t zero[8] = {};
  if (f[0] == 0x1F && f[1] == 0x71) {
    r.first = {0x40, 0x00, 0x00, 0x00};
    return r;
  }
  if (f[0] == 0x1F) {  // switch to 115200
    if (xor_of(f.data(), 11) != f[11]) {
      ++p->bad_checks;
      return r;
    }
    vanish(p);
    r.first = {0x1F, 0x73, 0x00, 0x00};
    if (!p->config.switch_ignored) r.new_speed = 115200;
    return r;
  }
  // 03 FF frame
  const uint8_t header_check = xor_of(f.data(), 10);
  if (header_check != f[10]) {
    ++p->bad_checks;
    return r;
  }
  const bool data_ok = xor_of(f.data() + 12, f.size() - 12) == f[11];
  if (!data_ok) ++p->bad_checks;
  const uint8_t code = f[2];
  const uint32_t arg = f[4] | (f[5] << 8) | (f[6] << 16) | (static_cast<uint32_t>(f[7]) << 24);
  switch (code) {
    case 0x20: {  // device query
      if (p->queries_seen++ < p->config.query_silent) return r;
      uint8_t model[8] = {};
      memcpy(model, p->config.model.data(),
             p->config.model.size() < 8 ? p->config.model.size() : 8);
      std::vector<uint8_t> a = answer_03ff(code, header_check, model);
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
    case 0x2B:  // set line speed
      vanish(p);
      r.first = answer_03ff(code, header_check, zero);
      if (!p->config.switch_ignored) r.new_speed = static_cast<int>(arg);
      return r;
    case 0x2F:  // begin / end update
      if (arg == 0) {
        if (p->begins_seen++ < p->config.begin_silent) return r;
        p->in_update = true;
        p->updating = Update();
        r.first = answer_03ff(code, static_cast<uint8_t>(p->config.begin_answer), zero);
      } else {
        if (p->in_update) {
          p->last_update = p->updating;
          p->has_update = true;
        }
        p->in_update = false;
        p->update_ended = true;
        r.first = answer_03ff(code, header_check, zero);
      }
      return r;
    case 0x2E: {  // firmware block
      if (!p->in_update) return r;
      ++p->blocks_seen;
      // A resend repeats the previous block: same index byte and data.
      Block b;
      b.index = f[5];
      b.data.assign(f.begin() + 12, f.end());
      const bool resend = !p->blocks.empty() && p->blocks.back().index == b.index &&
                          p->blocks.back().data == b.data;
      b.sequence = p->blocks.empty() ? 0 : p->blocks.back().sequence + (resend ? 0 : 1);
      const bool first_copy = !resend;
      // a resend carries the same data as the copy before it
      Update &u = p->updating;
      if (!resend || u.blocks == 0) {
        ++u.blocks;
        u.image.insert(u.image.end(), b.data.begin(), b.data.end());
      }
      p->blocks.push_back(b);
      const int total = p->config.progress_blocks;
      if (first_copy && total > 0 && (b.sequence + 1) * 10 / total != b.sequence * 10 / total) {
        printf("  update %3d%%: block %d of %d\n", (b.sequence + 1) * 100 / total, b.sequence + 1,
               total);
        fflush(stdout);
      }
      uint8_t result = data_ok ? header_check : static_cast<uint8_t>(~header_check);
      if (b.sequence == p->config.fault_block && p->config.fault != AckFault::none &&
          (first_copy || p->config.fault_always)) {
        ++p->fault_hits;
        if (p->config.fault == AckFault::silent) return r;
        result = static_cast<uint8_t>(result ^ 0x5A);
      }
      r.first = answer_03ff(code, result, zero);
      return r;
    }
    default:
      return r;
  }
}

void run(Printer *p) {
  while (!p->stop.load()) {
    struct pollfd pfd = {p->pty.master, POLLIN, 0};
    const int pr = poll(&pfd, 1, 5);
    if (pr <= 0) continue;
    if (!(pfd.revents & POLLIN)) {
      usleep(2000);
      continue;
    }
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
      if (!r.first.empty()) terminal::write_all(p->pty.master, r.first);
      if (!r.rest.empty()) {
        // the rest comes once the library has read the first piece
        terminal::line_yield(p->pty.master);
        if (!terminal::line_wait_after(p->pty.master, waits, 10000))
          terminal::line_failure("printer: the first piece was not read");
        usleep(static_cast<useconds_t>(r.gap_ms) * 1000);
        terminal::write_all(p->pty.master, r.rest);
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

int baud_of(unsigned c) {
  switch (c) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;
  }
}

void start_on(Printer *p, const terminal::Pty &pty, const Config &config) {
  p->pty = pty;
  p->config = config;
  p->speed = config.speed;
  p->stop = false;
  if (config.served) terminal::serve_line(p->pty);
  p->thread = std::thread(run, p);
}

void start(Printer *p, const std::string &path, const Config &config) {
  start_on(p, terminal::place_pty(path), config);
}

void stop(Printer *p) {
  if (p->thread.joinable()) {
    p->stop = true;
    p->thread.join();
  }
  terminal::close_pty(&p->pty);
}

std::vector<Frame> frames(Printer *p) {
  Guard g(&p->lock);
  std::vector<Frame> out = p->frames;
  if (!p->pending.empty()) out.push_back(Frame{p->pending_speed, p->pending});
  return out;
}

std::vector<Block> blocks(Printer *p) {
  Guard g(&p->lock);
  return p->blocks;
}

int blocks_seen(Printer *p) {
  Guard g(&p->lock);
  return p->blocks_seen;
}

int speed(Printer *p) {
  Guard g(&p->lock);
  return p->speed;
}

void clear_record(Printer *p) {
  Guard g(&p->lock);
  p->received.clear();
  p->frames.clear();
  p->blocks.clear();
  p->pending.clear();
  p->blocks_seen = 0;
}

void set_model(Printer *p, const std::string &model) {
  Guard g(&p->lock);
  p->config.model = model;
}

bool update_ended(Printer *p) {
  Guard g(&p->lock);
  return p->update_ended;
}

void reset_update(Printer *p) {
  Guard g(&p->lock);
  p->update_ended = false;
  p->in_update = false;
}

int bad_checks(Printer *p) {
  Guard g(&p->lock);
  return p->bad_checks;
}

size_t bytes_received(Printer *p) {
  Guard g(&p->lock);
  return p->received.size();
}

bool last_update(Printer *p, Update *out) {
  Guard g(&p->lock);
  if (p->has_update) *out = p->last_update;
  return p->has_update;
}

void set_silent(Printer *p, bool silent) {
  Guard g(&p->lock);
  p->config.silent = silent;
}

bool hold_output(Printer *p, bool hold, int max_ms) {
  const uint8_t c = hold ? 0x13 : 0x11;
  terminal::write_all(p->pty.master, &c, 1);
  const double end = terminal::now_ms() + max_ms;
  do {
    // a stopped terminal has no room for output
    struct pollfd q = {p->pty.slave_keep, POLLOUT, 0};
    if ((poll(&q, 1, 0) == 0) == hold) return true;
    usleep(1000);
  } while (terminal::now_ms() < end);
  return false;
}

}  // namespace printer_sim
