// A card whose answers come from outside the simulator: a program it starts
// (the card's APDUs on the program's standard input, its answers on its
// standard output) or a peer serving a Unix stream socket. One line each way
// per command: the command APDU in hex; the response APDU in hex (2 bytes or
// more) or "mute". The program's standard error is the simulator's.
//
// Whatever the far end does, asking it is bounded: an answer that is not a
// response nor "mute" (garbage), one that has not come after kAnswerMs
// (late), or an end of the conversation (the program ended, the peer hung up)
// makes the card mute; the simulator's reader then answers with kStatusMute.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sam_sim {

// Below the library's 3000 ms wait for a card operation's reply, so that a
// late card is reported as mute by the reader before the library gives up.
constexpr int kAnswerMs = 2000;

enum class Answer {
  kResponse,  // *response holds the response APDU
  kMute,      // the far end answered "mute"
  kGarbage,   // the line was neither (the card turns mute for good)
  kLate,      // no line within kAnswerMs (the card turns mute for good)
  kEnded,     // the program ended or the peer hung up (the card is taken out)
};

struct CardProgram {
  int fd = -1;    // our end of the conversation (a socket both ways)
  pid_t pid = 0;  // the program, 0 for a socket peer
  std::string name;  // for the reports: the program or the socket path
  std::string in;    // what came that is not a whole line yet
};

// Starts argv[0] (looked up on PATH) in directory cwd with this process's
// environment, its standard input and output our socket. False with *why.
bool card_program_start(const std::vector<std::string> &argv, const std::string &cwd,
                        CardProgram *card, std::string *why);
// Connects to the stream socket at path. False with *why.
bool card_program_connect(const std::string &path, CardProgram *card, std::string *why);
// One command: writes the APDU's line, waits up to kAnswerMs for the answer's.
// Garbage, late and ended answers are told on standard error.
Answer card_program_ask(CardProgram *card, const std::vector<uint8_t> &apdu,
                        std::vector<uint8_t> *response);
// Whether the far end has ended (checked without waiting).
bool card_program_ended(const CardProgram &card);
// Closes our end (the program reads the end of its input); a program that has
// not ended within kAnswerMs of that is killed. Reaps it. Nothing when closed.
void card_program_stop(CardProgram *card);
// A program or peer that must not answer again: killed at once, reaped.
void card_program_kill(CardProgram *card);

// Hex text as the conversation and the reports write it: upper case, no
// spaces; a digit's value (either case), -1 for no hex digit.
std::string to_hex(const std::vector<uint8_t> &bytes);
int hex_value(char c);

// A line of the conversation, as the far end writes it: "mute", or a
// response in hex (either case, 2 bytes or more). kResponse, kMute or kGarbage.
Answer parse_answer(const std::string &line, std::vector<uint8_t> *response);

}  // namespace sam_sim
