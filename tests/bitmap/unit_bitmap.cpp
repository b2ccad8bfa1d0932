// The pixel work of both conversions on plain buffers, against the
// straightforward full-plane versions in dither_reference.h.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <math.h>
#include <random>
#include <iterator>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "dither_reference.h"
#include "harness.h"

namespace {

// A pixel plane with stride - 4 * width spare bytes after each row.
struct Plane {
  uint32_t w = 0, h = 0, stride = 0;
  std::vector<uint8_t> bytes;
  uint8_t *px(uint32_t x, uint32_t y) { return &bytes[static_cast<size_t>(y) * stride + 4 * x]; }
  const uint8_t *px(uint32_t x, uint32_t y) const {
    return &bytes[static_cast<size_t>(y) * stride + 4 * x];
  }
};

enum class Fill { kRandom, kGradient, kPhoto, kFlat128, kExtremes };

const char *fill_name(Fill f) {
  switch (f) {
    case Fill::kRandom: return "random";
    case Fill::kGradient: return "gradient";
    case Fill::kPhoto: return "photo";
    case Fill::kFlat128: return "flat128";
    case Fill::kExtremes: return "extremes";
  }
  return "?";
}

Plane make_plane(uint32_t w, uint32_t h, uint32_t pad, Fill fill, uint32_t seed) {
  Plane p;
  p.w = w;
  p.h = h;
  p.stride = 4 * w + pad;
  p.bytes.resize(static_cast<size_t>(p.stride) * h);
  std::mt19937 rng(seed);
  // Spare bytes and every channel get noise, so that reading the wrong
  // channel or touching the padding shows.
  for (auto &b : p.bytes) b = static_cast<uint8_t>(rng());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t *q = p.px(x, y);
      int v = q[2];
      switch (fill) {
        case Fill::kRandom: break;
        case Fill::kGradient: v = w > 1 ? static_cast<int>(255 * x / (w - 1)) : 0; break;
        case Fill::kPhoto: {
          // smooth shapes with a little grain, as a scanned photograph
          const double fx = static_cast<double>(x) / (w ? w : 1), fy = static_cast<double>(y) / (h ? h : 1);
          const double s = 0.5 + 0.3 * sin(fx * 9.0) * cos(fy * 7.0) + 0.2 * (fy - 0.5);
          v = static_cast<int>(s * 255.0) + static_cast<int>(rng() % 9) - 4;
          v = v < 0 ? 0 : v > 255 ? 255 : v;
          break;
        }
        case Fill::kFlat128: v = 128; break;
        case Fill::kExtremes: v = (rng() & 1) ? 255 : 0; break;
      }
      q[2] = static_cast<uint8_t>(v);
      if (fill != Fill::kRandom) q[0] = q[1] = q[2];
    }
  }
  return p;
}

struct Size {
  uint32_t w, h, pad;
};

// The smallest sizes around each kernel's reach, odd sizes, and wide strides.
constexpr Size kSizes[] = {
    {0, 0, 0},  {0, 5, 8},   {5, 0, 0},   {1, 1, 0},    {2, 2, 0},   {3, 2, 0},
    {2, 3, 4},  {4, 2, 0},   {4, 3, 0},   {3, 3, 0},    {4, 4, 0},   {5, 2, 0},
    {5, 3, 0},  {6, 3, 12},  {7, 5, 0},   {13, 9, 4},   {31, 17, 64}, {64, 3, 0},
    {3, 64, 0}, {97, 61, 20}, {576, 24, 0}, {200, 150, 4000},
};

constexpr int kThresholds[] = {-300, -1, 0, 1, 64, 127, 128, 129, 200, 254, 255, 256, 257, 1000};
// Fewer for the large planes, which are there for long error chains.
constexpr int kFewThresholds[] = {-1, 0, 128, 255, 256, 257};

