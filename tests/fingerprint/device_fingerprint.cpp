// The exported fingerprint driver of the shipped library on the fake sensor
// in the device sandbox.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bmp_check.h"
#include "deinit_waits.h"
#include "fingerprint_sim.h"
#include "harness.h"
#include "standin_jni.h"
#include "tessaron.h"

// Runs the exported driver against a simulated sensor node and checks return codes, messages sent,
// sleeps, open descriptors and the BMP written. One static sensor serves the whole program: the
// fixture starts it before a test and stops it afterwards. In between, a test opens the node,
// swaps in the answers it wants the fake to give, captures and closes. The chosen model is kept
// inside the library and outlives a deinit, so tests that look at width or height select a model
// first. The last test runs a shared table of deinit cases through the exported functions and the
// JNI natives together.
extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

// The fingerprint sensor (one at a time: see fingerprint_sim.h).
static fingerprint_sim::Sensor sensor;

namespace {

constexpr char kNode[] = "/dev/fingerprint";

// The driver's answers at load, before any test selects a model: taken by a
// static initialiser, which runs after the library's and before main. A
// capture attempt on a pipe holding a whole image must give 9 and read nothing.
struct AtLoad {
  // No expected answer is -2, so if the constructor returns early the fields left unset fail the
  // test instead of passing by accident.
  int width = -2, height = -2, read_result = -2, pipe_bytes_left = -2;
  AtLoad() {
    width = fp_get_width();
    height = fp_get_height();
    int p[2];
    if (pipe(p) != 0) return;
    // 36864 is 192 x 192, a whole model 1 image. It fits in a default Linux pipe (65536 bytes), so
    // the write completes although nobody is reading yet.
    std::vector<uint8_t> image(36864, 0x55);
    if (write(p[1], image.data(), image.size()) != static_cast<ssize_t>(image.size())) return;
    // Room for the header and the larger image, so that a capture that did go ahead would stay
    // inside the buffer and show up as a wrong result.
    std::vector<uint8_t> out(fingerprint_sim::kHeader + 36864, 0xCD);
    read_result = fp_read(p[0], out.data());
    int left = -1;
    // FIONREAD counts the bytes still queued without taking them, so 36864 afterwards means that
    // fp_read consumed nothing.
    ioctl(p[0], FIONREAD, &left);
    pipe_bytes_left = left;
    close(p[0]);
    close(p[1]);
  }
};
const AtLoad g_at_load;

TEST(FingerprintDriverAtLoad, NoModelSelected) {
  EXPECT_EQ(g_at_load.width, 0);
  EXPECT_EQ(g_at_load.height, 0);
  EXPECT_EQ(g_at_load.read_result, 9);
  EXPECT_EQ(g_at_load.pipe_bytes_left, 36864);
}

using th::now_ms;

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The member fd is -1 whenever the test has nothing open. A test that calls fp_deinit itself must
// set it back to -1, or TearDown would deinit the same number a second time.
class FingerprintDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    ASSERT_TRUE(sensor.start(config));
  }
  void TearDown() override {
    if (fd >= 0) fp_deinit(fd);
    sensor.stop();
  }
  // Opens the fake as model m; identification succeeds by default.
  int init(int model) {
    // The messages of a model 0 identification are forgotten right after the open, so in the tests
    // that follow message 0 is the first one of the capture. A test that examines the open itself
    // has to call fp_init directly.
    fd = fp_init(kNode, model);
    sensor.clear_received();
    return fd;
  }
  // Meant for use after init: the new answers, failures included, then apply to the capture and
  // cannot disturb the identification.
  void answer(const fingerprint_sim::Config &c) { sensor.reconfigure(c); }
  static std::vector<uint8_t> out_buffer() { return std::vector<uint8_t>(kOut, 0xCD); }
  void expect_bmp(const std::vector<uint8_t> &out, uint32_t w, uint32_t h,
                  const std::vector<uint8_t> &pixels) {
    // The file is 1078 bytes followed by one byte per pixel: 31478 for 152 x 200 and 37942 for 192
    // x 192. The full buffer size is passed along with the file size.
    fp_test::expect_bmp(out.data(), out.size(), w, h, 1078 + w * h, &pixels);
  }

  // Holds the larger model's file plus 256 bytes. A model 0 file leaves 38198 - 31478 = 6720 bytes
  // behind it.
  static constexpr size_t kOut = 1078 + 36864 + 256;
  fingerprint_sim::Config config;  // the default fake (identification succeeds); never changed
  int fd = -1;
};

