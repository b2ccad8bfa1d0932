// The two bitmap natives through a real JVM on the host Bitmap class: the
// entry checks and their messages, the lock discipline, and the pixels
// against the straightforward versions in dither_reference.h.
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "dither_reference.h"
#include "harness.h"
#include "hooks.h"

namespace {

// Runs the threshold and dithering natives on bitmaps whose pixels sit in a direct ByteBuffer, so
// the tests can fill and read them without going through the code under test. A test prepares the
// bytes, keeps a copy or computes a reference result from them, makes the call, and then compares
// the whole buffer or chosen pixels. Where locking matters it also reads the counters held in the
// Java object's fields. The fixture's helpers share the class and ids that SetUp looks up, and a
// log position that separates one call's lines from earlier ones.
constexpr int kRgba8888 = 1, kRgb565 = 4, kAlpha8 = 8;

class Bitmaps : public th::JvmTest {
 protected:
  void SetUp() override {
    th::JvmTest::SetUp();
    bitmap_class_ = env->FindClass("android/graphics/Bitmap");
    // A fatal failure here makes googletest skip the test body, so no helper runs with a null
    // class; the two lookups below need the class as well.
    ASSERT_NE(bitmap_class_, nullptr);
    ctor_ = env->GetMethodID(bitmap_class_, "<init>", "(IIII)V");
    pixels_field_ = env->GetFieldID(bitmap_class_, "pixels", "Ljava/nio/ByteBuffer;");
  }

