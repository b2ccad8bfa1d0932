// Card reader setup: finding the reader among its device nodes, the serial
// reader's setup frames, and the reader's process-wide state.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include "jni/natives.h"
#include "mcr/mcr.h"

// Declared extern "C" and exported in tessaron.h.
pthread_mutex_t mcr_lock = PTHREAD_MUTEX_INITIALIZER;
Gate mcr_gate;
Gate mcr_state_gate;
Cancel mcr_cancel;

std::atomic<int> mcr_fd{0};
std::atomic<uint8_t> mcr_type{0};
std::atomic<uint8_t> mcr_skip_decode{0};
std::atomic<uint8_t *> mcr_record_buf{nullptr};
uint8_t *mcr_track_buf[3] = {nullptr, nullptr, nullptr};
std::atomic<int> mcr_track_len[3] = {{0}, {0}, {0}};

const char *const mcr_device_paths[5] = {"/dev/ttyMCR0", "/dev/ttyMCR1", "/dev/ttyMCR6",
                                         "/dev/ttyMCR7", "/dev/mcr"};

int mcr_gather(int fd, McrFrame frame, uint8_t *buf, int size, int cap_ms, int *count) {
  *count = 0;
  int64_t cap = 0;
  while (*count < size) {
    int wait = MCR_SILENCE_MS;
    if (*count > 0) {
      const bool whole = frame == MCR_FRAME_RECORD ? mcr_record_complete(buf, *count)
                                                   : mcr_reply_complete(buf, *count);
      if (whole) wait = MCR_GUARD_MS;
      const int64_t left = cap - uart_now_ms();
      if (left <= 0) break;
      if (left < wait) wait = static_cast<int>(left);
    }
    const ssize_t n = uart_read_steady(fd, buf + *count, size - *count, wait, &mcr_cancel);
    if (n == UART_CANCELLED) return UART_CANCELLED;
    if (n < 1) return n < 0 && *count == 0 ? -1 : 0;
    if (*count == 0) cap = uart_now_ms() + cap_ms;
    *count += static_cast<int>(n);
  }
  return 0;
}

bool mcr_reply_complete(const uint8_t *reply, int count) {
  if (count < 5 || reply[0] != 0x02 || reply[count - 2] != 0x03) return false;
  if (count != 5 && count != 6 + reply[3]) return false;
  uint8_t check = 0;
  for (int i = 0; i < count - 1; ++i) check ^= reply[i];
  return check == reply[count - 1];
}

namespace {

constexpr int kSpiPath = 4;  // only "/dev/mcr" can be the SPI reader

// The node that opens first, or null. Choosing "/dev/mcr" also decides the kind.
const char *mcr_probe() {
  for (int i = 0; i < 5; ++i) {
    const int fd = open(mcr_device_paths[i], O_RDONLY);
    if (fd <= 0) continue;
    close(fd);
    if (i == kSpiPath) {
      char value[PROP_VALUE_MAX];
      memset(value, 0, sizeof value);
      __system_property_get("ro.mcr.type", value);
      if (strncmp(value, "spi", 3) == 0) mcr_type.store(1);
    }
    return mcr_device_paths[i];
  }
  return nullptr;
}

bool mcr_send(int fd, const uint8_t *frame, int len) {
  return uart_write_bounded(fd, frame, len, MCR_WRITE_STALL_MS,
                            MCR_WRITE_STALL_MS + 2 * uart_wire_ms(len, MCR_BAUD),
                            &mcr_cancel) == len;
}

// One reply, gathered until it is whole or the line falls silent: a UART that
// hands it over in pieces leaves no rest on the line for a later read to
// take (a rest of the mode reply would be read as a swipe). A signal neither
// ends nor stretches it, a DeInit does. The count, 0 after the silence, -1
// on a read error, UART_CANCELLED.
int mcr_read_reply(int fd, uint8_t *reply) {
  int count = 0;
  const int r = mcr_gather(fd, MCR_FRAME_REPLY, reply, MCR_REPLY_SIZE, MCR_REPLY_CAP_MS, &count);
  return r < 0 ? r : count;
}

// Sends the setup frame twice and the mode frame. Returns false when a write
// falls short, the first setup frame gets no answer or a DeInit came; else
// *mode_count is the count of the mode reply.
bool mcr_serial_setup(int fd, int *mode_count) {
  uint8_t reply[MCR_REPLY_SIZE];
  memset(reply, 0, sizeof reply);
  if (!mcr_send(fd, MCR_SETUP_FRAME, sizeof MCR_SETUP_FRAME)) return false;
  // Only silence counts as no reader; a read error lets the setup go on.
  int n = mcr_read_reply(fd, reply);
  if (n == 0 || n == UART_CANCELLED) return false;
  if (!mcr_send(fd, MCR_SETUP_FRAME, sizeof MCR_SETUP_FRAME)) return false;
  if (mcr_read_reply(fd, reply) == UART_CANCELLED) return false;
  if (!mcr_send(fd, MCR_MODE_FRAME, sizeof MCR_MODE_FRAME)) return false;
  n = mcr_read_reply(fd, reply);
  if (n == UART_CANCELLED) return false;
  // A full mode reply with a zero sixth byte: the reader decodes the tracks.
  if (n == 13 && reply[5] == 0) mcr_skip_decode.store(1);
  *mode_count = n;
  return true;
}

}  // namespace