// ---- fp_init, fp_deinit, width and height

TEST_F(FingerprintDriver, InitRefusesNullMissingAndOtherModelsAndKeepsTheModel) {
  // Model 1 goes first because the refused calls below ask for model 0 or an unknown one: a width
  // that is still 192 then shows that none of them replaced the stored model.
  ASSERT_GE(init(1), 3);
  ASSERT_EQ(fp_deinit(fd), 0);
  fd = -1;
  const int fds = th::count_open_fds();
  EXPECT_EQ(fp_init(nullptr, 0), -1);
  EXPECT_EQ(fp_init("/dev/no-such-sensor", 0), -1);
  EXPECT_EQ(fp_get_width(), 192);
  EXPECT_EQ(fp_get_height(), 192);

  // other models are refused before anything is opened
  const int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch_fd, 0);
  ASSERT_GE(inotify_add_watch(watch_fd, kNode, IN_OPEN), 0);
  // The watch holds a descriptor of its own, so the refusals are compared with this second count
  // and the end of the test, after the watch is closed, with the first.
  const int fds_watching = th::count_open_fds();
  // 2 and -1 sit just outside the valid 0 and 1; the extremes catch a check that bounds only one
  // side.
  for (int model : {2, -1, 3, 100, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(fp_init(kNode, model), -1);
    EXPECT_EQ(fp_get_width(), 192);
    EXPECT_EQ(fp_get_height(), 192);
  }
  char events[4096];
  // The queue is non-blocking, so with no event read returns -1 at once instead of hanging. The
  // control below proves that the watch does report opens, without which this result would mean
  // nothing.
  EXPECT_EQ(read(watch_fd, events, sizeof events), -1) << "the node was opened";
  EXPECT_TRUE(sensor.received().empty());
  EXPECT_EQ(th::count_open_fds(), fds_watching);
  // control: a model-1 open is seen by the watch
  const int ok = fp_init(kNode, 1);
  ASSERT_GE(ok, 0);
  EXPECT_GT(read(watch_fd, events, sizeof events), 0);
  fp_deinit(ok);
  close(watch_fd);
  EXPECT_EQ(th::count_open_fds(), fds);
}

TEST_F(FingerprintDriver, Model1InitSendsNothing) {
  // The fixture's init would clear the received list and make the check for no messages pass
  // whatever was sent.
  const int got = fp_init(kNode, 1);
  fd = got;
  EXPECT_GE(got, 3);
  EXPECT_TRUE(sensor.received().empty());
  EXPECT_EQ(fp_get_width(), 192);
  EXPECT_EQ(fp_get_height(), 192);
  EXPECT_EQ(sensor.pending(), 0);
}