TEST(BitmapDither, MatchesFullPlaneReference) {
  const Fill fills[] = {Fill::kRandom, Fill::kGradient, Fill::kPhoto, Fill::kFlat128,
                        Fill::kExtremes};
  uint32_t seed = 1;
  for (const Size &s : kSizes) {
    for (Fill f : fills) {
      const Plane original = make_plane(s.w, s.h, s.pad, f, seed++);
      const bool large = static_cast<uint64_t>(s.w) * s.h > 2000;
      const std::vector<int> thresholds =
          large ? std::vector<int>(std::begin(kFewThresholds), std::end(kFewThresholds))
                : std::vector<int>(std::begin(kThresholds), std::end(kThresholds));
      for (int type = -1; type <= 6; ++type) {
        for (int t : thresholds) {
          for (bool invert : {false, true}) {
            Plane got = original, want = original;
            ASSERT_TRUE(bitmap_dither(got.bytes.data(), s.w, s.h, got.stride, t, invert, type));
            ASSERT_TRUE(ref::dither(want.bytes.data(), s.w, s.h, want.stride, t, invert, type));
            if (got.bytes != want.bytes) {
              size_t i = 0;
              while (got.bytes[i] == want.bytes[i]) ++i;
              FAIL() << s.w << "x" << s.h << " pad " << s.pad << " " << fill_name(f) << " type "
                     << type << " threshold " << t << " invert " << invert
                     << ": first difference at byte " << i << " (row " << i / got.stride
                     << ", byte " << i % got.stride << ")";
            }
          }
        }
      }
    }
  }
}

TEST(BitmapDither, LargePhotoMatchesReferenceForEveryKernel) {
  const Plane original = make_plane(576, 700, 0, Fill::kPhoto, 99);
  for (int type = 0; type < 6; ++type) {
    Plane got = original, want = original;
    ASSERT_TRUE(bitmap_dither(got.bytes.data(), got.w, got.h, got.stride, 128, false, type));
    ASSERT_TRUE(ref::dither(want.bytes.data(), want.w, want.h, want.stride, 128, false, type));
    EXPECT_TRUE(got.bytes == want.bytes) << "type " << type;
  }
}

// Rows that share bytes (a stride below 4 x width) cannot come from a real
// bitmap, but the pixels still come out as the pixel-by-pixel walk leaves them.
TEST(BitmapDither, OverlappingRowsStillMatchTheReference) {
  constexpr uint32_t W = 40, H = 12;
  for (uint32_t stride : {4 * W - 8, 4 * W - 60}) {
    std::vector<uint8_t> original(static_cast<size_t>(stride) * (H - 1) + 4 * W);
    std::mt19937 rng(stride);
    for (auto &b : original) b = static_cast<uint8_t>(rng());
    for (int type = 0; type < 6; ++type) {
      std::vector<uint8_t> got = original, want = original;
      ASSERT_TRUE(bitmap_dither(got.data(), W, H, stride, 128, false, type));
      ASSERT_TRUE(ref::dither(want.data(), W, H, stride, 128, false, type));
      EXPECT_TRUE(got == want) << "stride " << stride << " type " << type;
    }
  }
}

// The worked example: blue 128 everywhere, threshold 128. Pins the reference to
// the exact shares, and the library to the reference.
TEST(BitmapDither, FloydSteinbergWorkedExample) {
  Plane p = make_plane(4, 2, 0, Fill::kFlat128, 5);
  for (auto &b : p.bytes) b = 128;
  Plane lib = p;
  std::vector<int32_t> err;
  ASSERT_TRUE(ref::dither(p.bytes.data(), 4, 2, p.stride, 128, false, kBitmapFloydSteinberg, &err));
  auto e = [&](int x, int y) { return err[static_cast<size_t>(y) * 4 + x]; };
  // (1,0): v = 128, white, e = -127 -> -55, -23, -39, -7 (truncated, not -56).
  // (2,0): v = 128 - 55 = 73, black, e = 73 -> 31, 13, 22, 4.
  EXPECT_EQ(e(2, 0), -55);
  EXPECT_EQ(e(0, 1), -23);
  EXPECT_EQ(e(1, 1), -39 + 13);
  EXPECT_EQ(e(2, 1), -7 + 22);
  EXPECT_EQ(e(3, 0), 31);
  EXPECT_EQ(e(3, 1), 4);
  const uint8_t white[4] = {255, 255, 255, 255}, black[4] = {0, 0, 0, 255};
  EXPECT_EQ(memcmp(p.px(1, 0), white, 4), 0);
  EXPECT_EQ(memcmp(p.px(2, 0), black, 4), 0);

  ASSERT_TRUE(bitmap_dither(lib.bytes.data(), 4, 2, lib.stride, 128, false, kBitmapFloydSteinberg));
  EXPECT_TRUE(lib.bytes == p.bytes);
}

