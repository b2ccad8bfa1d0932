// The fingerprint natives through a real JVM, on the fake sensor at
// /dev/fingerprint in the device sandbox, with "ro.fp.type" from the host
// properties file.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bmp_check.h"
#include "deinit_waits.h"
#include "fingerprint_sim.h"
#include "harness.h"

// The fingerprint sensor (one at a time: see fingerprint_sim.h).
static fingerprint_sim::Sensor sensor;

namespace {

constexpr char kProps[] = "/dev/fp-test.properties";

class FingerPrint : public th::JvmTest {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    th::JvmTest::SetUp();
    set_type("fpc1020");
    fingerprint_sim::Config cfg;
    cfg.skip_sleeps = true;
    ASSERT_TRUE(sensor.start(cfg));
  }
  void TearDown() override {
    if (!th::sandbox_active()) return;
    // leave the sensor closed for the next test
    while (deinit() != -1) {
    }
    sensor.stop();
    unsetenv("TESSARON_SYSTEM_PROPERTIES");
    th::remove_path(kProps);
    th::JvmTest::TearDown();
  }
  // nullptr: no such property in the file.
  void set_type(const char *value) {
    std::string text = "ro.mcr.type=fpc1020\nro.fp.typex=fpc1020\n";
    if (value != nullptr) text += std::string("ro.fp.type=") + value + "\n";
    th::place_file(kProps, text);
    setenv("TESSARON_SYSTEM_PROPERTIES", kProps, 1);
  }
  jint init() { return call_int(nativeFingerPrintInit); }
  jint deinit() { return call_int(nativeFingerPrintDeinit); }
  jint width() { return call_int(nativeFingerPrintGetImageWidth); }
  jint height() { return call_int(nativeFingerPrintGetImageHeight); }
  jint image(jbyteArray a) { return call_int(nativeFingerPrintGetImage, a); }
  jbyteArray filled(size_t n) { return th::new_byte_array(env, std::vector<uint8_t>(n, 0xCD)); }
  static bool untouched(const std::vector<uint8_t> &a) {
    for (uint8_t b : a)
      if (b != 0xCD) return false;
    return true;
  }

};

TEST_F(FingerPrint, TypePropertyChoosesTheModel) {
  const struct {
    const char *value;  // nullptr: absent
    int model;
  } cases[] = {
      {"fpc1020", 1}, {"fpc1020abc", 1}, {"fpc1020 v2", 1}, {"FPC1020", 0}, {"Fpc1020", 0},
      {"fpc102", 0},  {"", 0},          {nullptr, 0},      {"xfpc1020", 0}, {"fpc1021", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : std::string("absent"));
    set_type(c.value);
    const int w = c.model == 1 ? 192 : 152, h = c.model == 1 ? 192 : 200;
    EXPECT_EQ(width(), w);
    EXPECT_EQ(height(), h);
    ASSERT_TRUE(sensor.start(fingerprint_sim::Config()));
    EXPECT_EQ(init(), 0);
    // model 0 is identified over SPI, model 1 is not
    EXPECT_EQ(sensor.received().size(), c.model == 1 ? 0u : 2u);
    EXPECT_EQ(width(), w);
    EXPECT_EQ(height(), h);
    EXPECT_EQ(deinit(), 0);
    EXPECT_EQ(width(), w);
    EXPECT_EQ(height(), h);
    // and the same after a failed Init
    sensor.stop();
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(width(), w);
    EXPECT_EQ(height(), h);
  }
  // no properties file at all
  unsetenv("TESSARON_SYSTEM_PROPERTIES");
  EXPECT_EQ(width(), 152);
  EXPECT_EQ(height(), 200);
}

TEST_F(FingerPrint, DeinitOnlyWhenOpen) {
  const int fds = th::count_open_fds();
  EXPECT_EQ(deinit(), -1);  // closed, as at load
  EXPECT_EQ(th::count_open_fds(), fds);
  EXPECT_EQ(init(), 0);
  EXPECT_EQ(th::count_open_fds(), fds + 1);
  EXPECT_EQ(deinit(), 0);
  EXPECT_EQ(th::count_open_fds(), fds);
  EXPECT_EQ(deinit(), -1);
  EXPECT_EQ(th::count_open_fds(), fds);
}

TEST_F(FingerPrint, FailedInitLeavesTheSensorClosed) {
  const int fds = th::count_open_fds();
  // no node
  sensor.stop();
  EXPECT_EQ(init(), -1);
  EXPECT_EQ(deinit(), -1);
  // model 0 that does not identify
  set_type("");
  fingerprint_sim::Config cfg;
  cfg.ident[7] = 0x11;
  ASSERT_TRUE(sensor.start(cfg));
  EXPECT_EQ(init(), -1);
  EXPECT_EQ(deinit(), -1);
  EXPECT_EQ(th::count_open_fds(), fds);
}

TEST_F(FingerPrint, SecondInitClosesTheEarlierDescriptor) {
  const int fds = th::count_open_fds();
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(th::count_open_fds(), fds + 1);
  EXPECT_EQ(deinit(), 0);
  EXPECT_EQ(th::count_open_fds(), fds);
  EXPECT_EQ(deinit(), -1);
  // a second Init that fails leaves the sensor closed, not half open
  ASSERT_EQ(init(), 0);
  sensor.stop();
  EXPECT_EQ(init(), -1);
  EXPECT_EQ(th::count_open_fds(), fds - 1);  // the fake's end went too
  EXPECT_EQ(deinit(), -1);
  jbyteArray a = filled(1078 + 36864);
  EXPECT_EQ(image(a), -1);
}