TEST_F(FingerprintDriver, Model0Identification) {
  std::vector<uint8_t> wrong7 = fingerprint_sim::Config::default_ident();
  wrong7[7] = 0x13;
  std::vector<uint8_t> zero7 = fingerprint_sim::Config::default_ident();
  zero7[7] = 0x00;
  std::vector<uint8_t> high7 = fingerprint_sim::Config::default_ident();
  // 0x92 is 0x12 with the top bit set, which a comparison of only the low seven bits would accept.
  high7[7] = 0x92;
  std::vector<uint8_t> elsewhere(16, 0x00);  // 0x12 in every byte but 7
  for (int i = 0; i < 16; ++i) elsewhere[i] = i == 7 ? 0x21 : 0x12;
  std::vector<uint8_t> short15 = fingerprint_sim::Config::default_ident();
  // Byte 7 is still 0x12 here, so only the missing sixteenth byte can cause the refusal.
  short15.resize(15);
  const struct {
    const char *what;
    std::vector<uint8_t> ident;
    // Zero-based index of the message that the fake fails; -1 fails none. The failed message is
    // itself counted as received, so a failure at 0 leaves one message and a failure at 1 leaves
    // two.
    int fail_message;
    bool ok;
    size_t messages;
  } cases[] = {
      {"byte 7 is 0x12", fingerprint_sim::Config::default_ident(), -1, true, 2},
      {"byte 7 is 0x13", wrong7, -1, false, 2},
      {"byte 7 is 0x00", zero7, -1, false, 2},
      {"byte 7 is 0x92", high7, -1, false, 2},
      {"0x12 everywhere else", elsewhere, -1, false, 2},
      {"15 bytes", short15, -1, false, 2},
      {"no block", {}, -1, false, 2},
      {"first message fails", fingerprint_sim::Config::default_ident(), 0, false, 1},
      {"second message fails", fingerprint_sim::Config::default_ident(), 1, false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // start from model 1 so that the stored model shows
    const int m1 = fp_init(kNode, 1);
    ASSERT_GE(m1, 0);
    fp_deinit(m1);
    fingerprint_sim::Config cfg;
    cfg.ident = c.ident;
    cfg.fail_message = c.fail_message;
    ASSERT_TRUE(sensor.start(cfg));
    // Counted after the fake has started, so that only the driver's own descriptor can change the
    // number.
    const int fds = th::count_open_fds();
    const int got = fp_init(kNode, 0);
    const auto t = sensor.received();
    // Has to be fatal: the loop below indexes the two-entry command table with the message number.
    ASSERT_EQ(t.size(), c.messages);
    const uint8_t cmds[2] = {fingerprint_sim::kCmdIdentify, fingerprint_sim::kCmdRead};
    for (size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t[i].len, 2u);
      EXPECT_EQ(t[i].tx, fingerprint_sim::message(cmds[i]));
      EXPECT_EQ(t[i].delay_usecs, 0);
      EXPECT_TRUE(t[i].others_zero);
      EXPECT_NE(t[i].rx_buf, 0u);
      EXPECT_EQ(t[i].rx_buf, t[0].rx_buf) << "one receive buffer";
    }
    // the model is selected even when identification fails
    EXPECT_EQ(fp_get_width(), 152);
    EXPECT_EQ(fp_get_height(), 200);
    if (c.ok) {
      EXPECT_GE(got, 3);
      EXPECT_EQ(th::count_open_fds(), fds + 1);
      EXPECT_EQ(fp_deinit(got), 0);
    } else {
      EXPECT_EQ(got, -1);
      EXPECT_EQ(th::count_open_fds(), fds) << "descriptor left open";
    }
  }
}

TEST_F(FingerprintDriver, FailedIdentificationLeavesDescriptorZeroOpen) {
  fingerprint_sim::Config cfg;
  cfg.ident[7] = 0x00;
  ASSERT_TRUE(sensor.start(cfg));
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  // open returns the lowest free number, so freeing 0 makes the driver receive descriptor 0 for
  // the node.
  close(0);
  const int got = fp_init(kNode, 0);
  const bool zero_open = fd_open(0);
  struct stat st, node;
  const bool zero_is_node = fstat(0, &st) == 0 && stat(kNode, &node) == 0 && st.st_ino == node.st_ino;
  // Both facts about descriptor 0 are gathered before this, since dup2 closes the node there and
  // puts standard input back. The expectations come last, so a failed one cannot leave the process
  // without it.
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(got, -1);
  EXPECT_TRUE(zero_open);
  EXPECT_TRUE(zero_is_node);
}

TEST_F(FingerprintDriver, DeinitClosesAndKeepsTheModel) {
  ASSERT_GE(init(0), 3);
  const int fds = th::count_open_fds();
  EXPECT_EQ(fp_deinit(fd), 0);
  EXPECT_FALSE(fd_open(fd));
  EXPECT_EQ(th::count_open_fds(), fds - 1);
  // Nothing has been opened since, so the number is still unused and closing it again fails.
  EXPECT_EQ(fp_deinit(fd), -1);  // already closed
  EXPECT_EQ(fp_deinit(-1), -1);
  fd = -1;
  EXPECT_EQ(fp_get_width(), 152);
  EXPECT_EQ(fp_get_height(), 200);
}