jint nativeMcrInit(JNIEnv *, jclass) {
  // Waits for a query or DeInit in progress; never for mcr_lock.
  const GateGuard guard(&mcr_state_gate);

  // A second Init without DeInit would otherwise lose the earlier line; its
  // eventfd goes with it, so that an Init that fails leaves neither open.
  const int earlier = mcr_fd.exchange(0);
  if (earlier >= 1) uart_close(earlier);
  cancel_close_fd(&mcr_cancel);

  const char *path = mcr_probe();
  if (path == nullptr) return -1;

  int fd;
  if (mcr_type.load() == 1) {
    fd = open(path, O_RDWR);
  } else {
    // Non-blocking: the waits of the setup and the query bound every read.
    fd = uart_open(path, MCR_BAUD, 8, 1, 'N', 'N');
    if (fd >= 1 && !uart_own_line(fd)) {
      uart_close(fd);
      fd = -1;
    }
    if (fd >= 1) (void)cancel_open_fd(&mcr_cancel);
  }
  mcr_fd.store(fd);
  if (fd < 0) return -1;

  int result = 0;
  if (mcr_type.load() == 0 && !mcr_serial_setup(fd, &result)) {
    if (fd >= 1) uart_close(fd);
    mcr_fd.store(0);
    cancel_close_fd(&mcr_cancel);
    return -1;
  }

  if (mcr_record_buf.load() == nullptr) {
    uint8_t *record = static_cast<uint8_t *>(calloc(MCR_RECORD_SIZE, 1));
    if (record == nullptr) {
      // Not initialised: no line is left open either.
      if (fd >= 1) uart_close(fd);
      mcr_fd.store(0);
      cancel_close_fd(&mcr_cancel);
      return -1;
    }
    mcr_record_buf.store(record);
  }
  return result;
}

jint nativeMcrDeInit(JNIEnv *, jclass) {
  // Raised before queuing: a query waiting for a swipe ends at once.
  cancel_raise(&mcr_cancel);
  // The line is closed under the locks, so a query that is reading it
  // finishes on the line it started on and never on a reused descriptor
  // number, and an Init never opens its line between this close and the
  // frees.
  const GateGuard queue(&mcr_gate);
  pthread_mutex_lock(&mcr_lock);
  int result;
  {
    const GateGuard state(&mcr_state_gate);
    const int fd = mcr_fd.exchange(0);
    result = fd >= 1 ? uart_close(fd) : -1;
    for (int t = 0; t < 3; ++t) {
      mcr_track_len[t].store(0);
      free(mcr_track_buf[t]);
      mcr_track_buf[t] = nullptr;
    }
    free(mcr_record_buf.exchange(nullptr));
    cancel_close_fd(&mcr_cancel);
    // Lowered inside the gates: the calls after this one run as usual.
    cancel_lower(&mcr_cancel);
  }
  pthread_mutex_unlock(&mcr_lock);
  return result;
}

jint nativeMcrGetType(JNIEnv *, jclass) { return mcr_type.load(); }
