// First-come-first-served gate (see gate.h).
#include "jni/gate.h"

#include <limits.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

uint32_t *futex_word(std::atomic<uint32_t> *a) { return reinterpret_cast<uint32_t *>(a); }

}  // namespace

void gate_enter(Gate *gate) {
  const uint32_t ticket = gate->next.fetch_add(1, std::memory_order_relaxed);
  if (gate->serving.load(std::memory_order_acquire) == ticket) return;
  // Announced before the last look at serving, so that a leave that moves
  // serving on either sees this sleeper or is seen here (both seq_cst).
  gate->sleepers.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    const uint32_t now = gate->serving.load(std::memory_order_seq_cst);
    if (now == ticket) break;
    // Returns at once when serving has moved since the look above; a signal
    // or a wake for another ticket only means looking again.
    (void)syscall(SYS_futex, futex_word(&gate->serving), FUTEX_WAIT_PRIVATE, now, nullptr,
                  nullptr, 0);
  }
  // The seq_cst load that saw our ticket also acquired what the last holder wrote.
  gate->sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void gate_leave(Gate *gate) {
  gate->serving.fetch_add(1, std::memory_order_seq_cst);
  // Every sleeper is woken: each one holds its own ticket, and only one of
  // them is next. The callers of one subsystem are few.
  if (gate->sleepers.load(std::memory_order_seq_cst) != 0)
    (void)syscall(SYS_futex, futex_word(&gate->serving), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                  nullptr, 0);
}

// The eventfd holds 1 while pending > 0 and 0 otherwise; raise, lower,
// open and close keep it so under c->lock.
void cancel_raise(Cancel *c) {
  pthread_mutex_lock(&c->lock);
  if (c->pending.fetch_add(1, std::memory_order_acq_rel) == 0) {
    const int fd = c->fd.load(std::memory_order_relaxed);
    if (fd >= 0) (void)eventfd_write(fd, 1);
  }
  pthread_mutex_unlock(&c->lock);
}

void cancel_lower(Cancel *c) {
  pthread_mutex_lock(&c->lock);
  if (c->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const int fd = c->fd.load(std::memory_order_relaxed);
    eventfd_t drained;
    if (fd >= 0) (void)eventfd_read(fd, &drained);
  }
  pthread_mutex_unlock(&c->lock);
}

bool cancel_open_fd(Cancel *c) {
  if (c->fd.load(std::memory_order_relaxed) >= 0) return true;
  pthread_mutex_lock(&c->lock);
  const unsigned initial = c->pending.load(std::memory_order_relaxed) > 0 ? 1 : 0;
  const int fd = eventfd(initial, EFD_NONBLOCK | EFD_CLOEXEC);
  c->fd.store(fd, std::memory_order_release);
  pthread_mutex_unlock(&c->lock);
  return fd >= 0;
}

void cancel_close_fd(Cancel *c) {
  pthread_mutex_lock(&c->lock);
  const int fd = c->fd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) close(fd);
  pthread_mutex_unlock(&c->lock);
}
