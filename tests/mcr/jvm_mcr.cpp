// Whole swipes through a real JVM: DeviceNative's card reader methods on the
// simulated serial and SPI readers.
#include <unistd.h>

#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "harness.h"
#include "mcr_faults.h"
#include "mcr_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Each test gets a JvmTest set up anew and drives the static natives through call_int. The
// reader's state lives in the library, not in the fixture, so TearDown closes the reader even when
// a test stopped early at a failed ASSERT.
class McrJvm : public th::JvmTest {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    th::JvmTest::SetUp();
    mcr_sim::set_mcr_type_property("", false);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp gave up early; without this check the native would be
    // called with no JvmTest::SetUp behind it.
    if (!th::sandbox_active()) return;
    // The result is ignored on purpose: a test that already closed the reader gets -1 here. The
    // call must come before the base TearDown, while the test's Java environment is still up.
    call_int(nativeMcrDeInit);
    th::JvmTest::TearDown();
  }
  jint init() { return call_int(nativeMcrInit); }
  jint deinit() { return call_int(nativeMcrDeInit); }
  jint query() { return call_int(nativeMcrQuery); }
  jint type() { return call_int(nativeMcrGetType); }
  // GetTrack into a fresh 128-byte array; the bytes of the returned length.
  Bytes track(int t, jint *length = nullptr) {
    jbyteArray a = env->NewByteArray(128);
    const jint n = call_int(nativeMcrGetTrack, t, a);
    if (length) *length = n;
    Bytes all = th::byte_array(env, a);
    env->DeleteLocalRef(a);
    // A result of 0 or below gives an empty vector, so -1 is never cast to a huge size; callers
    // that must tell 0 from -1 pass length.
    all.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return all;
  }
  void expect_card() {
    EXPECT_EQ(track(1), text(mcr_sim::kCardTrack1));
    EXPECT_EQ(track(2), text(mcr_sim::kCardTrack2));
    EXPECT_EQ(track(3), text(mcr_sim::kCardTrack3));
  }
};

TEST_F(McrJvm, SerialReaderWholeSwipes) {
  mcr_sim::SerialReader reader(mcr_sim::Config{"/dev/ttyMCR1"});
  EXPECT_EQ(type(), 0);
  ASSERT_EQ(init(), 13);
  EXPECT_EQ(reader.received().size(), 3u);

  reader.swipe(mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3));
  EXPECT_EQ(query(), 0);
  expect_card();

  mcr_sim::Encoding rev;
  rev.reversed = true;
  reader.swipe(mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3, rev));
  EXPECT_EQ(query(), 0);
  expect_card();

  // no card: -1, the last swipe is still there
  EXPECT_EQ(query(), -1);
  expect_card();

  // track 2 without data, track 3 with a broken LRC, track 1 with a parity error
  mcr_sim::Encoding lrc;
  lrc.wrong_lrc = true;
  mcr_sim::Encoding parity;
  parity.leading = mcr_sim::zero_bits(16);
  parity.trailing = mcr_sim::zero_bits(16);
  // 16 leading zero bits plus three 7-bit track 1 characters make 37, so the flipped bit falls in
  // the fourth character and not in the padding.
  parity.flip_bit = 16 + 7 * 3;
  reader.swipe(mcr_sim::record({{mcr_sim::kTag1, 0x06, mcr_sim::encode_track(1, "ABCDEF", parity)},
                                {mcr_sim::kTag2, 0x15, {}},
                                {mcr_sim::kTag3, 0x06, mcr_sim::encode_track(3, "1234", lrc)}}));
  // The query succeeds although no track is readable: errors are kept per track, as a length of 1
  // with the code as the only byte.
  EXPECT_EQ(query(), 0);
  jint n = 0;
  const Bytes t1 = track(1, &n);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(t1.size(), 1u);
  // Only the range of decode errors is pinned, not which of them the flipped bit leads to.
  EXPECT_GE(t1[0], 81);
  EXPECT_LE(t1[0], 84);
  EXPECT_EQ(track(2, &n), Bytes{85});
  EXPECT_EQ(n, 1);
  const Bytes t3 = track(3);
  ASSERT_EQ(t3.size(), 1u);
  EXPECT_NE(t3[0], 0);

  EXPECT_EQ(deinit(), 0);
  // After DeInit the old swipe must be gone: a valid track number then gives length 0, not the -1
  // of a bad track number.
  for (int t = 1; t <= 3; ++t) {
    EXPECT_EQ(track(t, &n), Bytes{});
    EXPECT_EQ(n, 0);
  }
  EXPECT_EQ(deinit(), -1);
}

