/*
 * libquillmark-tessaron: exported native interface.
 *
 * Besides the JNI entry point, the library exports a small C interface for
 * native code in the same process: raw serial lines, the fingerprint sensor
 * driver and the lock of the magnetic card reader's buffers.
 */
#ifndef TESSARON_H
#define TESSARON_H

#include <pthread.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESSARON_API __attribute__((visibility("default")))

/* ---- serial lines ------------------------------------------------------
 * uart_open: opens path in raw mode with speed (baud), data bits (5..8),
 * stop bits (1 or 2), a parity letter (N, E, O) and a flow letter (N, H for
 * RTS/CTS, S for XON/XOFF), either case. Returns the descriptor (>= 1), -1
 * when the device cannot be opened, 0 when the request cannot be met (the
 * device is then closed again and its settings are unchanged). Reads return
 * after 0.4 s of silence below 115200 baud, 0.1 s at 115200 and above.
 */
TESSARON_API int uart_open(const char *path, int speed, int data_bits, int stop_bits,
                           char parity, char flow);
/* -1 for a descriptor below 1, else the result of close(). */
TESSARON_API int uart_close(int fd);
/* One read of up to size bytes: the count, 0 after the inter-byte time of
 * silence, -1 on error (also for a negative size). */
TESSARON_API ssize_t uart_read(int fd, void *buffer, int size);
/* Writes all len bytes, continuing partial writes: len, or -1 when the
 * descriptor is below 1, len is negative or a write fails. */
TESSARON_API int uart_write(int fd, const void *data, int len);

/* ---- magnetic card reader ----------------------------------------------
 * Guards the card reader's swipe record and track results. The library
 * holds it while a query reads the line and stores the tracks, while a track
 * is copied out and while DeInit frees the buffers. Native code outside the
 * library may take it to keep those calls waiting; it is a plain,
 * non-recursive mutex, never destroyed.
 */
extern TESSARON_API pthread_mutex_t mcr_lock;

#ifdef __cplusplus
}
#endif

#endif /* TESSARON_H */
