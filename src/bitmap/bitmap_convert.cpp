// Pixel work of the two conversions, on a plain RGBA_8888 plane.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bitmap/bitmap.h"

namespace {

// Pixels are bytes R, G, B, A in memory; as 32-bit words they depend on byte order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr uint32_t kRedShift = 24;
constexpr uint32_t kOpaque = 0x000000FFu;
constexpr uint32_t kGrayUnit = 0x01010100u;
#else
constexpr uint32_t kRedShift = 0;
constexpr uint32_t kOpaque = 0xFF000000u;
constexpr uint32_t kGrayUnit = 0x00010101u;
#endif
constexpr uint32_t kBlack = kOpaque;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

inline uint32_t load_pixel(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline void store_pixel(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }

// Weights of the neighbours of pixel (x, y): rows y, y + 1, y + 2 and
// columns x - 2 ... x + 2, each share being (weight * error) / divisor
// truncated toward zero. The margins keep every neighbour inside the plane:
// columns left ... W - 1 - right and rows 0 ... H - 1 - bottom are visited.
struct DitherKernel {
  int32_t divisor;
  int32_t weights[3][5];
  uint32_t left, right, bottom;
};

constexpr DitherKernel kKernels[kBitmapKernelCount] = {
    // Atkinson: only 6/8 of the error travels on.
    {8, {{0, 0, 0, 1, 1}, {0, 1, 1, 1, 0}, {0, 0, 1, 0, 0}}, 1, 2, 2},
    // Burkes
    {32, {{0, 0, 0, 8, 4}, {2, 4, 8, 4, 2}, {0, 0, 0, 0, 0}}, 2, 2, 1},
    // Floyd-Steinberg
    {16, {{0, 0, 0, 7, 0}, {0, 3, 5, 1, 0}, {0, 0, 0, 0, 0}}, 1, 1, 1},
    // Jarvis-Judice-Ninke
    {48, {{0, 0, 0, 7, 5}, {3, 5, 7, 5, 3}, {1, 3, 5, 3, 1}}, 2, 2, 2},
    // Sierra
    {32, {{0, 0, 0, 5, 3}, {2, 4, 5, 4, 2}, {0, 2, 3, 2, 0}}, 2, 2, 2},
    // Stucki
    {42, {{0, 0, 0, 8, 4}, {2, 4, 8, 4, 2}, {1, 2, 4, 2, 1}}, 2, 2, 2},
};

// Each error row has two spare columns on either side, so that the carries
// of the current row can look two columns ahead without a bounds test.
constexpr size_t kRowPad = 2;
constexpr size_t kRingRows = 3;

inline size_t ring_row_length(uint32_t width) {
  return static_cast<size_t>(width) + 2 * kRowPad;
}

template <int T>
inline int32_t share(int row, int column, int32_t e) {
  return kKernels[T].weights[row][column] * e / kKernels[T].divisor;
}

// Diffuses over the visited range. ring holds kRingRows zeroed rows of
// ring_row_length(width) errors; row y uses ring row y % 3. The errors to the
// right on the current row travel in registers (a, b) instead of through
// memory, which keeps the per-pixel dependency chain short.
template <int T>
void dither_plane(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride,
                  int32_t threshold, uint32_t invert_mask, int32_t *ring) {
  constexpr DitherKernel k = kKernels[T];
  const size_t row_len = ring_row_length(width);
  const uint32_t x_first = k.left;
  const uint32_t x_last = width - 1 - k.right;
  const uint32_t y_last = height - 1 - k.bottom;
  for (uint32_t y = 0; y <= y_last; ++y) {
    int32_t *e0 = ring + (y % kRingRows) * row_len + kRowPad;
    int32_t *e1 = ring + ((y + 1) % kRingRows) * row_len + kRowPad;
    int32_t *e2 = ring + ((y + 2) % kRingRows) * row_len + kRowPad;
    uint8_t *row = base + static_cast<size_t>(y) * stride;
    int32_t a = e0[x_first];      // error waiting for x
    int32_t b = e0[x_first + 1];  // error waiting for x + 1
    for (uint32_t x = x_first; x <= x_last; ++x) {
      uint8_t *p = row + static_cast<size_t>(x) * 4;
      const int32_t v = static_cast<int32_t>(p[2]) + a;
      int32_t e;
      uint32_t g;
      if (v < threshold) {
        g = 0;
        e = v;
      } else {
        g = 255;
        e = v - 255;
      }
      store_pixel(p, ((g ^ invert_mask) * kGrayUnit) | kOpaque);
      a = b + share<T>(0, 3, e);
      b = e0[x + 2] + share<T>(0, 4, e);
      for (int c = 0; c < 5; ++c) {
        if (k.weights[1][c] != 0) e1[static_cast<ptrdiff_t>(x) + c - 2] += share<T>(1, c, e);
        if (k.weights[2][c] != 0) e2[static_cast<ptrdiff_t>(x) + c - 2] += share<T>(2, c, e);
      }
    }
    // This row's slot becomes row y + 3.
    memset(e0 - kRowPad, 0, row_len * sizeof(int32_t));
  }
}

using DitherFn = void (*)(uint8_t *, uint32_t, uint32_t, uint32_t, int32_t, uint32_t, int32_t *);
constexpr DitherFn kDitherFns[kBitmapKernelCount] = {
    dither_plane<0>, dither_plane<1>, dither_plane<2>,
    dither_plane<3>, dither_plane<4>, dither_plane<5>,
};

}  // namespace

void bitmap_black_white(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride,
                        int threshold, bool invert) {
  if (threshold < 1 || threshold > 254) return;
  const uint32_t t = static_cast<uint32_t>(threshold);
  const uint32_t above = invert ? kBlack : kWhite;
  const uint32_t at_or_below = invert ? kWhite : kBlack;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t *row = base + static_cast<size_t>(y) * stride;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t *p = row + static_cast<size_t>(x) * 4;
      const uint32_t red = (load_pixel(p) >> kRedShift) & 0xFFu;
      store_pixel(p, red > t ? above : at_or_below);
    }
  }
}

size_t bitmap_dither_scratch_bytes(uint32_t width) {
  const size_t per_entry = kRingRows * sizeof(int32_t);
  if (static_cast<size_t>(width) > SIZE_MAX / per_entry - 2 * kRowPad) return 0;
  return ring_row_length(width) * per_entry;
}

bool bitmap_dither(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride, int threshold,
                   bool invert, int type) {
  if (type < 0 || type >= kBitmapKernelCount) return true;
  const DitherKernel &k = kKernels[type];
  // Widths and heights below the kernel's reach visit nothing.
  if (width < k.left + k.right + 1 || height < k.bottom + 1) return true;
  const size_t bytes = bitmap_dither_scratch_bytes(width);
  if (bytes == 0) return false;
  int32_t *ring = static_cast<int32_t *>(calloc(bytes / sizeof(int32_t), sizeof(int32_t)));
  if (ring == nullptr) return false;
  kDitherFns[type](base, width, height, stride, threshold, invert ? 255u : 0u, ring);
  free(ring);
  return true;
}
