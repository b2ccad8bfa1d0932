// GPIO and ADC natives through a real JVM, on files under /sys/class/gpio
// and /dev/adcN that the tests place in the device sandbox. A rule on the
// calling thread (sim/hooks) records the write, read, usleep, fsync and close
// calls the library makes while a native runs.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "hooks.h"

namespace {

struct Event {
  std::string kind;  // "write", "read", "usleep", "fsync", "close"
  long arg;          // descriptor, or microseconds for usleep
  size_t count;      // bytes asked for by read or write
  std::string text;  // bytes written
};

Event event_of(const hooks::Call &c) {
  switch (c.kind) {
    case hooks::kWrite: return {"write", c.fd, c.count, c.text};
    case hooks::kRead: return {"read", c.fd, c.count, ""};
    case hooks::kUsleep: return {"usleep", c.arg, 0, ""};
    case hooks::kFsync: return {"fsync", c.fd, 0, ""};
    default: return {"close", c.fd, 0, ""};
  }
}

}  // namespace

namespace {

constexpr char kGpio[] = "/sys/class/gpio";

class Gpio : public th::JvmTest {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    th::JvmTest::SetUp();
    clear_gpio_tree();
    th::mkdirs(kGpio);
  }
  void TearDown() override {
    if (!th::sandbox_active()) return;
    failing_reads = false;
    clear_gpio_tree();
    th::JvmTest::TearDown();
  }

  // Each test starts from an empty /sys/class/gpio.
  static void clear_gpio_tree() {
    std::error_code ec;
    std::filesystem::remove_all(kGpio, ec);
  }

  // Runs one native with the recorder on; returns its events. Failing
  // reads leave digits behind, as a partly done transfer might.
  template <class F>
  std::vector<Event> record(F call) {
    hooks::Hooks h;
    h.trace = hooks::kWrite | hooks::kRead | hooks::kUsleep | hooks::kFsync | hooks::kClose;
    if (failing_reads) {
      h.read_fail = -1;
      h.read_fill = '7';
    }
    hooks::Scoped recorder(hooks::on_thread(h));
    call();
    std::vector<Event> events;
    for (const hooks::Call &c : hooks::calls(recorder.id())) events.push_back(event_of(c));
    return events;
  }

  // A write call: write(fd, text), usleep(us), fsync(fd), close(fd), nothing else.
  void expect_write_sequence(const std::vector<Event> &ev, const std::string &text, long us) {
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].kind, "write");
    EXPECT_EQ(ev[0].text, text);
    EXPECT_EQ(ev[0].count, text.size());
    EXPECT_EQ(ev[1].kind, "usleep");
    EXPECT_EQ(ev[1].arg, us);
    EXPECT_EQ(ev[2].kind, "fsync");
    EXPECT_EQ(ev[2].arg, ev[0].arg);
    EXPECT_EQ(ev[3].kind, "close");
    EXPECT_EQ(ev[3].arg, ev[0].arg);
    EXPECT_GT(ev[0].arg, 0);
  }

  bool failing_reads = false;  // reads fail (EIO) while recording
};

// Every write native: the text it writes to its file (numbers cut to the
// file's buffer), then its sleep, fsync and close. Export also returns the
// length written.
TEST_F(Gpio, WritesTheCutTextThenSleepsSyncsAndCloses) {
  enum Native { kExport, kUnexport, kDirection, kValue };
  const struct {
    Native native;
    const char *file;  // below /sys/class/gpio
    jint line, arg;
    const char *text;
    long sleep_us;
  } kCases[] = {
      {kExport, "export", 17, 0, "17", 10000},
      {kExport, "export", 0, 0, "0", 10000},
      {kExport, "export", -42, 0, "-42", 10000},
      {kExport, "export", 12345, 0, "12345", 10000},
      {kExport, "export", 123456, 0, "12345", 10000},
      {kExport, "export", -123456, 0, "-1234", 10000},
      {kExport, "export", INT_MIN, 0, "-2147", 10000},
      {kUnexport, "unexport", 17, 0, "17", 5000},
      {kUnexport, "unexport", 654321, 0, "65432", 5000},
      {kDirection, "gpio17/direction", 17, 0, "in", 5000},
      {kDirection, "gpio17/direction", 17, 1, "out", 5000},
      {kDirection, "gpio17/direction", 17, 2, "out", 5000},
      {kDirection, "gpio17/direction", 17, -1, "out", 5000},
      {kValue, "gpio5/value", 5, 1, "1", 5000},
      {kValue, "gpio5/value", 5, 0, "0", 5000},
      {kValue, "gpio5/value", 5, 1000, "100", 5000},
      {kValue, "gpio5/value", 5, -5, "-5", 5000},
      {kValue, "gpio5/value", 5, -123, "-12", 5000},
  };
  for (const auto &c : kCases) {
    const std::string path = std::string(kGpio) + "/" + c.file;
    SCOPED_TRACE(testing::Message() << c.file << " " << c.line << " " << c.arg);
    th::place_file(path, "");
    jint r = 0;
    const auto ev = record([&] {
      switch (c.native) {
        case kExport: r = call_int(nativeGpioInit, c.line); break;
        case kUnexport: call_void(nativeGpioDeInit, c.line); break;
        case kDirection: call_void(nativeGpioSetMode, c.line, c.arg); break;
        case kValue: call_void(nativeGpioSetValue, c.line, c.arg); break;
      }
    });
    if (c.native == kExport) {
      EXPECT_EQ(r, static_cast<jint>(strlen(c.text)));
    }
    EXPECT_EQ(th::read_file(path), c.text);
    ASSERT_NO_FATAL_FAILURE(expect_write_sequence(ev, c.text, c.sleep_us));
  }
}