  jobject make(int w, int h, int stride, int format = kRgba8888) {
    return env->NewObject(bitmap_class_, ctor_, w, h, stride, format);
  }
  // A bitmap filled with noise in every byte, padding included.
  jobject make_noise(int w, int h, int stride, uint32_t seed, int format = kRgba8888) {
    jobject bm = make(w, h, stride, format);
    // A fixed seed makes the noise the same on each run, so a mismatch can be reproduced.
    std::mt19937 rng(seed);
    uint8_t *p = pixels(bm);
    const size_t n = size(bm);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
    return bm;
  }
  // The pointer outlives the deleted local reference because the bitmap's own field keeps the
  // buffer alive. It must not be used once the bitmap itself can be collected.
  uint8_t *pixels(jobject bm) {
    jobject buf = env->GetObjectField(bm, pixels_field_);
    auto *p = static_cast<uint8_t *>(env->GetDirectBufferAddress(buf));
    env->DeleteLocalRef(buf);
    return p;
  }
  // The capacity counts row padding too, so noise and comparisons built on it also cover bytes
  // that lie outside the image.
  size_t size(jobject bm) {
    jobject buf = env->GetObjectField(bm, pixels_field_);
    const jlong n = env->GetDirectBufferCapacity(buf);
    env->DeleteLocalRef(buf);
    return static_cast<size_t>(n);
  }
  // Returns a copy, not a view: a snapshot taken before a call stays as it was while the native
  // rewrites the buffer in place.
  std::vector<uint8_t> bytes(jobject bm) {
    const uint8_t *p = pixels(bm);
    return std::vector<uint8_t>(p, p + size(bm));
  }
  jint field(jobject bm, const char *name) {
    return env->GetIntField(bm, env->GetFieldID(bitmap_class_, name, "I"));
  }
  void set_field(jobject bm, const char *name, jint v) {
    env->SetIntField(bm, env->GetFieldID(bitmap_class_, name, "I"), v);
  }
  void black_white(jobject bm, int threshold, bool invert) {
    call_void(nativeBitmapToBlackWhite, bm, threshold, static_cast<jboolean>(invert));
  }
  void dither(jobject bm, int threshold, bool invert, int type) {
    call_void(nativeBitmapToGrayDithering, bm, threshold, static_cast<jboolean>(invert), type);
  }
  // Log lines written since the last call of this.
  std::vector<th::LogLine> new_log() {
    auto all = log_so_far();
    std::vector<th::LogLine> fresh(all.begin() + static_cast<ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  jmethodID ctor_ = nullptr;
  jclass bitmap_class_ = nullptr;
  jfieldID pixels_field_ = nullptr;
  size_t seen_ = 0;
};

// Both natives share the entry steps: each platform failure and each refused
// format logs its one line and leaves the bitmap as it was, unlocked.
TEST_F(Bitmaps, EntryFailuresLogAndTouchNothing) {
  struct Case {
    const char *what;
    int format, info_result, lock_result;
    const char *message;
    int unlocks;
  };
  const Case kCases[] = {
      {"getInfo fails", kRgba8888, -3, 0, "AndroidBitmap_getInfo() failed ! error=-3", 0},
      {"RGB_565", kRgb565, 0, 0, "Bitmap format is not RGBA_8888 !", 0},
      {"ALPHA_8", kAlpha8, 0, 0, "Bitmap format is not RGBA_8888 !", 0},
      {"lockPixels fails", kRgba8888, 0, -4, "AndroidBitmap_lockPixels() failed ! error=-4", 0},
  };
  for (const Case &c : kCases) {
    for (int native = 0; native < 2; ++native) {
      SCOPED_TRACE(testing::Message() << c.what << (native ? " dithering" : " threshold"));
      // The noise goes in before the failure codes are set, and the bitmap is new for each native,
      // so neither counts nor codes carry over from the previous round.
      jobject bm = make_noise(8, 6, 32, 11, c.format);
      set_field(bm, "infoResult", c.info_result);
      set_field(bm, "lockResult", c.lock_result);
      const auto before = bytes(bm);
      new_log();
      if (native == 0)
        black_white(bm, 128, false);
      else
        dither(bm, 128, false, 2);
      EXPECT_EQ(bytes(bm), before);
      EXPECT_EQ(field(bm, "lockCount"), 0);
      EXPECT_EQ(field(bm, "unlockCount"), c.unlocks);
      const auto log = new_log();
      // Fatal, because the checks below index the first line and an empty log has none.
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].priority, 'E');
      EXPECT_EQ(log[0].text, c.message);
      env->DeleteLocalRef(bm);
    }
  }
}

// Calls that change nothing still lock and unlock once, silently.
TEST_F(Bitmaps, NoOpCallsLockAndUnlockOnce) {
  struct Case {
    const char *what;
    int w, h;
    bool threshold_call;
    int threshold, type;
  };
  const Case kCases[] = {
      {"threshold 0", 9, 4, true, 0, 0},        {"threshold 255", 9, 4, true, 255, 0},
      {"threshold -7", 9, 4, true, -7, 0},      {"threshold 1000", 9, 4, true, 1000, 0},
      {"zero height bw", 9, 0, true, 128, 0},   {"zero width bw", 0, 4, true, 128, 0},
      {"type 6", 9, 4, false, 128, 6},          {"type -1", 9, 4, false, 128, -1},
      {"2x2 Floyd-Steinberg", 2, 2, false, 128, 2}, {"4x4 Stucki", 4, 4, false, 128, 5},
      {"zero height dither", 9, 0, false, 128, 2},  {"zero width dither", 0, 4, false, 128, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // Eight bytes of padding follow each row: a width of 9 gives a stride of 44, and a width of 0
    // still gives 8.
    jobject bm = make_noise(c.w, c.h, 4 * c.w + 8, 21);
    const auto before = bytes(bm);
    new_log();
    // Inversion is on for both natives, so a call that skipped the conversion but still inverted
    // would change the noise and fail.
    if (c.threshold_call)
      black_white(bm, c.threshold, true);
    else
      dither(bm, c.threshold, true, c.type);
    EXPECT_EQ(bytes(bm), before);
    // lockCount is the balance of locks still held, while unlockCount is a running total: 0 and 1
    // together mean one lock that was given back.
    EXPECT_EQ(field(bm, "lockCount"), 0);
    EXPECT_EQ(field(bm, "unlockCount"), 1);
    EXPECT_TRUE(new_log().empty());
    env->DeleteLocalRef(bm);
  }
}

TEST_F(Bitmaps, ThresholdMatchesReferenceWithWideStride) {
  // 1 and 254 are the outermost thresholds that convert; 0 and 255 belong to the calls that change
  // nothing.
  for (int t : {1, 2, 100, 128, 253, 254}) {
    for (bool invert : {false, true}) {
      SCOPED_TRACE(testing::Message() << "threshold " << t << " invert " << invert);
      jobject bm = make_noise(37, 23, 4 * 37 + 20, static_cast<uint32_t>(t));
      std::vector<uint8_t> want = bytes(bm);
      // The reference works on the copy before the native touches the bitmap, so both start from
      // the same bytes. Comparing the full 168-byte rows also catches a write into the 20 bytes of
      // padding.
      ref::black_white(want.data(), 37, 23, 4 * 37 + 20, t, invert);
      black_white(bm, t, invert);
      EXPECT_EQ(bytes(bm), want);
      EXPECT_EQ(field(bm, "unlockCount"), 1);
      env->DeleteLocalRef(bm);
    }
  }
}

TEST_F(Bitmaps, ThresholdEdgeCases) {
  struct Case {
    const char *what;
    uint8_t r, g, b, a;
    int threshold;
    bool invert;
    uint8_t out;
  };
  // Red alone decides: it must exceed the threshold to become white, so (1, 200, 200) at threshold
  // 1 is black despite its bright green and blue.
  const Case kCases[] = {
      {"red 1 at threshold 1", 1, 200, 200, 255, 1, false, 0},
      {"red 2 at threshold 1", 2, 0, 0, 255, 1, false, 255},
      {"red 0 at threshold 1, inverted", 0, 0, 0, 255, 1, true, 255},
      {"red 254 at threshold 254", 254, 9, 9, 255, 254, false, 0},
      {"red 255 at threshold 254", 255, 9, 9, 255, 254, false, 255},
      {"equality is black", 77, 255, 255, 255, 77, false, 0},
      {"equality inverted is white", 77, 255, 255, 255, 77, true, 255},
      {"pure blue", 0, 0, 255, 255, 200, false, 0},
      {"pure red", 255, 0, 0, 255, 1, false, 255},
      {"half transparent", 200, 200, 200, 128, 100, false, 255},
      {"transparent black", 0, 0, 0, 0, 100, false, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    jobject bm = make(1, 1, 4);
    uint8_t *p = pixels(bm);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
    black_white(bm, c.threshold, c.invert);
    // Alpha is expected to be 255 whatever it was before, even for the fully transparent pixel.
    const uint8_t want[4] = {c.out, c.out, c.out, 255};
    EXPECT_EQ(memcmp(pixels(bm), want, 4), 0);
    env->DeleteLocalRef(bm);
  }
}

TEST_F(Bitmaps, DitheringMatchesReferenceForEveryKernel) {
  constexpr int W = 61, H = 29, S = 4 * W + 36;
  for (int type = 0; type < 6; ++type) {
    for (bool invert : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " invert " << invert);
      jobject bm = make_noise(W, H, S, 300 + type);
      // a gray ramp in blue, noise elsewhere
      uint8_t *p = pixels(bm);
      // The ramp climbs from 0 to 255 along a row and shifts by 3 per row, wrapping at 256: x = 60
      // in row 1 gives 255 + 3 = 258, stored as 2. The noise left in red and green shows up if a
      // native reads the wrong channel.
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) p[y * S + 4 * x + 2] = static_cast<uint8_t>((x * 255 / (W - 1) + y * 3) & 0xFF);
      std::vector<uint8_t> want = bytes(bm);
      ASSERT_TRUE(ref::dither(want.data(), W, H, S, 128, invert, type));
      dither(bm, 128, invert, type);
      EXPECT_EQ(bytes(bm), want);
      EXPECT_EQ(field(bm, "lockCount"), 0);
      EXPECT_EQ(field(bm, "unlockCount"), 1);
      env->DeleteLocalRef(bm);
    }
  }
}

// Blue 128 everywhere with Floyd-Steinberg at 128: the first row alternates
// white, black from x = 1, and pixel (1, 1) lands on 128 only with the
// truncated shares: its blue minus 39 (from (1,0), -127 * 5 / 16) plus 13
// (from (2,0), 73 * 3 / 16). With a blue of 154 it reaches exactly 128.
TEST_F(Bitmaps, FloydSteinbergWorkedExample) {
  constexpr int W = 12, H = 3;
  // The two values straddle the threshold: 153 - 39 + 13 = 127 is black, 154 - 39 + 13 = 128 is
  // white. Rounding the negative share down to -40 would leave 154 at 127 and fail the second
  // round.
  for (int b11 : {153, 154}) {
    SCOPED_TRACE(b11);
    jobject bm = make(W, H, 4 * W);
    uint8_t *p = pixels(bm);
    // Alpha is filled with 128 as well, so a converted pixel, whose alpha becomes 255, differs
    // from an untouched one in that byte too.
    memset(p, 128, 4 * W * H);
    p[1 * 4 * W + 4 * 1 + 2] = static_cast<uint8_t>(b11);
    dither(bm, 128, false, 2);
    // Tracing the row: 128 turns white with error -127, whose 7/16 share is -55, so x = 2 holds 73
    // and turns black. Its share of 31 lifts x = 3 to 159, which is white again.
    for (int x = 1; x <= W - 2; ++x) {
      const uint8_t g = (x % 2 == 1) ? 255 : 0;
      const uint8_t want[4] = {g, g, g, 255};
      EXPECT_EQ(memcmp(p + 4 * x, want, 4), 0) << "x " << x;
    }
    EXPECT_EQ(p[1 * 4 * W + 4 * 1], b11 == 154 ? 255 : 0);
    // the untouched border: column 0, column W - 1, row H - 1
    const uint8_t gray[4] = {128, 128, 128, 128};
    for (int y = 0; y < H; ++y) {
      EXPECT_EQ(memcmp(p + y * 4 * W, gray, 4), 0);
      EXPECT_EQ(memcmp(p + y * 4 * W + 4 * (W - 1), gray, 4), 0);
    }
    for (int x = 2; x < W - 1; ++x) EXPECT_EQ(memcmp(p + 2 * 4 * W + 4 * x, gray, 4), 0);
    env->DeleteLocalRef(bm);
  }
}

// Without memory for the error rows nothing changes and the lock is returned.
TEST_F(Bitmaps, FailedAllocationLeavesBitmapUnlockedAndUnchanged) {
  // The width is there to push the error rows past the 64 KiB limit set below; at four bytes a
  // column, one row would take 80,000 bytes.
  constexpr int W = 20000, H = 3;
  for (int type = 0; type < 6; ++type) {
    SCOPED_TRACE(type);
    jobject bm = make_noise(W, H, 4 * W, 77);
    const auto before = bytes(bm);
    {
      // callocs of this thread of 64 KiB or more fail (the JVM's own small requests pass)
      hooks::Alloc big;
      big.malloc = false;
      big.min = 64 * 1024;
      big.this_thread = true;
      big.fail = -1;
      // The inner block ends the forced failures before the second call, which has to find memory
      // again.
      hooks::Scoped failing(hooks::watch_alloc(big));
      ASSERT_NE(failing.id(), 0) << "the allocator is not the program's to watch";
      dither(bm, 128, false, type);
      // Shows that the native really met a failed allocation; without this, an unchanged bitmap
      // could just mean that the call had nothing to do.
      EXPECT_GE(hooks::alloc_counts(failing.id()).failed, 1);
    }
    EXPECT_EQ(bytes(bm), before);
    EXPECT_EQ(field(bm, "lockCount"), 0);
    EXPECT_EQ(field(bm, "unlockCount"), 1);
    // the same call with memory converts
    dither(bm, 128, false, type);
    // Proves that three rows are enough for each kernel to change something, so the unchanged
    // bytes above came from the failed allocation and not from the bitmap's size.
    EXPECT_NE(bytes(bm), before);
    // The total is 2 because the same bitmap went through both calls, the failed one and this one.
    EXPECT_EQ(field(bm, "unlockCount"), 2);
    env->DeleteLocalRef(bm);
  }
}

}  // namespace
