/*
 * Talks to a card that lives in another process, one text line each way over a stream socket.
 * Start or connect fills a CardProgram; each ask then sends a command in hex and gathers bytes in
 * the card's buffer until a newline, with one deadline over both halves. Asking reports a failure
 * and returns it but leaves the descriptor and the process as they are, so the caller still has to
 * stop or kill the card. Both of those leave fd at -1 and pid at 0, which makes a repeated call do
 * nothing and a later ask return kEnded.
 */
#include "card_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "terminal.h"

extern char **environ;

namespace sam_sim {
namespace {

// A response APDU's line: the reply frame's length field is 16 bits.
constexpr size_t kMaxLine = 2 * 65535 + 2;

void report(const CardProgram &card, const std::string &what, const char *then = "the card is mute") {
  fprintf(stderr, "tessaron-terminal: card %s %s; %s\n", card.name.c_str(), what.c_str(), then);
}

// Sends it all before the deadline (MSG_NOSIGNAL: a far end that is gone is an
// error, not a SIGPIPE for the whole terminal).
bool send_line(int fd, const std::string &line, double deadline) {
  size_t at = 0;
  while (at < line.size()) {
    // MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline; a partial send
    // moves `at` on and the loop sends the rest.
    const ssize_t n = send(fd, line.data() + at, line.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const double left = deadline - terminal::now_ms();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    // The cast drops the fraction, so 1 is added: with 0.4 ms left, poll would otherwise get 0 and
    // the loop would spin. The result isn't needed, as the next send tells what happened.
    poll(&p, 1, static_cast<int>(left) + 1);
  }
  return true;
}

// Collects the program's exit so that no zombie stays, looking every 2 ms for up to wait_ms and
// then killing it. With wait_ms 0, a program still running at the first look is killed at once.
void reap(CardProgram *card, int wait_ms) {
  // A socket peer has pid 0, which waitpid would take as any child in our process group.
  if (card->pid <= 0) return;
  const double end = terminal::now_ms() + wait_ms;
  for (;;) {
    const pid_t r = waitpid(card->pid, nullptr, WNOHANG);
    // An error other than EINTR means there is no such child left to wait for.
    if (r == card->pid || (r < 0 && errno != EINTR)) break;
    if (r == 0 && terminal::now_ms() >= end) {
      kill(card->pid, SIGKILL);
      while (waitpid(card->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(2000);
  }
  card->pid = 0;
}

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(const std::vector<uint8_t> &bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// On kMute *response keeps what it held; on kGarbage it may hold the bytes before the bad digit.
// "6a82\r" loses its \r and gives 6A 82; "6A8x" is garbage and leaves 6A.
Answer parse_answer(const std::string &line, std::vector<uint8_t> *response) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  if (text == "mute") return Answer::kMute;
  response->clear();
  if (text.size() < 4 || text.size() % 2 != 0) return Answer::kGarbage;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return Answer::kGarbage;
    response->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return Answer::kResponse;
}

// Overwrites the card's fd and pid without closing them, so the card passed in should be new or
// stopped.
bool card_program_start(const std::vector<std::string> &argv, const std::string &cwd,
                        CardProgram *card, std::string *why) {
  int sv[2];
  if (argv.empty()) {
    *why = "no program";
    return false;
  }
  // Close-on-exec matters for sv[0]: a program holding a copy of our end would never read the end
  // of its input.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *why = std::string("socketpair: ") + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on 0 and 1; every other descriptor of ours has it
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number and doesn't set errno, hence strerror(e) below.
  const int e = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the program's end must go, or recv would never see the end of the stream when the
  // program exits.
  close(sv[1]);
  if (e != 0) {
    close(sv[0]);
    *why = argv[0] + ": " + strerror(e);
    return false;
  }
  card->fd = sv[0];
  card->pid = pid;
  card->name = argv[0];
  card->in.clear();
  return true;
}

bool card_program_connect(const std::string &path, CardProgram *card, std::string *why) {
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // A path that fills sun_path is refused as well, so the memset above always leaves a terminating
  // zero.
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    *why = "no socket path " + path;
    return false;
  }
  memcpy(a.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
    *why = "cannot connect to " + path + ": " + strerror(errno);
    // Closed after *why is built, since close may change errno.
    if (fd >= 0) close(fd);
    return false;
  }
  card->fd = fd;
  // With pid 0, stop and kill close the socket but signal and wait for nobody.
  card->pid = 0;
  card->name = path;
  card->in.clear();
  return true;
}

Answer card_program_ask(CardProgram *card, const std::vector<uint8_t> &apdu,
                        std::vector<uint8_t> *response) {
  if (card->fd < 0) return Answer::kEnded;
  const double deadline = terminal::now_ms() + kAnswerMs;
  const std::string line = to_hex(apdu) + "\n";
  // what came unasked before this command is not its answer
  card->in.clear();
  if (!send_line(card->fd, line, deadline)) {
    // send_line returns false both for a timeout and for a broken socket; the clock tells them
    // apart.
    if (terminal::now_ms() >= deadline) {
      report(*card, "took no command for " + std::to_string(kAnswerMs) + " ms");
      return Answer::kLate;
    }
    report(*card, "has ended", "the card is out");
    return Answer::kEnded;
  }
  for (;;) {
    const size_t nl = card->in.find('\n');
    if (nl != std::string::npos) {
      const std::string answer = card->in.substr(0, nl);
      card->in.erase(0, nl + 1);
      const Answer a = parse_answer(answer, response);
      if (a == Answer::kGarbage)
        report(*card, "answered \"" + answer.substr(0, 64) + (answer.size() > 64 ? "..." : "") +
                          "\", neither a response APDU in hex (2 bytes or more) nor mute");
      return a;
    }
    // Reached with no newline in the buffer, so this bounds what a far end that never ends its
    // line can make us hold.
    if (card->in.size() > kMaxLine) {
      report(*card, "answered a line longer than any response APDU");
      return Answer::kGarbage;
    }
    const double left = deadline - terminal::now_ms();
    if (left <= 0) {
      report(*card, "did not answer within " + std::to_string(kAnswerMs) + " ms");
      return Answer::kLate;
    }
    struct pollfd p = {card->fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left) + 1);
    if (r < 0 && errno != EINTR) {
      report(*card, std::string("cannot be read: ") + strerror(errno), "the card is out");
      return Answer::kEnded;
    }
    // A timeout or a signal goes back to the top, where the deadline decides.
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(card->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      card->in.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      report(*card, "has ended", "the card is out");
      return Answer::kEnded;
    }
  }
}

// Unread bytes count as not ended, even if the far end has hung up behind them; so does a poll
// that fails.
bool card_program_ended(const CardProgram &card) {
  if (card.fd < 0) return true;
  struct pollfd p = {card.fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return true;
  int waiting = 0;
  // an end of the stream is readable with nothing to read
  return (p.revents & (POLLIN | POLLHUP)) != 0 && ioctl(card.fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

void card_program_stop(CardProgram *card) {
  if (card->fd >= 0) {
    // shutdown acts on the socket itself, so the program reads the end of its input even if
    // another descriptor still refers to it.
    shutdown(card->fd, SHUT_WR);
    close(card->fd);
  }
  card->fd = -1;
  reap(card, kAnswerMs);
}

void card_program_kill(CardProgram *card) {
  // The pid check matters: kill with 0 would signal our whole process group.
  if (card->pid > 0) kill(card->pid, SIGKILL);
  if (card->fd >= 0) close(card->fd);
  card->fd = -1;
  reap(card, 0);
}

}  // namespace sam_sim
