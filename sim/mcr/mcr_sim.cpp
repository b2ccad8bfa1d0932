// Encoder, record builder, reader simulators and stand-in JNI for the card
// reader tests, the demo and the benchmark.
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "mcr_sim.h"

namespace mcr_sim {

// Makes card data and plays the readers that deliver it. Text turns into track bits with parity
// and a check character, bits into bytes, and record() frames the bytes of the tracks as one
// message. The serial reader answers command frames on a pty from a thread and shares its log of
// frames with the caller under mu_; the SPI one just holds a swipe on a raw pty until it is read.
// Each start() stops the former run first, and stop() relies on the config still stored from it.
const char kCardTrack1[] = "B4000001234567899^TESTCARD/ALEX M^29121011000000123000000";
const char kCardTrack2[] = "4000001234567899=29121011000012300000";
const char kCardTrack3[] = "011234567890123445=000978100000000000000000000000000000000000000000";

// ---- encoder -----------------------------------------------------------------
namespace {

struct Format {
  int width;   // bits per character, parity included
  int offset;  // text character of data value 0
};
Format format_of(int track) { return track == 1 ? Format{7, 0x20} : Format{5, 0x30}; }

// Lowest bit first, and bits of data above the width are ignored. On track 2 a 1 gives 1 0 0 0
// with parity 0, a 3 gives 1 1 0 0 with parity 1.
std::vector<uint8_t> value_bits(int track, unsigned data) {
  const Format f = format_of(track);
  std::vector<uint8_t> bits;
  int ones = 0;
  for (int i = 0; i < f.width - 1; ++i) {
    const uint8_t b = (data >> i) & 1u;
    ones += b;
    bits.push_back(b);
  }
  bits.push_back((ones & 1) ? 0 : 1);  // odd parity
  return bits;
}

void append(std::vector<uint8_t> *to, const std::vector<uint8_t> &bits) {
  to->insert(to->end(), bits.begin(), bits.end());
}

}  // namespace

std::vector<uint8_t> char_bits(int track, char c) {
  const Format f = format_of(track);
  return value_bits(track, static_cast<unsigned>(static_cast<unsigned char>(c) - f.offset));
}

std::vector<uint8_t> track_bits(int track, const std::string &text, const Encoding &e) {
  const Format f = format_of(track);
  const unsigned mask = (1u << (f.width - 1)) - 1u;
  std::string chars;
  chars += track == 1 ? '%' : ';';
  chars += text;
  if (!e.no_end) chars += '?';
  std::vector<uint8_t> bits;
  // Runs over both sentinels too. For "12" on track 2 it is 0B^01^02^0F = 07; its parity bit is
  // then made from those data bits, not XORed along.
  unsigned lrc = 0;
  for (char c : chars) {
    append(&bits, char_bits(track, c));
    lrc ^= (static_cast<unsigned>(static_cast<unsigned char>(c)) - f.offset) & mask;
  }
  // The wrong value is chosen before parity is made, so that only the LRC is at fault. Without an
  // end sentinel there is no LRC either.
  if (!e.no_end) append(&bits, value_bits(track, e.wrong_lrc ? (lrc ^ 1u) : lrc));
  // Done last, so parity and LRC still describe the unflipped bits; a negative or too large index
  // flips nothing.
  if (e.flip_bit >= 0 && static_cast<size_t>(e.flip_bit) < bits.size()) bits[e.flip_bit] ^= 1u;
  return bits;
}

std::vector<uint8_t> zero_bits(size_t n) { return std::vector<uint8_t>(n, 0); }

std::vector<uint8_t> pack(const std::vector<uint8_t> &bits) {
  std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return bytes;
}

std::vector<uint8_t> encode_track(int track, const std::string &text, const Encoding &e) {
  // The 16 zero bits stand in only when both ends are empty; if one is given, the other is used as
  // it is, even with nothing in it.
  std::vector<uint8_t> bits = e.leading.empty() && e.trailing.empty() ? zero_bits(16) : e.leading;
  append(&bits, track_bits(track, text, e));
  append(&bits, e.leading.empty() && e.trailing.empty() ? zero_bits(16) : e.trailing);
  size_t bytes = (bits.size() + 7) / 8;
  // For "1" on track 2, 32 zero bits and 4 characters of 5 bits make 52 bits, or 7 bytes, which
  // becomes 8 here.
  if (e.even_bytes && (bytes & 1)) ++bytes;
  bits.resize(bytes * 8, 0);
  // Comes after the padding, which therefore ends up in front.
  if (e.reversed) std::reverse(bits.begin(), bits.end());
  return pack(bits);
}

// ---- records ------------------------------------------------------------------
std::vector<uint8_t> record(const std::vector<Block> &blocks, uint8_t code) {
  std::vector<uint8_t> r = {kStx, code};
  for (const Block &b : blocks) {
    r.push_back(b.tag);
    // A length of 0 or more replaces the true size, so a record can misstate it; only the low 8
    // bits go out.
    r.push_back(static_cast<uint8_t>(b.length >= 0 ? b.length : static_cast<int>(b.data.size())));
    r.push_back(b.status);
    r.insert(r.end(), b.data.begin(), b.data.end());
  }
  r.push_back(kEtx);
  uint8_t x = 0;
  for (uint8_t c : r) x ^= c;
  r.push_back(x);
  return r;
}

// An empty text still becomes a track with sentinels and LRC, where reader_swipe sends a blank
// block.
std::vector<uint8_t> raw_swipe(const std::string &t1, const std::string &t2, const std::string &t3,
                               const Encoding &e) {
  return record({{kTag1, kAck, encode_track(1, t1, e)},
                 {kTag2, kAck, encode_track(2, t2, e)},
                 {kTag3, kAck, encode_track(3, t3, e)}});
}

std::vector<uint8_t> reader_swipe(const std::string &t1, const std::string &t2,
                                  const std::string &t3) {
  const std::string *texts[3] = {&t1, &t2, &t3};
  const uint8_t tags[3] = {kTag1, kTag2, kTag3};
  std::vector<Block> blocks;
  for (int t = 0; t < 3; ++t) {
    if (texts[t]->empty())
      blocks.push_back({tags[t], kBlank, {}});
    else
      blocks.push_back({tags[t], kAck, encode_track(t + 1, *texts[t])});
  }
  return record(blocks);
}

std::string track_text_fault(int track, const std::string &text) {
  if (track < 1 || track > 3) return "no track " + std::to_string(track);
  const size_t limit = track == 1 ? 76 : track == 2 ? 37 : 104;
  if (text.size() > limit)
    return "track " + std::to_string(track) + " holds at most " + std::to_string(limit) +
           " characters";
  const char low = track == 1 ? ' ' : '0', high = track == 1 ? '_' : '?';
  const char start = track == 1 ? '%' : ';';
  for (char c : text) {
    if (c < low || c > high || c == start || c == '?')
      return std::string("track ") + std::to_string(track) + " cannot hold '" + c + "'";
  }
  return "";
}

std::vector<uint8_t> text_swipe(const std::string &t1, const std::string &t2,
                                const std::string &t3) {
  auto bytes = [](const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  return record({{kTag1, kAck, bytes(t1)}, {kTag2, kAck, bytes(t2)}, {kTag3, kAck, bytes(t3)}});
}

// ---- serial reader -------------------------------------------------------------
bool SerialReader::start(const Config &c) {
  // The old thread must be gone before config_ and pty_ change, and stop() still needs the old
  // path.
  stop();
  config_ = c;
  setups_ = 0;
  frames_.clear();
  pty_ = terminal::place_pty(c.path);
  if (pty_.master < 0) return false;
  terminal::serve_line(pty_);
  thread_.start([this] { run(); });
  return true;
}

void SerialReader::stop() {
  if (swiping_.joinable()) swiping_.join();
  thread_.stop();
  terminal::unplace_pty(&pty_, config_.path);
}

std::vector<std::vector<uint8_t>> SerialReader::received() {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

void SerialReader::swipe(const std::vector<uint8_t> &rec) {
  if (swiping_.joinable()) swiping_.join();
  if (terminal::delivery() == terminal::Delivery::kWhole) {
    terminal::write_all(pty_.master, rec);
    return;
  }
  // a record the call is to read comes while it reads: it is held until the
  // first piece is there, not served a whole record
  const int master = pty_.master;
  terminal::line_delivering(master, +1);
  swiping_ = std::thread([master, rec] {
    terminal::write_reply(master, rec);
    terminal::line_delivering(master, -1);
  });
}

void SerialReader::run() {
  std::vector<uint8_t> in;
  while (thread_.wait_input(pty_.master)) {
    uint8_t buf[256];
    terminal::line_begin(pty_.master);
    const ssize_t n = read(pty_.master, buf, sizeof buf);
    if (n <= 0) {
      terminal::line_end(pty_.master);
      continue;
    }
    in.insert(in.end(), buf, buf + n);
    // frames: 02 cmd 31 n data[n] 03 check
    for (;;) {
      while (!in.empty() && in[0] != kStx) in.erase(in.begin());
      if (in.size() < 4) break;
      const size_t len = 6 + in[3];
      if (in.size() < len) break;
      std::vector<uint8_t> frame(in.begin(), in.begin() + static_cast<long>(len));
      in.erase(in.begin(), in.begin() + static_cast<long>(len));
      bool answer = false;
      std::vector<uint8_t> reply;
      {
        std::lock_guard<std::mutex> g(mu_);
        frames_.push_back(frame);
        if (frame[1] == kCmdSetup) {
          answer = setups_++ == 0 ? config_.answer_setup1 : config_.answer_setup2;
          reply = config_.setup_reply;
        } else if (frame[1] == kCmdMode) {
          answer = config_.answer_mode;
          reply = config_.mode_reply;
        }
      }
      if (answer && !reply.empty()) terminal::write_reply(pty_.master, reply, frame.size());
    }
    terminal::line_end(pty_.master);
  }
}

// ---- SPI reader ----------------------------------------------------------------
void set_mcr_type_property(const std::string &value, bool present) {
  const std::string file = "/tmp/mcr-properties-" + std::to_string(getpid());
  terminal::place_file(file, present ? "ro.other=1\nro.mcr.type=" + value + "\n" : "ro.other=1\n");
  setenv("TESSARON_SYSTEM_PROPERTIES", file.c_str(), 1);
}

bool SpiReader::start(const SpiConfig &c) {
  stop();
  config_ = c;
  set_mcr_type_property(c.property);
  pty_ = terminal::place_pty(c.path);
  if (pty_.master < 0) return false;
  struct termios t;
  // Raw mode, or the line discipline would echo and translate bytes and hold them until a newline.
  // With VMIN and VTIME 0 a read returns at once, even with nothing.
  if (tcgetattr(pty_.slave_keep, &t) == 0) {
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(pty_.slave_keep, TCSANOW, &t);
  }
  return true;
}

void SpiReader::stop() { terminal::unplace_pty(&pty_, config_.path); }

// The reader holds one record: a swipe while the last one has not been read
// is lost, so that a read always returns one whole record.
void SpiReader::swipe(const std::vector<uint8_t> &rec) {
  int pending = 0;
  if (ioctl(pty_.slave_keep, TIOCINQ, &pending) == 0 && pending > 0) return;
  terminal::write_all(pty_.master, rec);
}

void Swiper::usleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

}  // namespace mcr_sim
