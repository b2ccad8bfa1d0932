// Waits on a serial line that neither a signal, a peer that stops taking or
// keeps trickling bytes, nor a line reconfigured by another opener can
// stretch without bound, and that a subsystem's deinit can end (Cancel).
// Internal to the library: the subsystems that own their lines (printer,
// card readers) use these; the exported uart_* functions keep their own
// behaviour.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "jni/gate.h"  // Cancel

// Milliseconds on the monotonic clock: deadlines do not move with the wall clock.
int64_t uart_now_ms();

// Time on the wire of bytes at baud (8N1, ten bits a byte), rounded up.
constexpr int uart_wire_ms(int bytes, int baud) {
  return static_cast<int>((static_cast<int64_t>(bytes) * 10 * 1000 + baud - 1) / baud);
}

// The result of a wait, read or write that a deinit ended.
constexpr int UART_CANCELLED = -3;

// Makes the library's own line non-blocking: its reads and writes are then
// bounded by the waits here alone, whatever VMIN, VTIME or ICANON another
// opener sets on the line. false when the flags cannot be changed.
bool uart_own_line(int fd);

// Waits until fd has input or the deadline passes: >0 input (or a hang-up
// the next read reports), 0 the deadline passed, <0 the wait failed,
// UART_CANCELLED. An interrupted wait goes on with the time that remains.
int uart_wait_readable(int fd, int64_t deadline_ms, const Cancel *cancel = nullptr);

// One read of up to size bytes on a line that uart_own_line made
// non-blocking: waits up to silence_ms for the first byte, then returns what
// is there. A signal does not end or stretch the wait. The count, 0 after
// the silence, -1 on error, UART_CANCELLED.
ssize_t uart_read_steady(int fd, void *buffer, int size, int silence_ms,
                         const Cancel *cancel = nullptr);

// uart_write's result for a line that took no byte for the stall time.
constexpr int UART_STALLED = -2;

// Writes all len bytes like uart_write (partial and interrupted writes are
// continued), but gives up when the line makes no progress for stall_ms (a
// peer that holds it with XOFF or RTS, a driver that stopped sending) or
// when the whole write has taken cap_ms. Progress is bytes leaving the
// kernel's output queue (TIOCOUTQ), where the line reports one: a real UART
// takes bytes into its transmit queue while XOFF holds them there. The call
// returns once the queue has drained. What was queued and not sent is
// discarded on failure, so that closing the line does not wait for it
// either (not after a failed write, as before). A cancel already pending
// when the call begins ends it before anything is written. len, -1 for a
// descriptor below 1, a negative len or a failed write, UART_STALLED,
// UART_CANCELLED. *sent (when given) receives the bytes that were taken.
int uart_write_bounded(int fd, const void *data, int len, int stall_ms, int cap_ms,
                       const Cancel *cancel = nullptr, int *sent = nullptr);

// Discards output that the line reports still queued (after a stalled or
// unanswered write on a real UART), so that its close does not wait for the
// driver to drain it.
void uart_discard_queued(int fd);
