// How a simulator's replies reach the line: whole, cut into pieces as a
// real UART hands them over, or paced at the line's speed (terminal.h).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "terminal.h"

namespace terminal {
namespace {

constexpr int kMaxLines = 64;

struct LastByte {
  int master = -1;
  double at_ms = 0;
};

struct State {
  std::once_flag read_env;
  std::mutex mu;
  Delivery mode = Delivery::kWhole;
  uint64_t seed = 0;
  uint64_t rng = 0;
  LastByte last[kMaxLines];
  double wire_ms = 0;
  double last_any_ms = 0;
};

State &state() {
  static State s;
  return s;
}

uint64_t splitmix(uint64_t *x) {
  uint64_t z = (*x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t fresh_seed() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = static_cast<uint64_t>(ts.tv_sec) * 1000000007ULL ^ static_cast<uint64_t>(ts.tv_nsec) ^
               static_cast<uint64_t>(getpid()) << 40;
  // small enough to type back in, never 0 (0 asks for a fresh one)
  return splitmix(&x) % 1000000000ULL + 1;
}

void set_locked(State &s, Delivery mode, uint64_t seed) {
  s.mode = mode;
  s.seed = seed != 0 ? seed : fresh_seed();
  s.rng = s.seed;
}

void read_environment() {
  State &s = state();
  const char *v = getenv("TESSARON_SIM_DELIVERY");
  std::lock_guard<std::mutex> lock(s.mu);
  if (v == nullptr || *v == '\0' || strcmp(v, "whole") == 0) {
    set_locked(s, Delivery::kWhole, 0);
  } else if (strcmp(v, "paced") == 0) {
    set_locked(s, Delivery::kPaced, 0);
  } else if (strncmp(v, "cut", 3) == 0 && (v[3] == '\0' || v[3] == ':')) {
    uint64_t seed = 0;
    if (v[3] == ':') {
      char *end = nullptr;
      errno = 0;
      seed = strtoull(v + 4, &end, 10);
      if (errno != 0 || end == v + 4 || *end != '\0') seed = 0;
      if (seed == 0) line_failure("TESSARON_SIM_DELIVERY: cut:SEED wants a seed above 0");
    }
    set_locked(s, Delivery::kCut, seed);
  } else {
    // a misspelt mode would quietly test whole delivery again
    line_failure("TESSARON_SIM_DELIVERY: not whole, cut, cut:SEED or paced");
    set_locked(s, Delivery::kWhole, 0);
  }
}

State &ready() {
  State &s = state();
  std::call_once(s.read_env, read_environment);
  return s;
}

int line_baud(int master) {
  // a pty's master reports the settings its device side was given
  struct termios t;
  if (tcgetattr(master, &t) != 0) return 0;
  return baud_of(cfgetospeed(&t));
}

double char_ms(int baud) { return baud > 0 ? 10000.0 / baud : 10000.0 / 115200; }

void sleep_until_ms(double at_ms) {
  const double left = at_ms - now_ms();
  if (left <= 0) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t ns = static_cast<int64_t>(ts.tv_nsec) + static_cast<int64_t>(left * 1e6);
  ts.tv_sec += static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void note_last_byte(int master, double wire_ms) {
  State &s = state();
  const double at = now_ms();
  std::lock_guard<std::mutex> lock(s.mu);
  s.wire_ms += wire_ms;
  s.last_any_ms = at;
  LastByte *free_slot = nullptr;
  for (LastByte &l : s.last) {
    if (l.master == master) {
      l.at_ms = at;
      return;
    }
    if (l.master < 0 && free_slot == nullptr) free_slot = &l;
  }
  // a full table gives up a slot: only a benchmark's few lines are asked
  if (free_slot == nullptr) free_slot = &s.last[static_cast<unsigned>(master) % kMaxLines];
  *free_slot = LastByte{master, at};
}

void write_cut(int master, const uint8_t *p, size_t n) {
  const std::vector<Piece> pieces = cut_pieces(n, line_baud(master));
  for (const Piece &piece : pieces) {
    if (piece.gap_us > 0) usleep(static_cast<useconds_t>(piece.gap_us));
    write_all(master, p, piece.size);
    p += piece.size;
  }
}

void write_paced(int master, const uint8_t *p, size_t n, size_t heard) {
  const double ms = char_ms(line_baud(master));
  const double start = now_ms() + static_cast<double>(heard) * ms;
  size_t sent = 0;
  while (sent < n) {
    const double due = start + static_cast<double>(sent + 1) * ms;
    sleep_until_ms(due);
    // every byte whose last bit is on the wire by now
    size_t upto = static_cast<size_t>((now_ms() - start) / ms);
    if (upto <= sent) upto = sent + 1;
    if (upto > n) upto = n;
    write_all(master, p + sent, upto - sent);
    sent = upto;
  }
}

}  // namespace

Delivery delivery() { return ready().mode; }

uint64_t delivery_seed() { return ready().seed; }

void set_delivery(Delivery mode, uint64_t seed) {
  State &s = ready();
  std::lock_guard<std::mutex> lock(s.mu);
  set_locked(s, mode, seed);
}

std::string delivery_name() {
  State &s = ready();
  std::lock_guard<std::mutex> lock(s.mu);
  switch (s.mode) {
    case Delivery::kCut:
      return "cut:" + std::to_string(s.seed);
    case Delivery::kPaced:
      return "paced";
    case Delivery::kWhole:
      break;
  }
  return "whole";
}

std::vector<Piece> cut_pieces(size_t n, int baud) {
  State &s = ready();
  std::vector<Piece> out;
  // the gaps end once the reply has taken its wire time and the slack
  const double budget_us = (static_cast<double>(n) * char_ms(baud) + kCutSlackMs) * 1000.0;
  double spent_us = 0;
  std::lock_guard<std::mutex> lock(s.mu);
  for (size_t left = n; left > 0;) {
    size_t size = static_cast<size_t>(splitmix(&s.rng) % kCutMaxPiece) + 1;
    if (size > left) size = left;
    int gap = static_cast<int>(splitmix(&s.rng) % (kCutMaxGapUs + 1));
    if (out.empty()) gap = 0;
    if (spent_us + gap > budget_us) gap = 0;
    spent_us += gap;
    out.push_back(Piece{size, gap});
    left -= size;
  }
  return out;
}

void write_reply(int master, const void *data, size_t n, size_t heard) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  const Delivery mode = delivery();
  if (n == 0) return;
  const double wire_ms = static_cast<double>(n + heard) * char_ms(line_baud(master));
  if (mode == Delivery::kWhole) {
    write_all(master, p, n);
  } else {
    line_delivering(master, +1);
    if (mode == Delivery::kCut) {
      write_cut(master, p, n);
    } else {
      write_paced(master, p, n, heard);
    }
    line_delivering(master, -1);
  }
  note_last_byte(master, wire_ms);
}

void write_reply(int master, const std::vector<uint8_t> &bytes, size_t heard) {
  write_reply(master, bytes.data(), bytes.size(), heard);
}

double replies_wire_ms() {
  State &s = ready();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.wire_ms;
}

double last_reply_byte_ms() {
  State &s = ready();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.last_any_ms;
}

double reply_last_byte_ms(int master) {
  State &s = ready();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const LastByte &l : s.last)
    if (l.master == master) return l.at_ms;
  return 0;
}

}  // namespace terminal