// ---- fp_read

TEST_F(FingerprintDriver, ReadRefusesNegativeDescriptorAndNullBuffer) {
  for (int model : {0, 1}) {
    SCOPED_TRACE(model);
    ASSERT_GE(init(model), 3);
    std::vector<uint8_t> out = out_buffer();
    EXPECT_EQ(fp_read(-1, out.data()), 9);
    EXPECT_EQ(fp_read(INT_MIN, out.data()), 9);
    EXPECT_EQ(fp_read(fd, nullptr), 9);
    EXPECT_TRUE(sensor.received().empty());
    EXPECT_TRUE(sensor.sleeps().empty());
    fp_deinit(fd);
    fd = -1;
  }
}

TEST_F(FingerprintDriver, Model1SucceedsOnTheThirdRead) {
  ASSERT_GE(init(1), 3);
  const std::vector<uint8_t> image = fingerprint_sim::limit_image(36864, 35000);
  fingerprint_sim::Config cfg;
  // One entry arrives per sleep: the first read finds nothing, the second 1000 bytes, the third
  // 36864. The 1000 bytes must be dropped; joined to the next read they would shift the image and
  // leave bytes pending.
  cfg.at_sleep = {{}, std::vector<uint8_t>(1000, 7), image};  // nothing, short, whole
  answer(cfg);
  std::vector<uint8_t> out = out_buffer();
  const double t0 = now_ms();
  EXPECT_EQ(fp_read(fd, out.data()), 0);  // 35000 dark pixels is the model's limit
  const double elapsed = now_ms() - t0;
  // In microseconds: three sleeps of 20000 make the 60 ms that the elapsed time must reach.
  EXPECT_EQ(sensor.sleeps(), (std::vector<unsigned>{20000, 20000, 20000}));
  EXPECT_GE(elapsed, 60.0);
  EXPECT_TRUE(sensor.received().empty());
  ASSERT_NO_FATAL_FAILURE(expect_bmp(out, 192, 192, image));
  EXPECT_EQ(sensor.pending(), 0);
}

TEST_F(FingerprintDriver, Model1FailsAfterSixSleeps) {
  // In the second script two short reads together exceed 36864 bytes, so a driver that added them
  // up would wrongly succeed.
  const std::vector<std::vector<std::vector<uint8_t>>> scripts = {
      {},  // nothing ever arrives
      {std::vector<uint8_t>(36863, 1), std::vector<uint8_t>(36863, 1), std::vector<uint8_t>(36863, 1),
       std::vector<uint8_t>(36863, 1), std::vector<uint8_t>(36863, 1)},  // always one byte short
  };
  for (size_t s = 0; s < scripts.size(); ++s) {
    SCOPED_TRACE(s);
    ASSERT_TRUE(sensor.start(config));
    ASSERT_GE(init(1), 3);
    fingerprint_sim::Config cfg;
    cfg.at_sleep = scripts[s];
    answer(cfg);
    std::vector<uint8_t> out = out_buffer();
    const double t0 = now_ms();
    EXPECT_EQ(fp_read(fd, out.data()), 9);
    EXPECT_GE(now_ms() - t0, 120.0);
    // One sleep more than the five pieces in the longer script; 6 x 20 ms gives the 120 ms above.
    EXPECT_EQ(sensor.sleeps(), std::vector<unsigned>(6, 20000));
    fp_deinit(fd);
    fd = -1;
  }
}

