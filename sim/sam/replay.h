// A recorded conversation of the card reader, read from a log that holds the
// library's trace of its frames: a header line "cmd[N]" or "ack[N]", then the
// N bytes as hex lines ("1D 03 01 00 00 1F ", up to 341 bytes a line). The
// log may be as logcat prints it ("threadtime", "brief", "time", "tag"
// formats) or as the host's liblog writes to standard error
// ("tessaron_jni I 01-04 05:47:01 20219 20220 cmd[6]"), with lines of any
// other kind, and any other tag, between.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sam_sim {

struct Recorded {
  std::vector<uint8_t> cmd;
  bool answered = false;  // an ack followed
  std::vector<uint8_t> ack;
};

// The frames of a log, in order. False with *why (a header whose bytes do not
// all follow it, an ack with no command before it, no frame at all).
bool parse_trace(const std::string &log, std::vector<Recorded> *frames, std::string *why);

// What the reader itself heard: the search's model queries to the ports
// before the reader's (unanswered, or answered with another model) left
// out, since the simulated terminal may have its reader on another port.
std::vector<Recorded> reader_conversation(const std::vector<Recorded> &frames);

// Where a replay stands: "frames K of N", or "differs at frame K: want HEX got HEX"
// (want "none" past the last recorded frame).
struct ReplayState {
  std::vector<Recorded> frames;
  size_t next = 0;     // frames matched so far
  bool differs = false;
  std::vector<uint8_t> got;  // the frame that differed
};
// The frame the library wrote: true with *reply when the recorded reader
// answered it; false when not (not answered there, or it differs: from then
// on nothing is answered).
bool replay_take(ReplayState *replay, const std::vector<uint8_t> &frame, std::vector<uint8_t> *reply);
std::string replay_report(const ReplayState &replay);

}  // namespace sam_sim