TEST_F(McrJvm, GetTrackArrays) {
  mcr_sim::SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
  ASSERT_EQ(init(), 13);
  reader.swipe(mcr_sim::raw_swipe("HELLO WORLD", "1234", "99"));
  ASSERT_EQ(query(), 0);
  // With a null array the call only reports the length, 11 for "HELLO WORLD".
  EXPECT_EQ(call_int(nativeMcrGetTrack, 1, static_cast<jbyteArray>(nullptr)), 11);
  for (int t : {0, 4, -1}) {
    // The 0x55 fill shows up any write made before the track number is rejected.
    jbyteArray a = th::new_byte_array(env, Bytes(8, 0x55));
    EXPECT_EQ(call_int(nativeMcrGetTrack, t, a), -1);
    EXPECT_EQ(th::byte_array(env, a), Bytes(8, 0x55));
  }
  // an array shorter than the track: the VM's exception stays pending when
  // the native returns (its result then does not reach the caller)
  allow_exceptions = true;
  // Track 1 holds 11 bytes and the array 4; the copy is refused as a whole, so the zeros checked
  // below stay untouched.
  jbyteArray small = th::new_byte_array(env, Bytes(4, 0));
  call_int(nativeMcrGetTrack, 1, small);
  EXPECT_EQ(thrown, "java.lang.ArrayIndexOutOfBoundsException");
  EXPECT_EQ(th::byte_array(env, small), Bytes(4, 0));
}

TEST_F(McrJvm, StickySkipReaderThatDecodesItself) {
  if (!getenv("MCR_STICKY_SKIP")) GTEST_SKIP() << "runs in its own process (jvm_mcr_skip)";
  mcr_sim::Config config;
  // With this mode reply the library takes the stripe data as already decoded, which is why the
  // swipe below is sent as text_swipe and not raw_swipe.
  config.mode_reply = mcr_sim::mode_reply_13(0);
  config.path = "/dev/ttyMCR7";
  mcr_sim::SerialReader reader(config);
  ASSERT_EQ(init(), 13);
  reader.swipe(mcr_sim::text_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3));
  EXPECT_EQ(query(), 0);
  expect_card();
}

TEST_F(McrJvm, StickySpiWholeSwipes) {
  if (!getenv("MCR_STICKY_SPI")) GTEST_SKIP() << "runs in its own process (jvm_mcr_spi)";
  mcr_sim::SpiReader reader(mcr_sim::SpiConfig{"/dev/mcr", "spi"});
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(type(), 1);
  EXPECT_EQ(query(), -1);
  mcr_sim::Encoding rev;
  rev.reversed = true;
  reader.swipe(mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3, rev));
  EXPECT_EQ(query(), 0);
  expect_card();
  reader.swipe(mcr_sim::record({{mcr_sim::kTag1, 0x06, mcr_sim::encode_track(1, "AB")},
                                {mcr_sim::kTag2, 0x15, {}},
                                {mcr_sim::kTag3, 0x15, {}}}));
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(track(1), text("AB"));
  EXPECT_EQ(track(2), Bytes{85});
  EXPECT_EQ(deinit(), 0);
  // The reader's kind outlasts DeInit, so a serial test later in the same process would not start
  // from type 0.
  EXPECT_EQ(type(), 1);
}

// A DeInit that comes while a record arrives lets the query, on its own Java
// thread, judge what came: the record is parsed (0) instead of thrown away.
TEST_F(McrJvm, DeInitWhileARecordArrivesJudgesWhatCame) {
  const Bytes swipe = mcr_sim::reader_swipe("AB", "", "");
  const struct {
    const char *name;
    Bytes sent;
  } rows[] = {
      {"a whole record, in its guard", swipe},
      {"a record still arriving", Bytes(swipe.begin(), swipe.begin() + 9)},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // A JNIEnv belongs to one thread, so the fixture's env cannot serve here: each call attaches
    // the thread it runs on and detaches it afterwards. An exception is cleared before the detach
    // and turned into -99, which matches none of the expected results.
    auto on_a_java_thread = [this](jmethodID m) {
      JNIEnv *e = th::attach_current_thread();
      jint r = e->CallStaticIntMethod(cls, m);
      if (e->ExceptionCheck()) {
        e->ExceptionClear();
        r = -99;
      }
      th::detach_current_thread();
      return r;
    };
    const mcr_faults::DeinitRace race = mcr_faults::deinit_while_a_record_arrives(
        row.sent, [this] { return init(); }, [&] { return on_a_java_thread(nativeMcrQuery); },
        [&] { return on_a_java_thread(nativeMcrDeInit); });
    EXPECT_EQ(race.init, 13);
    // Without this check a DeInit that missed the read could still leave a query result of 0, and
    // the row would pass without having tested the race.
    EXPECT_TRUE(race.raised) << "the DeInit raised no cancel while the query read";
    EXPECT_EQ(race.query, 0);
    EXPECT_EQ(race.deinit, 0);
    EXPECT_EQ(race.reader, std::vector<std::string>{});
  }
}

}  // namespace
