// The terminal's two servers, Unix sockets in the sandbox: the control
// channel that `tessaron-terminal ctl` and the Java class talk to, and the
// one of the preloaded library (serve.h). Each has a thread that accepts and
// a thread per connection.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "serve.h"
#include "terminal.h"
#include "hooks.h"

// This program serves lines without the interposers: the waits on them are
// made in the app's process, whose preloaded library asks here (line_hold).
bool hooks::interposed() { return true; }

namespace terminal_host {
namespace {

using namespace terminal_serve;

// The listener stays -1 until listen_on succeeds, and stop_servers puts it back to -1. The thread
// runs accept_loop, while serve runs on a separate thread for each connection and ends that
// connection by returning.
struct Server {
  int listener = -1;
  void (*serve)(int fd);
  std::thread thread;
};

Server g_servers[2];
// A pipe: both accept loops poll the read end, and stop_servers writes to the other. The byte is
// never read, so the one write wakes both loops.
int g_stop[2] = {-1, -1};
// Guards g_open and g_workers; g_cv signals each drop of g_workers.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<int> g_open;  // connections, shut down at stop
int g_workers = 0;        // threads serving one (detached)

int listen_on(const char *path, int type, std::string *why) {
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(path);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
      listen(fd, 64) != 0) {
    *why = std::string("socket ") + path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  // Connecting needs write permission on the socket file, and the umask may have removed it at
  // bind.
  chmod(path, 0666);
  return fd;
}

// A stream socket may take only part of the text: if 4096 of 10000 bytes go out, the next round
// sends the other 5904. MSG_NOSIGNAL turns a vanished peer into a false return instead of a
// SIGPIPE that would end the process.
bool send_all(int fd, const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The working directory of the process at the other end, for relative names.
std::string peer_cwd(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "/";
  char link[64], dir[4096];
  snprintf(link, sizeof link, "/proc/%d/cwd", static_cast<int>(cred.pid));
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = readlink(link, dir, sizeof dir - 1);
  return n > 0 ? std::string(dir, static_cast<size_t>(n)) : std::string("/");
}

// One command per line, its words split at kWordSeparator. The answer starts with a status and a
// line count, so the client knows where it ends: success with the lines x and y is sent as "0 2",
// "x", "y". Bytes after the newline stay in pending for the next round, so commands may arrive
// together or in pieces.
void control(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const size_t end = pending.find('\n');
    if (end == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Bounds a line that never ends: once over 1 MiB is pending without a newline, the
      // connection is dropped.
      if (n <= 0 || pending.size() > (1u << 20)) return;
      pending.append(buf, static_cast<size_t>(n));
      continue;
    }
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    std::vector<std::string> words;
    size_t at = 0;
    for (;;) {
      const size_t sep = line.find(kWordSeparator, at);
      words.push_back(line.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
      if (sep == std::string::npos) break;
      at = sep + 1;
    }
    // Splitting an empty line yields one empty word; command gets an empty list instead.
    if (line.empty()) words.clear();
    std::vector<std::string> answer;
    const bool ok = command(words, peer_cwd(fd), &answer);
    std::string text = (ok ? "0 " : "1 ") + std::to_string(answer.size()) + "\n";
    for (const std::string &l : answer) text += l + "\n";
    if (!send_all(fd, text)) return;
  }
}

// The preloaded library's requests (serve.h).
void preloaded(int fd) {
  Request q;
  for (;;) {
    // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole Request. Any other
    // size, including 0 at the end of the connection, ends the loop.
    const ssize_t n = recv(fd, &q, sizeof q, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof q)) return;
    Reply r;
    memset(&r, 0, sizeof r);
    const std::vector<ServedLine> lines = served_lines();
    // The count comes from the other process; a count of 20 is cut to 16 to stay inside q.lines.
    // For kSysfsWrite it means bytes and has its own bound below.
    const uint32_t count = q.count < kMaxLines ? q.count : kMaxLines;
    switch (q.kind) {
      case kHold:
      case kDone:
        // the served lines of sim/terminal hold (and count the waits) by a
        // descriptor of the line's device side in this process
        for (uint32_t i = 0; i < count; ++i)
          for (const ServedLine &l : lines)
            if (l.device == q.lines[i]) (q.kind == kHold ? terminal::line_hold : terminal::line_done)(l.fd);
        // This continues the outer loop and so skips the send. For kHold the reply goes out only
        // after every line_hold has returned, which is what keeps the caller waiting.
        if (q.kind == kDone) continue;
        break;
      case kSpi: {
        int error = 0;
        r.result = sensor_message(q.spi_tx, q.spi_len, q.spi_delay_usecs, r.spi_rx, &error);
        r.error = error;
        break;
      }
      case kSensorRead:
        sensor_read();
        break;
      case kSysfsWrite: {
        ssize_t result = 0;
        int error = 0;
        // Ensures a terminator even if the sender filled the whole array.
        q.path[sizeof q.path - 1] = '\0';
        const size_t bytes = q.count < kMaxWrite ? q.count : kMaxWrite;
        if (sysfs_write(q.path, q.data, bytes, &result, &error)) {
          r.result = result;
          r.error = error;
        } else {
          r.result = kNotMine;
        }
        break;
      }
      default:
        return;
    }
    ssize_t w;
    do {
      w = send(fd, &r, sizeof r, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(sizeof r)) return;
  }
}

void accept_loop(Server *s) {
  for (;;) {
    struct pollfd p[2] = {{s->listener, POLLIN, 0}, {g_stop[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accepting, so no connection is taken once the byte is written.
    if (p[1].revents != 0) return;
    const int fd = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the thread is started, so the connection is listed and counted before its worker
    // can remove it.
    std::lock_guard<std::mutex> lock(g_mu);
    g_open.push_back(fd);
    ++g_workers;
    std::thread([s, fd] {
      s->serve(fd);
      std::lock_guard<std::mutex> lock(g_mu);
      for (size_t i = 0; i < g_open.size(); ++i)
        if (g_open[i] == fd) g_open.erase(g_open.begin() + static_cast<long>(i));
      // Closed under the lock and after leaving g_open, so stop_servers cannot shut down a reused
      // descriptor number.
      close(fd);
      --g_workers;
      g_cv.notify_all();
    }).detach();
  }
}

}  // namespace

// The devices file is written before the sockets exist, and the threads start only when both
// listeners are open. After a failure, stop_servers closes whatever was already opened.
bool start_servers(std::string *why) {
  // what the preloaded library needs to know of the devices
  Devices d;
  memset(&d, 0, sizeof d);
  for (const ServedLine &l : served_lines())
    if (d.lines < kMaxLines) d.line_devices[d.lines++] = l.device;
  struct stat st;
  if (!sensor_node(&d.sensor_device, &d.sensor_inode) || stat("/sys/class", &st) != 0) {
    *why = "the fingerprint node or /sys/class is not there";
    return false;
  }
  d.sysfs_device = st.st_dev;
  if (!terminal::place_file(kDevices, std::string(reinterpret_cast<const char *>(&d), sizeof d), why))
    return false;
  if (pipe2(g_stop, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  g_servers[0].listener = listen_on(kControlSocket, SOCK_STREAM, why);
  g_servers[0].serve = control;
  g_servers[1].listener = listen_on(kSocket, SOCK_SEQPACKET, why);
  g_servers[1].serve = preloaded;
  if (g_servers[0].listener < 0 || g_servers[1].listener < 0) return false;
  for (Server &s : g_servers) s.thread = std::thread(accept_loop, &s);
  return true;
}

// The accept threads are joined first, so no new worker can appear while the existing ones are
// waited for.
void stop_servers() {
  if (g_stop[1] >= 0) (void)!write(g_stop[1], "x", 1);
  for (Server &s : g_servers) {
    if (s.thread.joinable()) s.thread.join();
    if (s.listener >= 0) close(s.listener);
    s.listener = -1;
  }
  {
    // what a process left behind still connected ends here
    std::unique_lock<std::mutex> lock(g_mu);
    // Shutdown makes a blocked recv return, and the worker then closes the descriptor itself. The
    // wait releases g_mu, which the workers need to sign off; one in the middle of a request
    // finishes it first.
    for (int fd : g_open) shutdown(fd, SHUT_RDWR);
    g_cv.wait(lock, [] { return g_workers == 0; });
  }
  for (int &fd : g_stop) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace terminal_host