// Which pixels each kernel writes: exactly its visited range, every one of
// them opaque gray 0 or 255; the rest and the row padding keep their bytes.
TEST(BitmapDither, VisitsExactlyTheKernelRange) {
  struct Range {
    int type;
    uint32_t x_lo, x_gap, y_gap;  // columns x_lo ... W - x_gap, rows 0 ... H - y_gap
  };
  constexpr Range kRanges[] = {{0, 1, 3, 3}, {1, 2, 3, 2}, {2, 1, 2, 2},
                               {3, 2, 3, 3}, {4, 2, 3, 3}, {5, 2, 3, 3}};
  for (const Range &r : kRanges) {
    SCOPED_TRACE(r.type);
    Plane original = make_plane(11, 9, 8, Fill::kRandom, 40 + r.type);
    // Opaque pixels are never fully transparent after the call, so mark the
    // inputs transparent: a written pixel then shows by its alpha.
    for (uint32_t y = 0; y < 9; ++y)
      for (uint32_t x = 0; x < 11; ++x) original.px(x, y)[3] = 0;
    Plane p = original;
    ASSERT_TRUE(bitmap_dither(p.bytes.data(), p.w, p.h, p.stride, 128, false, r.type));
    for (uint32_t y = 0; y < 9; ++y) {
      for (uint32_t x = 0; x < 11; ++x) {
        const bool visited = x >= r.x_lo && x <= 11 - r.x_gap && y <= 9 - r.y_gap;
        const uint8_t *q = p.px(x, y);
        if (visited) {
          EXPECT_TRUE((q[0] == 0 || q[0] == 255) && q[1] == q[0] && q[2] == q[0] && q[3] == 255)
              << x << "," << y;
        } else {
          EXPECT_EQ(memcmp(q, original.px(x, y), 4), 0) << x << "," << y;
        }
      }
      EXPECT_EQ(memcmp(p.px(0, y) + 44, original.px(0, y) + 44, 8), 0) << "padding of row " << y;
    }
  }
}

TEST(BitmapDither, InvertIsTheExactNegativeOverVisitedPixels) {
  const Plane original = make_plane(40, 30, 4, Fill::kPhoto, 7);
  for (int type = 0; type < 6; ++type) {
    SCOPED_TRACE(type);
    Plane plain = original, inv = original;
    ASSERT_TRUE(bitmap_dither(plain.bytes.data(), 40, 30, plain.stride, 100, false, type));
    ASSERT_TRUE(bitmap_dither(inv.bytes.data(), 40, 30, inv.stride, 100, true, type));
    int differing = 0;
    for (uint32_t y = 0; y < 30; ++y) {
      for (uint32_t x = 0; x < 40; ++x) {
        const uint8_t *a = plain.px(x, y), *b = inv.px(x, y), *o = original.px(x, y);
        if (memcmp(a, o, 4) == 0 && memcmp(b, o, 4) == 0) continue;  // border
        ++differing;
        EXPECT_EQ(a[0] + b[0], 255) << x << "," << y;
        EXPECT_EQ(b[0], b[1]);
        EXPECT_EQ(b[0], b[2]);
        EXPECT_EQ(a[3], 255);
        EXPECT_EQ(b[3], 255);
      }
    }
    EXPECT_GT(differing, 30 * 20);
  }
}

