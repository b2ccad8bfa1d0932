// Serial port natives through a real JVM, on pseudo-terminals in the sandbox.
#include <time.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace {

class SerialPort : public th::JvmTest {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    th::JvmTest::SetUp();
    pty = th::place_pty("/dev/ttyJAVA0");
  }
  void TearDown() override {
    if (!th::sandbox_active()) return;
    th::close_pty(&pty);
    th::remove_path("/dev/ttyJAVA0");
    th::JvmTest::TearDown();
  }
  jobject open(const char *path, int speed, int data = 8, int stop = 1, jchar parity = 'N',
               jchar flow = 'N') {
    jstring p = path ? env->NewStringUTF(path) : nullptr;
    return call_object(nativeSerialPortOpen, p, speed, data, stop, parity, flow);
  }
  // The number in a FileDescriptor field (by default the one this run expects
  // the library to use).
  int fd_of(jobject port, const char *field = th::descriptor_field()) {
    jclass c = env->FindClass("java/io/FileDescriptor");
    jfieldID f = env->GetFieldID(c, field, "I");
    return env->GetIntField(port, f);
  }
  jobject file_descriptor(const char *field, int fd) {
    jclass c = env->FindClass("java/io/FileDescriptor");
    jobject o = env->NewObject(c, env->GetMethodID(c, "<init>", "()V"));
    env->SetIntField(o, env->GetFieldID(c, field, "I"), fd);
    return o;
  }
  bool has_field(const char *field) {
    jclass c = env->FindClass("java/io/FileDescriptor");
    const bool found = env->GetFieldID(c, field, "I") != nullptr;
    if (!found) env->ExceptionClear();  // the NoSuchFieldError of our own lookup
    return found;
  }
  jint read(jobject port, jbyteArray a, jint n) { return call_int(nativeSerialPortRead, port, a, n); }
  jint write(jobject port, jbyteArray a, jint n) { return call_int(nativeSerialPortWrite, port, a, n); }
  void close(jobject port) { call_void(nativeSerialPortClose, port); }

  th::Pty pty;
};

TEST_F(SerialPort, RoundTrip) {
  jobject port = open("/dev/ttyJAVA0", 115200);
  ASSERT_NE(port, nullptr);
  const int fd = fd_of(port);
  EXPECT_GE(fd, 1);

  jbyteArray out = th::new_byte_array(env, {'p', 'i', 'n', 'g', 0x00, 0xFF});
  EXPECT_EQ(write(port, out, 6), 6);
  const auto sent = th::read_exact(pty.master, 6, 1000);
  EXPECT_EQ(sent, (std::vector<uint8_t>{'p', 'i', 'n', 'g', 0x00, 0xFF}));

  th::write_all(pty.master, "abc", 3);
  ASSERT_TRUE(th::wait_readable(fd));
  jbyteArray in = th::new_byte_array(env, std::vector<uint8_t>(64, 0xEE));
  EXPECT_EQ(read(port, in, 64), 3);
  std::vector<uint8_t> expect(64, 0xEE);
  expect[0] = 'a';
  expect[1] = 'b';
  expect[2] = 'c';
  EXPECT_EQ(th::byte_array(env, in), expect);

  const int fds = th::count_open_fds();
  close(port);
  EXPECT_EQ(th::count_open_fds(), fds - 1);
  // the object keeps the old number
  EXPECT_EQ(fd_of(port), fd);
}

// The suite runs twice: with OpenJDK's FileDescriptor (only "fd") and with one
// patched to carry Android's "descriptor" as well, kept apart from "fd" so
// that a port works only through the field the library should use.
TEST_F(SerialPort, UsesAndroidsFieldWhereTheClassHasIt) {
  const bool android = th::java_base_patch() != nullptr;
  ASSERT_EQ(has_field("descriptor"), android) << "the JVM's FileDescriptor is not the one this run needs";
  ASSERT_TRUE(has_field("fd"));

  jobject port = open("/dev/ttyJAVA0", 115200);
  ASSERT_NE(port, nullptr);
  const int fd = fd_of(port);
  EXPECT_GE(fd, 1);
  if (android) {
    EXPECT_EQ(fd_of(port, "fd"), -1) << "OpenJDK's field was written as well";
  }

  jbyteArray a = th::new_byte_array(env, {'o', 'k'});
  if (android) {
    // The live number in "fd" alone is not a port; in "descriptor" alone it is.
    EXPECT_EQ(write(file_descriptor("fd", fd), a, 2), -1);
    EXPECT_TRUE(th::read_until_quiet(pty.master, 100).empty());
    EXPECT_EQ(write(file_descriptor("descriptor", fd), a, 2), 2);
    EXPECT_EQ(th::read_exact(pty.master, 2, 1000), (std::vector<uint8_t>{'o', 'k'}));
  }
  EXPECT_EQ(write(port, a, 2), 2);
  EXPECT_EQ(th::read_exact(pty.master, 2, 1000), (std::vector<uint8_t>{'o', 'k'}));

  const int fds = th::count_open_fds();
  close(port);
  EXPECT_EQ(th::count_open_fds(), fds - 1);
}