// The value file: at most 3 bytes, strtol base 0; the sleep comes after the
// read, and there is no fsync on a read.
TEST_F(Gpio, ValueReadsThreeBytesAsACNumber) {
  const std::string path = std::string(kGpio) + "/gpio9/value";
  const struct {
    const char *contents;
    jint value;
  } kCases[] = {
      {"1\n", 1}, {"0\n", 0}, {"017", 15}, {"0x1", 1}, {"12345", 123},
      {"-1\n", -1}, {" 7", 7}, {"abc", 0}, {"", 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.contents);
    th::place_file(path, c.contents);
    jint r = -99;
    const auto ev = record([&] { r = call_int(nativeGpioGetValue, 9); });
    EXPECT_EQ(r, c.value);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].kind, "read");
    EXPECT_EQ(ev[0].count, 3u);
    EXPECT_EQ(ev[1].kind, "usleep");
    EXPECT_EQ(ev[1].arg, 5000);
    EXPECT_EQ(ev[2].kind, "close");
    EXPECT_EQ(ev[2].arg, ev[0].arg);
  }
}

TEST_F(Gpio, AdcReadsFiveBytesWithoutSleeping) {
  const struct {
    const char *contents;
    jint value;
  } kCases[] = {
      {"1023\n", 1023}, {"0x3FF", 1023}, {"0X3ff\n", 1023}, {"017", 15},
      {"123456", 12345}, {"-12", -12}, {"\n", 0}, {"", 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.contents);
    th::place_file("/dev/adc2", c.contents);
    jint r = -99;
    const auto ev = record([&] { r = call_int(nativeAdcGetValue, 2); });
    EXPECT_EQ(r, c.value);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, "read");
    EXPECT_EQ(ev[0].count, 5u);
    EXPECT_EQ(ev[1].kind, "close");
    EXPECT_EQ(ev[1].arg, ev[0].arg);
  }
  th::remove_path("/dev/adc2");
}

// No such file: the getters and init give 0, the others do nothing, and no
// file appears.
TEST_F(Gpio, MissingFilesGiveZeroAndCreateNothing) {
  const int fds = th::count_open_fds();
  const auto ev = record([&] {
    EXPECT_EQ(call_int(nativeGpioInit, 3), 0);
    call_void(nativeGpioDeInit, 3);
    call_void(nativeGpioSetMode, 3, 1);
    call_void(nativeGpioSetValue, 3, 1);
    EXPECT_EQ(call_int(nativeGpioGetValue, 3), 0);
    EXPECT_EQ(call_int(nativeAdcGetValue, 3), 0);
  });
  EXPECT_TRUE(ev.empty()) << ev.size() << " calls, first " << ev[0].kind;
  EXPECT_EQ(th::count_open_fds(), fds);
  for (const char *p : {"/sys/class/gpio/export", "/sys/class/gpio/unexport",
                        "/sys/class/gpio/gpio3/direction", "/sys/class/gpio/gpio3/value",
                        "/dev/adc3"})
    EXPECT_NE(access(p, F_OK), 0) << p;
}

TEST_F(Gpio, FailedExportWriteGivesMinusOne) {
  // writes to /dev/full fail with ENOSPC
  th::place_symlink(std::string(kGpio) + "/export", "/dev/full");
  jint r = 0;
  const auto ev = record([&] { r = call_int(nativeGpioInit, 8); });
  EXPECT_EQ(r, -1);
  ASSERT_NO_FATAL_FAILURE(expect_write_sequence(ev, "8", 10000));
}

// A read that fails after the open reads as 0, whatever the buffer holds,
// and the file is still closed.
TEST_F(Gpio, FailedReadsGiveZero) {
  th::place_file(std::string(kGpio) + "/gpio4/value", "1\n");
  th::place_file("/dev/adc4", "1023\n");
  const int fds = th::count_open_fds();
  failing_reads = true;
  jint gpio = -99, adc = -99;
  const auto ev = record([&] {
    gpio = call_int(nativeGpioGetValue, 4);
    adc = call_int(nativeAdcGetValue, 4);
  });
  failing_reads = false;
  EXPECT_EQ(gpio, 0);
  EXPECT_EQ(adc, 0);
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].kind, "read");
  EXPECT_EQ(ev[2].kind, "close");
  EXPECT_EQ(ev[3].kind, "read");
  EXPECT_EQ(ev[4].kind, "close");
  EXPECT_EQ(th::count_open_fds(), fds);
  th::remove_path("/dev/adc4");
}

// Paths longer than their buffers are cut, and the cut path is what opens.
TEST_F(Gpio, LongPathsAreCutToTheirBuffers) {
  th::place_file("/sys/class/gpio/gpio123456/valu", "1\n");  // 32-byte buffer
  EXPECT_EQ(call_int(nativeGpioGetValue, 123456), 1);

  th::place_file("/dev/adc1234567", "42");  // 16-byte buffer
  EXPECT_EQ(call_int(nativeAdcGetValue, 12345678), 42);
  th::remove_path("/dev/adc1234567");

  const std::string direction = "/sys/class/gpio/gpio-2147483648/directi";  // 40-byte buffer
  th::place_file(direction, "");
  call_void(nativeGpioSetMode, INT_MIN, 0);
  EXPECT_EQ(th::read_file(direction), "in");

  th::place_file("/sys/class/gpio/gpio-9999/value", "");
  call_void(nativeGpioSetValue, -9999, 7);
  EXPECT_EQ(th::read_file("/sys/class/gpio/gpio-9999/value"), "7");
}

}  // namespace