// The blue byte is the input: pure red reads as 0 and pure blue as 255.
TEST(BitmapDither, ReadsBlueAndGoesWhiteAtEquality) {
  struct Case {
    uint8_t r, g, b;
    int threshold;
    uint8_t out;
  };
  constexpr Case kCases[] = {
      {255, 0, 0, 1, 0},     // pure red: v = 0 < 1, black
      {0, 0, 255, 255, 255}, // pure blue: v = 255 >= 255, white
      {0, 0, 100, 100, 255}, // equality: white
      {0, 0, 100, 101, 0},
      {255, 255, 0, 0, 255},     // v = 0 >= 0, white
      {255, 255, 255, 256, 0},   // above 255: the first pixel is black
      {0, 0, 0, -5, 255},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b) << " t "
                                    << c.threshold);
    // 3 x 2 with Floyd-Steinberg visits only (1, 0).
    Plane p = make_plane(3, 2, 0, Fill::kRandom, 3);
    uint8_t *q = p.px(1, 0);
    q[0] = c.r;
    q[1] = c.g;
    q[2] = c.b;
    q[3] = 17;
    ASSERT_TRUE(bitmap_dither(p.bytes.data(), 3, 2, p.stride, c.threshold, false,
                              kBitmapFloydSteinberg));
    EXPECT_EQ(q[0], c.out);
    EXPECT_EQ(q[1], c.out);
    EXPECT_EQ(q[2], c.out);
    EXPECT_EQ(q[3], 255);
  }
}

// A plane for the threshold: `lead` bytes before row 0 (so the pixels need
// not be word aligned), rows `stride` apart, and `trail` bytes after the last
// row's pixels; each of them must keep its byte.
struct BwCase {
  uint32_t w, h;
  int32_t stride_extra;  // stride = 4 * w + stride_extra; below 0 rows share bytes
  uint32_t lead, trail;
};

std::vector<BwCase> black_white_cases() {
  std::vector<BwCase> cases = {
      {0, 0, 0, 0, 0},      {0, 5, 8, 0, 3},     {5, 0, 0, 0, 0},    {1, 1, 0, 0, 0},
      {64, 64, 0, 0, 0},    {64, 64, 4, 1, 0},   {576, 8, 0, 0, 0},  {2048, 2, 12, 2, 7},
      {97, 61, 20, 3, 64},  {40, 12, -8, 0, 5},  {21, 5, -6, 1, 0},  {300, 3, 0, 2, 0},
  };
  // Every count of pixels left over after the widest step (16) and the
  // narrower ones, with and without padding, with a stride that is not a
  // multiple of 4 and with misaligned rows.
  for (uint32_t w = 1; w <= 35; ++w) {
    cases.push_back({w, 3, 0, 0, 0});
    cases.push_back({w, 3, 4, 0, 9});
    cases.push_back({w, 2, 7, w % 4, 0});
  }
  return cases;
}

std::vector<uint8_t> black_white_input(const BwCase &c, uint32_t seed) {
  const size_t stride = static_cast<size_t>(static_cast<int64_t>(4) * c.w + c.stride_extra);
  const size_t span = c.h == 0 || c.w == 0 ? 0 : (c.h - 1) * stride + 4 * static_cast<size_t>(c.w);
  std::vector<uint8_t> bytes(c.lead + span + c.trail);
  std::mt19937 rng(seed);
  for (auto &b : bytes) b = static_cast<uint8_t>(rng());
  // In a 64 x 64 plane the red bytes run through 0 ... 255 sixteen times, each
  // time shifted by 101 pixels, so every value meets every position in a
  // 16-pixel step; elsewhere they are noise.
  if (c.w == 64 && c.h == 64 && c.stride_extra == 0) {
    for (size_t i = 0; i < 4096; ++i) bytes[c.lead + 4 * i] = static_cast<uint8_t>(i + 101 * (i / 256));
  }
  return bytes;
}