// The verdict on the captured pixels and the file written, per model: model
// 0 (152 x 200) takes its pixels after the capture message, model 1
// (192 x 192) reads them from the node (here already waiting).
TEST_F(FingerprintDriver, VerdictsOfTheCapturedPixels) {
  const struct {
    const char *what;
    int model;
    std::vector<uint8_t> image;
    // 1 means a threshold below 20, 2 too many dark pixels, 0 neither. For a two-level image the
    // threshold is the lower level, so 19 gives 1 and 20 gives 0. The 25000 case lies between the
    // limits of the two models, 20000 and 35000.
    int verdict;
  } cases[] = {
      {"model 0 at the limit", 0, fingerprint_sim::limit_image(30400, 20000), 0},
      {"model 0 one over the limit", 0, fingerprint_sim::limit_image(30400, 20001), 2},
      {"model 0 does not use model 1's limit", 0, fingerprint_sim::limit_image(30400, 25000), 2},
      {"model 0 faint", 0, fingerprint_sim::two_level_image(30400, 19, 100), 1},
      {"model 1 at the limit", 1, fingerprint_sim::limit_image(36864, 35000), 0},
      {"model 1 one over the limit", 1, fingerprint_sim::limit_image(36864, 35001), 2},
      {"model 1 faint", 1, fingerprint_sim::two_level_image(36864, 5, 200), 1},
      {"model 1 two levels from 20", 1, fingerprint_sim::two_level_image(36864, 20, 200), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sensor.start(config));
    ASSERT_GE(init(c.model), 3);
    fingerprint_sim::Config cfg;
    if (c.model == 0) {
      cfg.pixels = c.image;
      answer(cfg);
    } else {
      cfg.skip_sleeps = true;
      answer(cfg);
      sensor.feed(c.image);
    }
    std::vector<uint8_t> out = out_buffer();
    EXPECT_EQ(fp_read(fd, out.data()), c.verdict);
    // The file is expected for every verdict: a faint or too dark image is still delivered in
    // full.
    ASSERT_NO_FATAL_FAILURE(c.model == 0 ? expect_bmp(out, 152, 200, c.image)
                                         : expect_bmp(out, 192, 192, c.image));
    fp_deinit(fd);
    fd = -1;
  }
}

TEST_F(FingerprintDriver, Model0CaptureSequenceAndFile) {
  const std::vector<std::vector<uint8_t>> polls = {{}, {0}, {0, 2, 0xFF}, {0xFF, 0xFF, 0, 2, 3, 0x10}};
  for (const auto &p : polls) {
    SCOPED_TRACE(p.size());
    ASSERT_TRUE(sensor.start(config));
    ASSERT_GE(init(0), 3);
    const std::vector<uint8_t> image = fingerprint_sim::limit_image(30400, 20000);
    fingerprint_sim::Config cfg;
    cfg.pixels = image;
    cfg.poll_answers = p;
    answer(cfg);
    std::vector<uint8_t> out = out_buffer();
    EXPECT_EQ(fp_read(fd, out.data()), 0);  // 20000 dark pixels is model 0's limit
    const auto t = sensor.received();
    std::vector<std::vector<uint8_t>> want = {{0x75, 0x7F}, {0x76, 0x02}, {0x77, 0x00}, {0x11, 0x00}};
    // One poll more than the listed answers, because the fake reports ready once the list is used
    // up. For {0, 2, 0xFF} that makes 4 set-up messages, 4 polls and 1 read command, with 3
    // pauses.
    for (size_t i = 0; i <= p.size(); ++i) want.push_back(fingerprint_sim::message(fingerprint_sim::kCmdReady));
    want.push_back(fingerprint_sim::message(fingerprint_sim::kCmdRead));
    ASSERT_EQ(t.size(), want.size());
    for (size_t i = 0; i < t.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t[i].tx, want[i]);
      EXPECT_EQ(t[i].len, 2u);
      EXPECT_EQ(t[i].delay_usecs, i == 3 ? 100 : 0);
      EXPECT_TRUE(t[i].others_zero);
      EXPECT_NE(t[i].rx_buf, 0u);
      EXPECT_EQ(t[i].rx_buf, t[0].rx_buf);
    }
    ASSERT_NO_FATAL_FAILURE(expect_bmp(out, 152, 200, image));
    EXPECT_EQ(sensor.pending(), 0);
    // a pause of 2 ms after each poll that found the sensor not ready, and
    // none once it is: the wait for a finger does not take a whole core
    EXPECT_EQ(sensor.sleeps(), std::vector<unsigned>(p.size(), 2000u));
    fp_deinit(fd);
    fd = -1;
  }
}

