#include "replay.h"

#include <stdlib.h>
#include <string.h>

#include "card_program.h"
#include "sam/protocol.h"

namespace sam_sim {
namespace {

// The tag the library logs under, and its trace's labels.
constexpr char kTag[] = "tessaron_jni";
constexpr size_t kTagLength = sizeof kTag - 1;

// The library's message in one log line; false for a line of another tag
// or of no format known here.
bool library_message(const std::string &line, std::string *message) {
  size_t at = 0;
  for (;;) {
    at = line.find(kTag, at);
    if (at == std::string::npos) return false;
    // the tag itself, not a word that holds it
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '/') break;
    at += kTagLength;
  }
  size_t from = at + kTagLength;
  if (from >= line.size()) return false;
  const char c = line[from];
  if (c == ':') {
    // threadtime "... 1240 I tessaron_jni: text", tag "I/tessaron_jni: text"
    from += line.compare(from, 2, ": ") == 0 ? 2 : 1;
  } else if (c == '(') {
    // brief and time: "I/tessaron_jni( 1234): text"
    const size_t close = line.find("):", from);
    if (close == std::string::npos) return false;
    from = close + 2;
    if (from < line.size() && line[from] == ' ') ++from;
  } else if (c == ' ' && at == 0) {
    // the host's liblog: "tessaron_jni I 01-04 05:47:01  1891  1892 text" (the
    // numbers padded to 5 places)
    for (int field = 0; field < 5; ++field) {
      while (from < line.size() && line[from] == ' ') ++from;
      const size_t space = line.find(' ', from);
      if (from >= line.size() || space == std::string::npos) return false;
      from = space;
    }
    ++from;
  } else {
    return false;
  }
  *message = line.substr(from);
  while (!message->empty() && (message->back() == ' ' || message->back() == '\t'))
    message->pop_back();
  return true;
}

// "cmd[N]", "ack[N]" and the "model:[N]" the search writes for a model it
// cannot read as text: the label and N.
bool header(const std::string &message, std::string *label, size_t *count) {
  const size_t open = message.find('[');
  if (open == std::string::npos || message.back() != ']' || open + 2 > message.size() - 1) return false;
  *label = message.substr(0, open);
  if (*label != "cmd" && *label != "ack" && *label != "model:") return false;
  size_t n = 0;
  for (size_t i = open + 1; i + 1 < message.size(); ++i) {
    if (message[i] < '0' || message[i] > '9' || n > 100000) return false;
    n = n * 10 + static_cast<size_t>(message[i] - '0');
  }
  *count = n;
  return true;
}

// "1D 03 01 00 00 1F": pairs of hex digits with single spaces.
bool hex_line(const std::string &message, std::vector<uint8_t> *out) {
  if (message.empty()) return false;
  std::vector<uint8_t> line;
  std::vector<uint8_t> *bytes = &line;
  for (size_t i = 0; i < message.size(); i += 3) {
    if (i + 2 > message.size()) return false;
    const int hi = hex_value(message[i]), lo = hex_value(message[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < message.size() && message[i + 2] != ' ')) return false;
    bytes->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  out->insert(out->end(), line.begin(), line.end());
  return true;
}

bool model_query(const Recorded &r) {
  return r.cmd.size() >= 2 && (r.cmd[1] == kCmdModelA || r.cmd[1] == kCmdModelB);
}

// The answer names the reader: the library keeps a port whose model begins so.
bool names_reader(const Recorded &r) {
  static const char kFamily[] = "FH19CR";
  const size_t n = sizeof kFamily - 1;
  return r.answered && r.ack.size() >= 5 + n && memcmp(r.ack.data() + 5, kFamily, n) == 0;
}

}  // namespace

bool parse_trace(const std::string &log, std::vector<Recorded> *frames, std::string *why) {
  frames->clear();
  std::string label;
  size_t count = 0, header_line = 0, number = 0;
  bool pending = false;
  std::vector<uint8_t> bytes;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string message;
    if (!library_message(line, &message)) continue;
    std::string l;
    size_t n = 0;
    if (header(message, &l, &n)) {
      if (pending) {
        *why = "line " + std::to_string(header_line) + ": " + label + "[" + std::to_string(count) +
               "] is followed by " + std::to_string(bytes.size()) + " bytes only";
        return false;
      }
      label = l;
      count = n;
      header_line = number;
      bytes.clear();
      pending = true;
    } else if (pending && hex_line(message, &bytes)) {
      // other lines of the library (another subsystem's) may come between
    } else {
      continue;
    }
    if (!pending || bytes.size() < count) continue;
    if (bytes.size() > count) {
      *why = "line " + std::to_string(header_line) + ": " + label + "[" + std::to_string(count) +
             "] is followed by " + std::to_string(bytes.size()) + " bytes";
      return false;
    }
    pending = false;
    if (label == "cmd") {
      Recorded r;
      r.cmd = bytes;
      frames->push_back(r);
    } else if (label == "ack") {
      if (frames->empty() || frames->back().answered) {
        *why = "line " + std::to_string(header_line) + ": an ack with no command before it";
        return false;
      }
      frames->back().answered = true;
      frames->back().ack = bytes;
    }
  }
  if (pending) {
    *why = "line " + std::to_string(header_line) + ": " + label + "[" + std::to_string(count) +
           "] is followed by " + std::to_string(bytes.size()) + " bytes only";
    return false;
  }
  if (frames->empty()) {
    *why = "no card reader frames (cmd[N] and ack[N] of the library's trace)";
    return false;
  }
  return true;
}

std::vector<Recorded> reader_conversation(const std::vector<Recorded> &frames) {
  std::vector<Recorded> out;
  size_t i = 0;
  while (i < frames.size()) {
    if (!model_query(frames[i])) {
      out.push_back(frames[i++]);
      continue;
    }
    // one search: its model queries, port after port
    size_t end = i;
    while (end < frames.size() && model_query(frames[end])) ++end;
    size_t reader = i;
    while (reader < end && !names_reader(frames[reader])) ++reader;
    size_t from = i;
    if (reader < end) {
      from = reader;
      // query B is asked only after query A went unanswered on the same port
      if (frames[reader].cmd[1] == kCmdModelB && reader > i && frames[reader - 1].cmd[1] == kCmdModelA)
        from = reader - 1;
    }
    out.insert(out.end(), frames.begin() + static_cast<long>(from), frames.begin() + static_cast<long>(end));
    i = end;
  }
  return out;
}

bool replay_take(ReplayState *replay, const std::vector<uint8_t> &frame, std::vector<uint8_t> *reply) {
  if (replay->differs) return false;
  if (replay->next >= replay->frames.size() || replay->frames[replay->next].cmd != frame) {
    replay->differs = true;
    replay->got = frame;
    return false;
  }
  const Recorded &r = replay->frames[replay->next++];
  if (!r.answered) return false;
  *reply = r.ack;
  return true;
}

std::string replay_report(const ReplayState &replay) {
  if (!replay.differs)
    return "frames " + std::to_string(replay.next) + " of " + std::to_string(replay.frames.size());
  const std::string want =
      replay.next < replay.frames.size() ? to_hex(replay.frames[replay.next].cmd) : std::string("none");
  return "differs at frame " + std::to_string(replay.next + 1) + ": want " + want + " got " + to_hex(replay.got);
}

}  // namespace sam_sim
