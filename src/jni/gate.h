// A first-come-first-served gate: the lock that each stateful subsystem
// serialises its natives with. A default mutex hands the lock to whichever
// thread asks first after an unlock, usually the one that just unlocked, so
// a thread that calls back to back can keep every other caller waiting for
// good. The gate serves callers in the order they arrived instead: a call
// waits for the call in progress and those that came before it, never more.
//
// A ticket lock: one atomic add and one load to enter, one add and one load
// to leave when no one waits (what an uncontended mutex costs). Waiters
// sleep in the kernel (futex), never spin.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

struct Gate {
  std::atomic<uint32_t> next{0};     // the ticket the next caller draws
  std::atomic<uint32_t> serving{0};  // the ticket whose holder may go on
  std::atomic<uint32_t> sleepers{0};  // callers asleep on serving
};

void gate_enter(Gate *gate);
void gate_leave(Gate *gate);

struct GateGuard {
  explicit GateGuard(Gate *gate) : gate_(gate) { gate_enter(gate_); }
  ~GateGuard() { gate_leave(gate_); }
  GateGuard(const GateGuard &) = delete;
  GateGuard &operator=(const GateGuard &) = delete;

 private:
  Gate *gate_;
};

// ---- a deinit that ends the waits it would otherwise wait for -------------
// A subsystem's deinit raises its Cancel before it queues at the gate: every
// wait of the subsystem's calls in progress (and of those queued before it)
// ends at once with the call's failure result, so the deinit is served after
// them without waiting out their time-outs; it then closes and frees under
// the gate and lowers the Cancel before it leaves the gate, so that the calls
// after it run as usual. Waits look at `pending`; a wait that sleeps in the
// kernel also watches `fd`, an eventfd that is readable while a deinit is
// pending.
//
// The eventfd belongs to the subsystem's open device: made and closed by the
// gate holder (cancel_open_fd, cancel_close_fd), read by the gate holder's
// waits, written by raise and lower under `lock`, so never after its close.
struct Cancel {
  std::atomic<int> pending{0};
  std::atomic<int> fd{-1};
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

void cancel_raise(Cancel *c);
void cancel_lower(Cancel *c);
inline bool cancel_pending(const Cancel *c) {
  return c != nullptr && c->pending.load(std::memory_order_acquire) > 0;
}
// The eventfd to watch, or -1 (none made, or no Cancel).
inline int cancel_fd(const Cancel *c) {
  return c != nullptr ? c->fd.load(std::memory_order_acquire) : -1;
}
// Gate holder only. false when no eventfd could be made: waits then end on
// their own time-outs, as they did before a deinit could end them.
bool cancel_open_fd(Cancel *c);
void cancel_close_fd(Cancel *c);