// Every path this CPU runs, and the entry point, against the pixel-by-pixel
// rule (ref::black_white) for every threshold in range, with and without
// invert; the entry point also leaves the plane alone out of range.
TEST(BitmapBlackWhite, EveryPathMatchesReference) {
  size_t path_count = 0;
  const BlackWhitePath *paths = bitmap_black_white_paths(&path_count);
  std::string ran;
  for (size_t i = 0; i < path_count; ++i)
    if (paths[i].usable()) ran += std::string(" ") + paths[i].name;
  printf("threshold paths checked:%s\n", ran.c_str());

  uint32_t seed = 500;
  for (const BwCase &c : black_white_cases()) {
    const uint32_t stride = static_cast<uint32_t>(static_cast<int64_t>(4) * c.w + c.stride_extra);
    const std::vector<uint8_t> original = black_white_input(c, seed++);
    for (size_t path = 0; path <= path_count; ++path) {
      const bool entry = path == path_count;
      if (!entry && !paths[path].usable()) continue;
      const int t_lo = entry ? -1 : 1, t_hi = entry ? 256 : 254;
      for (int t = t_lo; t <= t_hi; ++t) {
        for (bool invert : {false, true}) {
          std::vector<uint8_t> got = original, want = original;
          if (entry)
            bitmap_black_white(got.data() + c.lead, c.w, c.h, stride, t, invert);
          else
            paths[path].convert(got.data() + c.lead, c.w, c.h, stride, static_cast<uint32_t>(t),
                                invert);
          ref::black_white(want.data() + c.lead, c.w, c.h, stride, t, invert);
          if (got != want) {
            size_t i = 0;
            while (got[i] == want[i]) ++i;
            FAIL() << (entry ? "bitmap_black_white" : paths[path].name) << " " << c.w << "x"
                   << c.h << " stride " << stride << " lead " << c.lead << " trail " << c.trail
                   << " threshold " << t << " invert " << invert << ": byte " << i << " is "
                   << int(got[i]) << ", not " << int(want[i]);
          }
        }
      }
    }
  }
}

// The builds that ship have their vector path (a wrong preprocessor test would
// leave only the scalar one, and the check above would not notice).
TEST(BitmapBlackWhite, BuildHasItsVectorPath) {
  size_t path_count = 0;
  const BlackWhitePath *paths = bitmap_black_white_paths(&path_count);
  std::vector<std::string> names;
  for (size_t i = 0; i < path_count; ++i) names.push_back(paths[i].name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "scalar");
  EXPECT_TRUE(paths[path_count - 1].usable());
#if defined(__x86_64__)
  const char *vector = "sse2";
#elif defined(__aarch64__)
  const char *vector = "neon";
#else
  const char *vector = nullptr;
#endif
  if (vector != nullptr) {
    bool found = false;
    for (size_t i = 0; i < path_count; ++i)
      if (names[i] == vector) found = paths[i].usable();
    EXPECT_TRUE(found) << vector << " missing or not usable";
  }
}

TEST(BitmapBlackWhite, RedByteAgainstThreshold) {
  struct Case {
    uint8_t r, g, b, a;
    int threshold;
    bool invert;
    uint8_t out;
  };
  constexpr Case kCases[] = {
      {1, 255, 255, 255, 1, false, 0},    {2, 0, 0, 255, 1, false, 255},
      {1, 255, 255, 255, 1, true, 255},   {254, 0, 0, 0, 254, false, 0},
      {255, 0, 0, 0, 254, false, 255},    {100, 0, 0, 255, 100, false, 0},
      {100, 0, 0, 255, 100, true, 255},   {0, 0, 255, 255, 200, false, 0},  // pure blue
      {255, 0, 0, 255, 1, false, 255},    {255, 0, 0, 255, 254, true, 0},   // pure red
      {180, 180, 180, 128, 90, false, 255},                                  // half transparent
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.r) << " t " << c.threshold << " inv " << c.invert);
    uint8_t px[4] = {c.r, c.g, c.b, c.a};
    bitmap_black_white(px, 1, 1, 4, c.threshold, c.invert);
    EXPECT_EQ(px[0], c.out);
    EXPECT_EQ(px[1], c.out);
    EXPECT_EQ(px[2], c.out);
    EXPECT_EQ(px[3], 255);
  }
  for (int t : {0, 255, -1, 256, 100000}) {
    uint8_t px[4] = {10, 20, 30, 40};
    bitmap_black_white(px, 1, 1, 4, t, false);
    const uint8_t same[4] = {10, 20, 30, 40};
    EXPECT_EQ(memcmp(px, same, 4), 0) << t;
  }
}

}  // namespace
