// The fake fingerprint sensor (see fp_sim.h).
#include "fingerprint_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <math.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>

#include "hooks.h"

namespace fingerprint_sim {
namespace {

constexpr size_t kKeptTransfers = 1 << 16;

// The sensor's one state. It lives as long as the program: the rules that
// answer the driver (sim/hooks) may still run, and a Sensor at file scope be
// destroyed, while static objects are destroyed at exit.
struct State {
  std::mutex mutex;
  bool armed = false;
  Config config;
  int feed_fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  pthread_t thread;
  std::vector<Transfer> transfers;
  std::vector<unsigned> sleeps;
  int messages = 0;
  size_t polls = 0;
  uint8_t last_command = 0;
  bool finger = false;
  std::vector<uint8_t> finger_pixels;
};
State &g = *new State;

void feed_locked(const uint8_t *p, size_t n) {
  while (n > 0 && g.feed_fd >= 0) {
    const ssize_t w = write(g.feed_fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // full: the driver will see a short read
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool is_fake(int fd) {
  if (!g.armed || fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) && st.st_dev == g.dev && st.st_ino == g.ino;
}

}  // namespace

void sleep_us(useconds_t us) {
  struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool handle_ioctl(int fd, unsigned long request, void *arg, int *result);
bool handle_usleep(useconds_t us);

// The rules that bring the driver's calls here (sim/hooks).
int g_ioctl_rule = 0, g_usleep_rule = 0;
// The one instance that started the sensor (see Sensor).
Sensor *g_owner = nullptr;

Sensor::~Sensor() {
  if (owner_) stop();
}

void unhook() {
  hooks::off(g_ioctl_rule);
  hooks::off(g_usleep_rule);
  g_ioctl_rule = g_usleep_rule = 0;
}

bool Sensor::start(const Config &config) {
  stop();
  if (g_owner != nullptr) g_owner->owner_ = false;
  g_owner = this;
  owner_ = true;
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.feed_fd >= 0) close(g.feed_fd);
  g.feed_fd = -1;
  unlink(config.path.c_str());
  if (mkfifo(config.path.c_str(), 0666) != 0) return false;
  g.feed_fd = open(config.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (g.feed_fd < 0) return false;
  (void)fcntl(g.feed_fd, F_SETPIPE_SZ, 1 << 20);  // room for any test's bytes
  struct stat st;
  if (fstat(g.feed_fd, &st) != 0) return false;
  g.dev = st.st_dev;
  g.ino = st.st_ino;
  g.config = config;
  g.thread = pthread_self();
  g.transfers.clear();
  g.sleeps.clear();
  g.messages = 0;
  g.polls = 0;
  g.last_command = 0;
  g.finger = false;
  g.finger_pixels.clear();
  g.armed = true;
  unhook();
  hooks::Hooks sensor;
  sensor.ioctl = handle_ioctl;
  g_ioctl_rule = hooks::on_path(config.path, sensor);
  hooks::Hooks sleeps;
  sleeps.usleep = handle_usleep;
  g_usleep_rule = hooks::on_thread(sleeps);
  return g_ioctl_rule != 0 && g_usleep_rule != 0;
}

void Sensor::stop() {
  if (g_owner == this) g_owner = nullptr;
  owner_ = false;
  unhook();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.armed = false;
  if (g.feed_fd >= 0) close(g.feed_fd);
  g.feed_fd = -1;
  unlink(g.config.path.c_str());
}

void Sensor::reconfigure(const Config &config) {
  std::lock_guard<std::mutex> lock(g.mutex);
  const std::string path = g.config.path;
  g.config = config;
  g.config.path = path;
  g.polls = 0;
  g.messages = 0;
}

void Sensor::feed(const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> lock(g.mutex);
  feed_locked(bytes.data(), bytes.size());
}

int Sensor::pending() {
  std::lock_guard<std::mutex> lock(g.mutex);
  int n = 0;
  if (g.feed_fd < 0 || hooks::real::ioctl(g.feed_fd, FIONREAD, &n) != 0) return -1;
  return n;
}

std::vector<Transfer> Sensor::received() {
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.transfers;
}

void Sensor::clear_received() {
  std::lock_guard<std::mutex> lock(g.mutex);
  g.transfers.clear();
}

std::vector<unsigned> Sensor::sleeps() {
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.sleeps;
}

namespace {

// One message, with the lock held; false for a ready poll answered 0 while
// no finger is there.
bool answer_locked(const spi_ioc_transfer *x, int *result) {
  Transfer t;
  t.len = x->len;
  t.delay_usecs = x->delay_usecs;
  t.tx_buf = x->tx_buf;
  t.rx_buf = x->rx_buf;
  t.others_zero = x->speed_hz == 0 && x->bits_per_word == 0 && x->cs_change == 0 &&
                  x->tx_nbits == 0 && x->rx_nbits == 0 && x->word_delay_usecs == 0 &&
                  x->pad == 0;
  const uint8_t *tx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(x->tx_buf));
  if (tx != nullptr) t.tx.assign(tx, tx + (x->len < 16 ? x->len : 16));
  // a driver that waits long for a finger polls without end: keep the first ones
  if (g.transfers.size() < kKeptTransfers) g.transfers.push_back(t);
  const int index = g.messages++;
  if (index == g.config.fail_message) {
    errno = EIO;
    *result = -1;
    return true;
  }
  uint8_t *rx = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(x->rx_buf));
  const uint8_t command = t.tx.empty() ? 0 : t.tx[0];
  uint8_t answer[2] = {0xEE, 0x01};
  bool ready = true;
  if (command == kCmdReady && g.config.finger_model == 0) {
    // a finger on the sensor: the image is ready; without one the driver waits
    answer[0] = g.finger ? 1 : 0;
    answer[1] = answer[0] == 1 ? 0x00 : 0x01;
    ready = g.finger;
  } else if (command == kCmdReady) {
    // The driver polls without a time-out; a driver that misreads the answer
    // would spin for ever, so the fake gives up long after it answered 1.
    if (g.polls > g.config.poll_answers.size() + 1000) {
      errno = EIO;
      *result = -1;
      return true;
    }
    answer[0] = g.polls < g.config.poll_answers.size() ? g.config.poll_answers[g.polls] : 1;
    // a second byte of 1 catches a poll that looks at the wrong byte
    answer[1] = answer[0] == 1 ? 0x00 : 0x01;
    ++g.polls;
  } else if (command == kCmdRead) {
    if (g.last_command == kCmdIdentify)
      feed_locked(g.config.ident.data(), g.config.ident.size());
    else if (g.config.finger_model == 0)
      feed_locked(g.finger_pixels.data(), g.finger ? g.finger_pixels.size() : 0);
    else
      feed_locked(g.config.pixels.data(), g.config.pixels.size());
  }
  if (rx != nullptr) {
    for (uint32_t i = 0; i < x->len && i < 2; ++i) rx[i] = answer[i];
  }
  g.last_command = command;
  *result = static_cast<int>(x->len);
  return ready;
}

// Empties the node through the simulator's own descriptor.
void drain_locked() {
  uint8_t buf[4096];
  while (g.feed_fd >= 0 && read(g.feed_fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

bool handle_ioctl(int fd, unsigned long request, void *arg, int *result) {
  if (request != SPI_IOC_MESSAGE(1)) return false;
  std::lock_guard<std::mutex> lock(g.mutex);
  if (!is_fake(fd)) return false;
  answer_locked(static_cast<const spi_ioc_transfer *>(arg), result);
  return true;
}

int Sensor::transfer(const struct spi_ioc_transfer *message, bool *not_ready) {
  std::lock_guard<std::mutex> lock(g.mutex);
  int result = 0;
  const bool ready = answer_locked(message, &result);
  if (not_ready != nullptr) *not_ready = !ready;
  return result;
}

void Sensor::place_finger(const std::vector<uint8_t> &pixels) {
  std::lock_guard<std::mutex> lock(g.mutex);
  g.finger = true;
  g.finger_pixels = pixels;
  if (g.config.finger_model == 1) drain_locked();  // a new image replaces the old
}

void Sensor::lift_finger() {
  std::lock_guard<std::mutex> lock(g.mutex);
  g.finger = false;
  if (g.config.finger_model == 1) drain_locked();
}

void Sensor::before_read() {
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.config.finger_model != 1) return;
  int n = 0;
  if (g.feed_fd < 0 || hooks::real::ioctl(g.feed_fd, FIONREAD, &n) != 0) return;
  const int want = g.finger ? static_cast<int>(g.finger_pixels.size()) : 0;
  if (n == want) return;
  drain_locked();
  feed_locked(g.finger_pixels.data(), static_cast<size_t>(want));
}

bool handle_usleep(useconds_t us) {
  std::lock_guard<std::mutex> lock(g.mutex);
  if (!g.armed || !pthread_equal(pthread_self(), g.thread)) return false;
  const size_t i = g.sleeps.size();
  g.sleeps.push_back(static_cast<unsigned>(us));
  if (i < g.config.at_sleep.size())
    feed_locked(g.config.at_sleep[i].data(), g.config.at_sleep[i].size());
  if (!g.config.skip_sleeps) {
    // only the armed thread gets here, so sleeping under the lock blocks no one
    sleep_us(us);
  }
  return true;
}

std::vector<uint8_t> limit_image(size_t n, size_t dark) {
  std::vector<uint8_t> px(n, 250);
  for (size_t i = 0; i < dark && i < n; ++i) px[(i * 7919) % n] = 20;
  // one pixel at 21, placed where no dark pixel went
  for (size_t i = 0; i < n; ++i) {
    if (px[i] == 250) {
      px[i] = 21;
      break;
    }
  }
  return px;
}

std::vector<uint8_t> two_level_image(size_t n, uint8_t a, uint8_t b) {
  std::vector<uint8_t> px(n, b);
  for (size_t i = 0; i < n; i += 3) px[i] = a;
  return px;
}

std::vector<uint8_t> ridge_image(int width, int height, uint32_t seed) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * static_cast<size_t>(height));
  uint32_t r = seed * 2654435761u + 1;
  const double cx = width * (0.45 + 0.02 * (seed % 5)), cy = height * 0.55;
  const double period = 7.0 + seed % 3;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // a whorl: ridges spiral out of a core and flatten towards the edges
      const double dx = x - cx, dy = (y - cy) * 1.2;
      const double radius = sqrt(dx * dx + dy * dy);
      const double angle = atan2(dy, dx);
      const double phase = radius / period + angle / (2.0 * M_PI) + 0.15 * sin(radius / 23.0);
      const double ridge = 0.5 + 0.5 * cos(2.0 * M_PI * phase);
      r = r * 1103515245u + 12345u;
      const int grain = static_cast<int>((r >> 16) % 25) - 12;
      // the finger touches an ellipse; outside it the sensor sees nothing
      const double ex = (x - width / 2.0) / (width * 0.46), ey = (y - height / 2.0) / (height * 0.48);
      const bool contact = ex * ex + ey * ey < 1.0;
      const int v = contact ? static_cast<int>(40 + 170 * ridge) + grain : 232 + grain / 3;
      px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  return px;
}

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace fingerprint_sim
