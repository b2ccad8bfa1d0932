// Waits on a serial line that neither a signal nor a peer that stops taking
// bytes can stretch without bound. Internal to the library: the subsystems
// that own their lines (printer, card readers) use these; the exported
// uart_* functions keep their own behaviour.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// Milliseconds on the monotonic clock: deadlines do not move with the wall clock.
int64_t uart_now_ms();

// Waits until fd has input or the deadline passes: >0 input (or a hang-up
// the next read reports), 0 the deadline passed, <0 the wait failed. An
// interrupted wait goes on with the time that remains.
int uart_wait_readable(int fd, int64_t deadline_ms);

// One read of up to size bytes, as uart_read makes it, on a line whose reads
// end after silence_ms without a byte (its VTIME). A signal does not end it:
// an interrupted read waits for the rest of silence_ms, counted from the
// call, and then reads what came, so it still returns within about
// silence_ms of silence. The count, 0 after the silence, -1 on error.
ssize_t uart_read_steady(int fd, void *buffer, int size, int silence_ms);

// uart_write's result for a line that took no byte for the stall time.
constexpr int UART_STALLED = -2;

// Writes all len bytes like uart_write (partial and interrupted writes are
// continued), but gives up when the line takes no byte for stall_ms (a peer
// that holds it with XOFF or RTS, a driver that stopped sending); what was
// queued and not sent is then discarded, so that closing the line does not
// wait for it either. len, -1 for a descriptor below 1, a negative len or a
// failed write, UART_STALLED when the line stalled. *sent (when given)
// receives the bytes that went out.
int uart_write_bounded(int fd, const void *data, int len, int stall_ms, int *sent = nullptr);