TEST_F(FingerprintDriver, Model0FailedMessagesGiveNine) {
  // message indices: 0..3 set-up, 4..6 polls (two not ready), 7 the read command
  const struct { int fail; bool prints; } cases[] = {
      {0, true}, {1, false}, {2, false}, {3, false}, {4, false}, {6, false}, {7, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fail);
    ASSERT_TRUE(sensor.start(config));
    ASSERT_GE(init(0), 3);
    fingerprint_sim::Config cfg;
    cfg.pixels = fingerprint_sim::limit_image(30400, 100);
    cfg.poll_answers = {0, 2};
    cfg.fail_message = c.fail;
    answer(cfg);
    std::vector<uint8_t> out = out_buffer();
    th::Capture capture;
    const int r = fp_read(fd, out.data());
    // Capturing ends before the first expectation, so the test's own failure output is not mixed
    // into the driver's.
    const std::string printed = capture.stop();
    EXPECT_EQ(r, 9);
    EXPECT_EQ(printed, c.prints ? "SPI_IOC_MESSAGE 322\n" : "");
    // Indices start at 0 and the failed message counts, so a failure at 6 means seven messages and
    // no read command.
    EXPECT_EQ(sensor.received().size(), static_cast<size_t>(c.fail + 1)) << "went on after the failure";
    fp_deinit(fd);
    fd = -1;
  }
}

TEST_F(FingerprintDriver, Model0EachShortReadGivesNine) {
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(sensor.start(config));
    ASSERT_GE(init(0), 3);
    fingerprint_sim::Config cfg;
    // pieces before k whole, piece k one byte short
    const size_t piece = k < 7 ? 4096 : 1728;
    cfg.pixels = std::vector<uint8_t>(4096 * static_cast<size_t>(k) + piece - 1, 0x80);
    answer(cfg);
    std::vector<uint8_t> out = out_buffer();
    EXPECT_EQ(fp_read(fd, out.data()), 9);
    // Nothing left over shows that the driver got as far as piece k and did not give up earlier.
    EXPECT_EQ(sensor.pending(), 0) << "piece " << k << " was not read";
    fp_deinit(fd);
    fd = -1;
  }
}

// ---- a deinit during a capture that waits for a finger

TEST_F(FingerprintDriver, ADeinitEndsOnlyTheCaptureOnTheDescriptorItCloses) {
  // The binding's natives on the stand-in VM beside the exported functions;
  // "ro.fp.type" empty: the binding opens model 0 too.
  ASSERT_TRUE(th::standin_load(JNI_OnLoad));
  constexpr char kProps[] = "/dev/fp-deinit.properties";
  th::place_file(kProps, "ro.fp.type=\n");
  // Set before any native is called, so that the binding and the exported calls work with the same
  // model and their captures can be compared.
  setenv("TESSARON_SYSTEM_PROPERTIES", kProps, 1);
  using IntNoArgs = jint (*)(JNIEnv *, jclass);
  using ImageFn = jint (*)(JNIEnv *, jclass, jbyteArray);
  const auto java_init = th::standin_native<IntNoArgs>("nativeFingerPrintInit");
  const auto java_deinit = th::standin_native<IntNoArgs>("nativeFingerPrintDeinit");
  const auto java_image = th::standin_native<ImageFn>("nativeFingerPrintGetImage");
  ASSERT_NE(java_init, nullptr);
  ASSERT_NE(java_deinit, nullptr);
  ASSERT_NE(java_image, nullptr);
  fp_test::Backend b;
  b.init = fp_init;
  b.deinit = fp_deinit;
  b.read = fp_read;
  b.java_init = [java_init] { return java_init(th::standin_env(), nullptr); };
  b.java_deinit = [java_deinit] { return java_deinit(th::standin_env(), nullptr); };
  b.java_image = [java_image](std::vector<uint8_t> *bytes) {
    th::StandinArray a{*bytes};
    const jint r = java_image(th::standin_env(), nullptr, th::standin_array(&a));
    *bytes = a.bytes;
    return r;
  };
  for (const fp_test::DeinitCase &c : fp_test::kDeinitCases)
    fp_test::run_deinit_case(c, b, &sensor, kNode);
  // The environment belongs to the whole process; left set, it would point later tests at a file
  // that is removed next.
  unsetenv("TESSARON_SYSTEM_PROPERTIES");
  th::remove_path(kProps);
}

}  // namespace
