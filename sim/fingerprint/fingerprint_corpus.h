// A fixed corpus of generated gray images for the quality check, the same on
// every machine: integer arithmetic only (no libm, no standard distributions).
#pragma once

#include <stdint.h>

#include <vector>

namespace fingerprint_corpus {

// Generates gray test images from nothing but an index: make takes the kind and size from it,
// seeds a private Rng with it, draws the levels and shape parameters, then fills the pixels row by
// row. The draws share one Rng state, so adding, dropping or reordering one changes what follows
// in that image. Digest folds bytes into one 64-bit value, so large results can be compared by a
// single number.
constexpr int kImages = 1200;

enum Kind {
  kRandom,
  kTwoLevel,
  kConstant,
  kDark,
  kBright,
  kGradientX,
  kGradientY,
  kGradientDiagonal,
  kRidges,
  kNarrow,
  kClusters,
  kSaltPepper,
  kKinds
};

inline const char *kind_name(int kind) {
  // Entries follow the order of Kind; a kind added without a name here would leave a null pointer.
  static const char *const names[kKinds] = {"random",     "two-level",  "constant", "dark",
                                            "bright",     "gradient-x", "gradient-y",
                                            "gradient-d", "ridges",     "narrow",   "clusters",
                                            "salt-pepper"};
  return kind >= 0 && kind < kKinds ? names[kind] : "?";
}

struct Rng {
  uint64_t s;
  uint64_t next() {  // splitmix64
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must be positive: zero would divide by zero.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  int range(int lo, int hi) { return lo + below(hi - lo + 1); }  // inclusive
};

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

struct Image {
  int index = 0;
  int kind = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// Image i of the corpus: mostly the two sensor sizes, some odd ones.
inline Image make(int i) {
  Image im;
  im.index = i;
  im.kind = i % kKinds;
  Rng r{0x5EED0000ull + static_cast<uint64_t>(i) * 0x10001ull};
  static const int odd[][2] = {{1, 1}, {3, 7}, {16, 16}, {200, 152}, {64, 48}, {255, 3}};
  // The size changes only after a full round of the twelve kinds. Of eight rounds four are 192 x
  // 192, three 152 x 200 and one odd; image 84 gives 84 / 12 = 7, the first odd one, 1 x 1.
  const int sel = (i / kKinds) % 8;
  if (sel < 4) {
    im.width = 192;
    im.height = 192;
  } else if (sel < 7) {
    im.width = 152;
    im.height = 200;
  } else {
    const int o = (i / (kKinds * 8)) % 6;
    im.width = odd[o][0];
    im.height = odd[o][1];
  }
  const int w = im.width, h = im.height;
  im.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  uint8_t *px = im.pixels.data();
  // Stopping a at 254 leaves b at least one value, so a < b holds for every image.
  const int a = r.range(0, 254), b = r.range(a + 1, 255);
  const int share = r.range(1, 99);
  const int noise = r.range(0, 24);
  const int fx = r.range(3, 17), fy = r.range(3, 17), period = r.range(5, 14);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int v = 0;
      switch (im.kind) {
        case kRandom: v = r.below(256); break;
        case kTwoLevel: v = r.below(100) < share ? a : b; break;
        case kConstant: v = a; break;
        case kDark:  // a heavy press: mostly dark, a few light pixels
          v = r.below(100) < 96 ? r.range(a / 8, a / 8 + 10 + noise) : r.range(200, 255);
          break;
        case kBright: v = r.range(180 - noise, 255); break;
        // The width test avoids a division by zero in the one-pixel-wide image.
        case kGradientX: v = w > 1 ? x * 255 / (w - 1) : 0; break;
        case kGradientY: v = h > 1 ? a + (b - a) * y / (h - 1) : a; break;
        case kGradientDiagonal: v = (x + y) * 255 / (w + h) + r.range(-noise, noise); break;
        case kRidges: {
          // Ridge-like bands: a triangle wave across an oblique direction,
          // dark inside an ellipse of contact, light paper outside.
          const int t = (x * fx + y * fy) / 8 % (2 * period);
          // Folds t into a rise and a fall: with period 5, t = 0 to 9 gives 0 1 2 3 4 5 4 3 2 1.
          const int tri = t < period ? t : 2 * period - t;
          const int64_t dx = 2 * x - w, dy = 2 * y - h, W = w, H = h;
          const bool inside = dx * dx * H * H + dy * dy * W * W < W * W * H * H * 3;
          v = inside ? a / 4 + tri * (b - a / 4) / period : 230;
          v += r.range(-noise, noise);
          break;
        }
        case kNarrow: v = a + r.range(-2, 2); break;
        case kClusters: {
          const int c = r.below(3);
          v = (c == 0 ? a / 2 : c == 1 ? a : (a + b) / 2 + 40) + r.range(-noise, noise);
          break;
        }
        case kSaltPepper: {
          const int q = r.below(100);
          // With share 40, q from 0 to 9 gives 0 and q from 91 to 99 gives 255; a share below 4
          // leaves the image flat at a.
          v = q < share / 4 ? 0 : q > 100 - share / 4 ? 255 : a;
          break;
        }
      }
      px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = clamp8(v);
    }
  }
  return im;
}

// FNV-1a, 64 bits.
struct Digest {
  uint64_t h = 0xCBF29CE484222325ull;
  void add(const void *data, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 0x100000001B3ull;
    }
  }
  // The bytes go in lowest first whatever the host's byte order, so 0x01020304 is hashed as 04 03
  // 02 01.
  void add32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    add(b, 4);
  }
};

}  // namespace fingerprint_corpus
