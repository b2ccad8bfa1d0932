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
 * when the device cannot be opened, 0 when the request cannot be met or the
 * line's settings cannot be read or written (the device is then closed
 * again; a refused request leaves its settings unchanged). A signal that
 * interrupts the settings' write is ridden out for up to 8 attempts; a line
 * whose every attempt is interrupted (the controlling terminal opened from a
 * background process group with a SIGTTOU handler) gives 0. Reads return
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

/* ---- fingerprint sensor -------------------------------------------------
 * Model 0: 152 x 200 sensor on spidev; model 1: 192 x 192 sensor that
 * delivers a whole image on a plain read of its node.
 *
 * fp_init: opens path (read-write, non-blocking) and selects the model;
 * model 0 is identified over SPI. Returns the descriptor or -1 (null path,
 * a model other than 0 and 1, a failed open or a failed identification; the
 * model stays selected after a failed identification).
 */
TESSARON_API int fp_init(const char *path, int model);
/* Closes the descriptor: the result of close(). The model stays selected. */
TESSARON_API int fp_deinit(int fd);
/* Captures one image into buffer as an 8-bit gray BMP of 1078 + width x
 * height bytes (the buffer must hold that many). Returns the quality
 * verdict: 0 good, 1 threshold below 20 (faint or empty), 2 too many dark
 * pixels; 9 when the capture fails (buffer contents then undefined) or no
 * model is selected. Blocks: model 0 waits for the sensor without a
 * time-out, model 1 tries five reads 20 ms apart. */
TESSARON_API int fp_read(int fd, unsigned char *buffer);
/* fp_init, fp_deinit and fp_read run one at a time, also with the Java
 * fingerprint natives, in the order they were called (one internal gate):
 * fp_init and fp_read wait for a capture in progress. fp_deinit(fd) first
 * ends a capture on fd that waits for the sensor (it returns 9), then
 * closes; a capture on another descriptor goes on, and fp_deinit waits for
 * it. nativeFingerPrintDeinit ends only a capture on the descriptor the Java
 * side holds. */
/* Width and height of the selected model; 0 before any model is selected.
 * They take no lock and do not wait for a capture. */
TESSARON_API int fp_get_width(void);
TESSARON_API int fp_get_height(void);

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