TEST_F(SerialPort, RefusedOpensGiveNullAndLeaveNothingOpen) {
  const int fds = th::count_open_fds();
  EXPECT_EQ(open("/dev/ttyJAVA0", 9600, 8, 1, 'Q', 'N'), nullptr);
  EXPECT_EQ(open("/dev/ttyJAVA0", 9600, 8, 1, 'N', 'Z'), nullptr);
  EXPECT_EQ(open("/dev/ttyJAVA0", 0), nullptr);
  EXPECT_EQ(open("/dev/ttyJAVA0", 12345), nullptr);
  EXPECT_EQ(open("/dev/missing", 9600), nullptr);
  EXPECT_EQ(open(nullptr, 9600), nullptr);
  // a parity letter whose low 8 bits are 'E' still counts as 'E'
  jobject port = open("/dev/ttyJAVA0", 9600, 8, 1, static_cast<jchar>(0x0145), 'N');
  EXPECT_NE(port, nullptr);
  if (port) close(port);
  EXPECT_EQ(th::count_open_fds(), fds);
}

TEST_F(SerialPort, ReadLengthsAndArrays) {
  jobject port = open("/dev/ttyJAVA0", 115200);
  ASSERT_NE(port, nullptr);
  jbyteArray a = th::new_byte_array(env, std::vector<uint8_t>(8, 0x55));

  th::write_all(pty.master, "xyz", 3);
  ASSERT_TRUE(th::wait_readable(fd_of(port)));
  EXPECT_EQ(read(port, a, 0), 0);                                   // untouched
  EXPECT_EQ(th::byte_array(env, a), std::vector<uint8_t>(8, 0x55));
  EXPECT_EQ(read(port, a, -1), -1);
  EXPECT_EQ(read(port, nullptr, 4), -1);
  EXPECT_EQ(read(nullptr, a, 4), -1);
  EXPECT_EQ(read(port, a, 8), 3);  // still there after the refused calls

  // a length beyond the array takes no more than the array holds: nothing is lost
  th::write_all(pty.master, "0123456789AB", 12);
  ASSERT_TRUE(th::wait_readable(fd_of(port)));
  EXPECT_EQ(read(port, a, 1000), 8);
  EXPECT_EQ(th::byte_array(env, a), (std::vector<uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7'}));
  EXPECT_EQ(read(port, a, 8), 4);
  close(port);
}

TEST_F(SerialPort, WriteLengthsAndArrays) {
  jobject port = open("/dev/ttyJAVA0", 115200);
  ASSERT_NE(port, nullptr);
  jbyteArray a = th::new_byte_array(env, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(write(port, a, 6), -1);
  EXPECT_EQ(write(port, a, -1), -1);
  EXPECT_EQ(write(port, nullptr, 1), -1);
  EXPECT_EQ(write(nullptr, a, 1), -1);
  EXPECT_TRUE(th::read_until_quiet(pty.master, 100).empty());  // nothing went out
  EXPECT_EQ(write(port, a, 0), 0);
  EXPECT_EQ(write(port, a, 3), 3);
  const auto got = th::read_exact(pty.master, 3, 1000);
  EXPECT_EQ(std::string(got.begin(), got.end()), "hel");
  close(port);
  close(nullptr);  // nothing happens
  // after close the descriptor is gone: reads and writes fail
  EXPECT_EQ(write(port, a, 1), -1);
}


TEST_F(SerialPort, SilentReadTiming) {
  jbyteArray a = env->NewByteArray(16);
  const struct { int speed; double lo, hi; } cases[] = {{9600, 0.3, 2.0}, {115200, 0.05, 0.35}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.speed);
    jobject port = open("/dev/ttyJAVA0", c.speed);
    ASSERT_NE(port, nullptr);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(read(port, a, 16), 0);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double s = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GT(s, c.lo);
    EXPECT_LT(s, c.hi);
    close(port);
  }
}

}  // namespace