TEST_F(FingerPrint, GetImageRefusesClosedNullAndShortArrays) {
  jbyteArray a = filled(1078 + 36864);
  EXPECT_EQ(image(a), -1);  // closed
  sensor.feed(fingerprint_sim::limit_image(36864, 100));
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(image(nullptr), -1);
  jbyteArray short_one = filled(1078 + 36864 - 1);
  EXPECT_EQ(image(short_one), -1);
  jbyteArray empty = filled(0);
  EXPECT_EQ(image(empty), -1);
  EXPECT_TRUE(untouched(th::byte_array(env, a)));
  EXPECT_TRUE(untouched(th::byte_array(env, short_one)));
  EXPECT_TRUE(sensor.sleeps().empty()) << "a refused call captured";
  EXPECT_EQ(sensor.pending(), 36864);
}

TEST_F(FingerPrint, GetImageModel1DeliversTheWholeBmpAndItsVerdict) {
  ASSERT_EQ(init(), 0);
  const struct {
    const char *what;
    std::vector<uint8_t> image;
    int verdict;
    size_t extra;  // array bytes past the file
  } cases[] = {
      {"good, exact array", fingerprint_sim::limit_image(36864, 35000), 0, 0},
      {"too dark, longer array", fingerprint_sim::limit_image(36864, 35001), 2, 100},
      {"faint", fingerprint_sim::two_level_image(36864, 3, 90), 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sensor.feed(c.image);
    jbyteArray a = filled(1078 + 36864 + c.extra);
    EXPECT_EQ(image(a), c.verdict);
    const std::vector<uint8_t> got = th::byte_array(env, a);
    fp_test::expect_bmp(got.data(), got.size(), 192, 192, 37942, &c.image);
  }
  // one sleep before each good read; a failed capture (nothing arrives in
  // five attempts) sleeps six times
  EXPECT_EQ(sensor.sleeps().size(), 3u);
  jbyteArray a = filled(1078 + 36864);
  EXPECT_EQ(image(a), 9);
  EXPECT_TRUE(untouched(th::byte_array(env, a)));
  EXPECT_EQ(sensor.sleeps().size(), 3u + 6u);
}

TEST_F(FingerPrint, GetImageModel0) {
  set_type("none");
  ASSERT_TRUE(sensor.start(fingerprint_sim::Config()));
  ASSERT_EQ(init(), 0);
  // a model-0 file is shorter; the model 1 length is not needed
  jbyteArray short_one = filled(1078 + 30400 - 1);
  EXPECT_EQ(image(short_one), -1);
  const std::vector<uint8_t> img = fingerprint_sim::limit_image(30400, 20001);
  fingerprint_sim::Config cfg;
  cfg.pixels = img;
  cfg.poll_answers = {0, 0, 2};
  sensor.reconfigure(cfg);
  jbyteArray a = filled(1078 + 30400);
  EXPECT_EQ(image(a), 2);
  const std::vector<uint8_t> got = th::byte_array(env, a);
  fp_test::expect_bmp(got.data(), got.size(), 152, 200, 31478, &img);
  // a short read: 9 and the array untouched
  cfg.pixels.resize(30000);
  sensor.reconfigure(cfg);
  jbyteArray b = filled(1078 + 30400);
  EXPECT_EQ(image(b), 9);
  EXPECT_TRUE(untouched(th::byte_array(env, b)));
}

// A deinit during a model 0 capture that waits for a finger ends it only when
// it closes the capturing descriptor: the natives through the JVM, beside the
// exported functions of the library the JVM loaded.
TEST_F(FingerPrint, ADeinitEndsOnlyTheCaptureOnTheDescriptorItCloses) {
  set_type("");
  void *library = dlopen(th::library_path(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "the JVM has not loaded " << th::library_path();
  fp_test::Backend b;
  b.init = reinterpret_cast<int (*)(const char *, int)>(dlsym(library, "fp_init"));
  b.deinit = reinterpret_cast<int (*)(int)>(dlsym(library, "fp_deinit"));
  b.read = reinterpret_cast<int (*)(int, unsigned char *)>(dlsym(library, "fp_read"));
  ASSERT_NE(b.init, nullptr);
  ASSERT_NE(b.deinit, nullptr);
  ASSERT_NE(b.read, nullptr);
  b.locks = fp_test::library_data();
  ASSERT_NE(b.locks.hi, 0u);
  // Each call on the thread it runs on (the test's threads attach first),
  // with the exception check that -Xcheck:jni wants; an exception gives -99.
  const jclass k = cls;
  auto call = [k](jmethodID m, jbyteArray a) {
    JNIEnv *e = th::attach_current_thread();
    const jint r = a != nullptr ? e->CallStaticIntMethod(k, m, a) : e->CallStaticIntMethod(k, m);
    if (e->ExceptionCheck()) {
      e->ExceptionClear();
      return -99;
    }
    return static_cast<int>(r);
  };
  const jmethodID init_m = nativeFingerPrintInit, deinit_m = nativeFingerPrintDeinit,
                  image_m = nativeFingerPrintGetImage;
  b.java_init = [call, init_m] { return call(init_m, nullptr); };
  b.java_deinit = [call, deinit_m] { return call(deinit_m, nullptr); };
  b.java_image = [call, image_m](std::vector<uint8_t> *bytes) {
    JNIEnv *e = th::attach_current_thread();
    jbyteArray a = th::new_byte_array(e, *bytes);
    const int r = call(image_m, a);
    *bytes = th::byte_array(e, a);
    e->DeleteLocalRef(a);
    return r;
  };
  b.thread_begin = [] { th::attach_current_thread(); };
  b.thread_end = [] { th::detach_current_thread(); };
  for (const fp_test::DeinitCase &c : fp_test::kDeinitCases)
    fp_test::run_deinit_case(c, b, &sensor, "/dev/fingerprint");
  dlclose(library);
}

}  // namespace
