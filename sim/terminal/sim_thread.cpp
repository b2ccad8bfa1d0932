/*
 * Runs a simulator's body on a thread that one byte in a pipe can wake. That byte is never read,
 * so once stop has written it each later poll returns false too.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "terminal.h"

namespace terminal {

void SimThread::start(std::function<void()> body) {
  stop();
  if (pipe2(pipe_, O_CLOEXEC) != 0) {
    perror("simulator: stop pipe");  // a thread nobody can stop would hang the test
    abort();
  }
  stop_ = false;
  thread_ = std::thread(std::move(body));
}

void SimThread::stop() {
  if (thread_.joinable()) {
    stop_ = true;
    const char c = 'x';
    (void)!write(pipe_[1], &c, 1);
    // Joined before the pipe closes, so the thread never polls a closed or reused descriptor; the
    // body itself must not call stop.
    thread_.join();
  }
  for (int &fd : pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool SimThread::poll(struct pollfd *fds, size_t n, int timeout_ms) {
  std::vector<struct pollfd> all(fds, fds + n);
  all.push_back({pipe_[0], POLLIN, 0});
  for (;;) {
    if (stop_.load()) return false;
    const int r = ::poll(all.data(), all.size(), timeout_ms);
    // A retry starts the full time-out again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || all.back().revents != 0) return false;
    for (size_t i = 0; i < n; ++i) fds[i].revents = all[i].revents;
    return true;
  }
}

bool SimThread::wait_input(int fd) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (!poll(&p, 1)) return false;
    if (p.revents & POLLIN) return true;
    usleep(1000);  // a hang-up while nobody holds the line open
  }
}

}  // namespace terminal
