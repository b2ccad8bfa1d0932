// The magnetic stripe reader: an encoder that turns track text into raw
// stripe bits, a swipe record builder, and reader simulators on
// pseudo-terminals.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcr/protocol.h"
#include "terminal.h"

namespace mcr_sim {

// ---- encoder ---------------------------------------------------------------
struct Encoding {
  std::vector<uint8_t> leading;   // bits (0/1) before the start sentinel
  std::vector<uint8_t> trailing;  // bits after the LRC character
  int flip_bit = -1;              // flips this bit of the track (0 = first bit of the start sentinel)
  bool wrong_lrc = false;         // an LRC character of odd parity but a wrong value
  bool no_end = false;            // leaves out the end sentinel and the LRC
  bool reversed = false;          // the bit order reversed end to end (card swiped backwards)
  bool even_bytes = true;         // pads with zero bits to an even number of bytes
};
// The characters of a track as bits, each character's bit 0 first and its odd
// parity bit last: start sentinel, text, end sentinel, LRC.
std::vector<uint8_t> track_bits(int track, const std::string &text, const Encoding &e = {});
// One W-bit character with odd parity (value is the text character).
std::vector<uint8_t> char_bits(int track, char c);
// Bits to bytes, bit 0 of byte 0 first, the last byte padded with zeros.
std::vector<uint8_t> pack(const std::vector<uint8_t> &bits);
// Raw stripe bytes: zero lead-in and lead-out (16 bits each unless given),
// faults as asked.
std::vector<uint8_t> encode_track(int track, const std::string &text, const Encoding &e = {});
std::vector<uint8_t> zero_bits(size_t n);

// ---- swipe records ---------------------------------------------------------
struct Block {
  uint8_t tag;
  uint8_t status;
  std::vector<uint8_t> data;
  int length = -1;  // the length byte; -1: data.size()
};
// 02, code, the blocks, then the two closing bytes 03 and an XOR check.
std::vector<uint8_t> record(const std::vector<Block> &blocks, uint8_t code = 0x03);
// A record of three raw tracks with status 06 (as the reader sends it when
// the library decodes).
std::vector<uint8_t> raw_swipe(const std::string &t1, const std::string &t2, const std::string &t3,
                               const Encoding &e = {});
// A swipe as the reader sends it when the library decodes: each track raw
// (status 06), an empty text as a blank track (status 15, no data).
std::vector<uint8_t> reader_swipe(const std::string &t1, const std::string &t2,
                                  const std::string &t3);
// Why a track (1 to 3) cannot hold this text, without sentinels; empty when
// it can: track 1 takes " " to "_" but "%" and "?", up to 76 characters;
// tracks 2 and 3 take "0" to "?" but ";" and "?", up to 37 and 104.
std::string track_text_fault(int track, const std::string &text);
// A record of three tracks already decoded by the reader.
std::vector<uint8_t> text_swipe(const std::string &t1, const std::string &t2,
                                const std::string &t3);

// An ISO 7813-style card (a test number, not a real account).
extern const char kCardTrack1[];
extern const char kCardTrack2[];
extern const char kCardTrack3[];

// ---- serial reader on a pseudo-terminal --------------------------------------
// Answers MCR setup frames (02 13 ..) and mode frames (02 16 ..) as configured
// and sends swipe records on request. The line is served (terminal::serve_line):
// the library's reads hold until the reader has answered; a swipe that a
// call needs is written before the call.
struct Config {
  std::string path = "/dev/ttyMCR0";
  bool answer_setup1 = true;
  bool answer_setup2 = true;
  bool answer_mode = true;
  std::vector<uint8_t> setup_reply = kSetupReply;
  std::vector<uint8_t> mode_reply = mode_reply_13(1);  // a 13-byte reply, sixth byte 1
};
class SerialReader {
 public:
  SerialReader() = default;
  explicit SerialReader(const Config &c) { start(c); }
  ~SerialReader() { stop(); }
  SerialReader(const SerialReader &) = delete;
  SerialReader &operator=(const SerialReader &) = delete;
  bool start(const Config &c);
  void stop();  // joins the thread, closes the pty and removes the node
  // What it received: the frames so far, each as sent.
  std::vector<std::vector<uint8_t>> received();
  // Writes a record to the line: in one go with whole delivery (returning
  // once it is there); cut or paced (terminal::write_reply), from a thread of
  // its own while the library reads it, the line's waits held from now on
  // until each piece is there. A swipe waits for the one before it.
  void swipe(const std::vector<uint8_t> &record);
  const terminal::Pty &pty() const { return pty_; }

 private:
  void run();
  Config config_;
  terminal::Pty pty_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> frames_;
  int setups_ = 0;
  terminal::SimThread thread_;
  std::thread swiping_;
};

// ---- SPI reader ---------------------------------------------------------------
// config.path ("/dev/mcr") as a line in raw mode that never waits: a read
// returns the whole record of the last swipe, or 0 when no card was swiped.
// Sets "ro.mcr.type" through the host properties file.
struct SpiConfig {
  std::string path = "/dev/mcr";
  std::string property = "spi-mcr";  // "spi..." names the SPI reader
};
class SpiReader {
 public:
  SpiReader() = default;
  explicit SpiReader(const SpiConfig &c) { start(c); }
  ~SpiReader() { stop(); }
  SpiReader(const SpiReader &) = delete;
  SpiReader &operator=(const SpiReader &) = delete;
  bool start(const SpiConfig &c);
  void stop();  // closes the pty and removes the node
  // Lost when the last record has not been read yet.
  void swipe(const std::vector<uint8_t> &record);
  const terminal::Pty &pty() const { return pty_; }

 private:
  SpiConfig config_;
  terminal::Pty pty_;
};
// Writes the host properties file with "ro.mcr.type=value" and points
// TESSARON_SYSTEM_PROPERTIES at it; an empty name removes the property.
void set_mcr_type_property(const std::string &value, bool present = true);

// A thread that swipes a record on a reader every period_ms until stopped.
class Swiper {
 public:
  template <class Reader>
  Swiper(Reader *reader, std::vector<uint8_t> rec, int period_ms)
      : thread_([this, reader, rec, period_ms] {
          while (!stop_.load()) {
            reader->swipe(rec);
            ++count_;
            for (int i = 0; i < period_ms && !stop_.load(); ++i) usleep_ms(1);
          }
        }) {}
  ~Swiper() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int count() const { return count_.load(); }

 private:
  static void usleep_ms(int ms);
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};


}  // namespace mcr_sim
