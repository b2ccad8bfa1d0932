// Pixel work of the error-diffusion conversion, on a plain RGBA_8888 plane.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "bitmap/bitmap.h"

namespace {

// Pixels are bytes R, G, B, A in memory; as 32-bit words they depend on byte order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr uint32_t kOpaque = 0x000000FFu;
constexpr uint32_t kGrayUnit = 0x01010100u;
#else
constexpr uint32_t kOpaque = 0xFF000000u;
constexpr uint32_t kGrayUnit = 0x00010101u;
#endif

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

// Each error row has two spare columns on either side: the shares for the
// rows below are flushed from column x - 2 to x + 2 of the visited range,
// which may reach one column past either edge (with zero shares).
constexpr size_t kRowPad = 2;
// Error rows in rotation: a pair of rows (see dither_plane_table) reaches
// three rows down from its upper row.
constexpr size_t kRingRows = 4;

inline size_t ring_row_length(uint32_t width) {
  return static_cast<size_t>(width) + 2 * kRowPad;
}

// The distinct weights of a kernel; neighbours with equal weights get equal
// shares, so each share is worked out once per pixel.
constexpr int kMaxDistinct = 4;
struct WeightSlots {
  int32_t weight[kMaxDistinct];
  int count;
};

constexpr WeightSlots weight_slots(const DitherKernel &k) {
  WeightSlots s{{0, 0, 0, 0}, 0};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 5; ++c) {
      const int32_t w = k.weights[r][c];
      bool seen = w == 0;
      for (int i = 0; i < s.count; ++i) seen = seen || s.weight[i] == w;
      if (!seen) s.weight[s.count++] = w;
    }
  }
  return s;
}

constexpr int slot_of(const WeightSlots &s, int32_t w) {
  for (int i = 0; i < s.count; ++i)
    if (s.weight[i] == w) return i;
  return -1;
}

constexpr bool slots_fit() {
  for (const DitherKernel &k : kKernels)
    if (weight_slots(k).count > kMaxDistinct) return false;
  return true;
}
static_assert(slots_fit(), "a kernel has more distinct weights than a table entry holds");

// For a threshold t in 0 ... 256 every error stays within -255 ... 255, by
// induction over the visits. What a pixel receives is a sum of truncated
// shares whose weights add up to at most the divisor, so it is within the
// same bounds as the errors sent, and v = blue + received lies in -255 ...
// 510. A black pixel (v < t <= 256) passes on e = v, within -255 ... 255; a
// white one (v >= t >= 0) passes on e = v - 255, within -255 ... 255 too.
// Everything a pixel produces (its colour and the shares of its error) can
// thus be looked up by v in a table made for the call.
constexpr int32_t kTableLow = -255;
constexpr int32_t kTableHigh = 510;
// Braces: the compiler refuses a count that does not fit (a negative one).
constexpr size_t kTableEntries = size_t{kTableHigh - kTableLow + 1};
constexpr int kTableThresholdLow = 0;
constexpr int kTableThresholdHigh = 256;

// 32 bytes, so that an entry is found with a shift.
struct DitherEntry {
  int32_t share[kMaxDistinct];
  uint32_t pixel;
  int32_t unused;
  // The share for x + 1 times the entry size: added to the next pixel's
  // scaled value it lands on that pixel's entry with no further step.
  int64_t next_scaled;
};

template <int T>
void fill_table(DitherEntry *table, int32_t threshold, uint32_t invert_mask) {
  constexpr DitherKernel k = kKernels[T];
  constexpr WeightSlots slots = weight_slots(k);
  for (size_t i = 0; i < kTableEntries; ++i) {
    const int32_t v = kTableLow + static_cast<int32_t>(i);
    const bool white = v >= threshold;
    const int32_t e = white ? v - 255 : v;
    DitherEntry &d = table[i];
    for (int j = 0; j < slots.count; ++j) d.share[j] = slots.weight[j] * e / k.divisor;
    d.pixel = (((white ? 255u : 0u) ^ invert_mask) * kGrayUnit) | kOpaque;
    d.unused = 0;
    d.next_scaled = static_cast<int64_t>(k.weights[0][3] * e / k.divisor) *
                    static_cast<int64_t>(sizeof(DitherEntry));
  }
}

// Share for neighbour (R, C) of an error e, or from the entry that v looks up.
template <int T, bool kTable, int R, int C>
inline int32_t share(int32_t e, const DitherEntry *d) {
  constexpr int32_t w = kKernels[T].weights[R][C];
  if constexpr (w == 0) {
    return 0;
  } else if constexpr (kTable) {
    constexpr int slot = slot_of(weight_slots(kKernels[T]), w);
    return d->share[slot];
  } else {
    return w * e / kKernels[T].divisor;
  }
}

// Adds the shares for columns x - 2 ... x + 2 of the two rows below.
template <int T, bool kTable, size_t... C>
inline void add_shares_below(int32_t (&s1)[5], int32_t (&s2)[5], int32_t e, const DitherEntry *d,
                             std::index_sequence<C...>) {
  ((s1[C] += share<T, kTable, 1, C>(e, d)), ...);
  ((s2[C] += share<T, kTable, 2, C>(e, d)), ...);
}

// Diffusion walks each visited row left to right. Nothing on the per-pixel
// path goes through memory that need not: the errors for x + 1 and x + 2 on
// the current row travel in registers (c1, c2), and so do the shares for
// columns x - 2 ... x + 2 of the two rows below (s1, s2), each column being
// added to its error row once, when no later pixel of this row can reach it
// any more. The sums are the same as pixel by pixel; only their order differs.
//
// With the table (see fill_table), the chain from one pixel to the next is
// one addition and one load: c1 and c2 are kept multiplied by the entry size,
// as byte offsets into the table.
struct TableRow {
  uint8_t *p;        // pixel x
  const int32_t *in;  // error from the rows above for x
  int32_t *out1;     // column x - 2 of the row below
  int32_t *out2;     // column x - 2 of the row after that
  int64_t c1, c2;
  int32_t s1[5], s2[5];
};

template <int T>
inline TableRow table_row(uint8_t *pixels, int32_t *e0, int32_t *e1, int32_t *e2) {
  constexpr uint32_t x = kKernels[T].left;
  return TableRow{pixels + static_cast<size_t>(x) * 4, e0 + x, e1 + x - 2, e2 + x - 2, 0, 0,
                  {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
}

template <int T>
inline void table_step(TableRow &r, const uint8_t *by_value) {
  constexpr int64_t kScale = sizeof(DitherEntry);
  const int64_t rest = (static_cast<int64_t>(r.p[2]) + *r.in) * kScale;
  const auto *d = reinterpret_cast<const DitherEntry *>(by_value + rest + r.c1);
  store_pixel(r.p, d->pixel);
  r.c1 = r.c2 + d->next_scaled;
  r.c2 = static_cast<int64_t>(share<T, true, 0, 4>(0, d)) * kScale;
  add_shares_below<T, true>(r.s1, r.s2, 0, d, std::make_index_sequence<5>());
  // column x - 2 of the rows below is complete for this row
  *r.out1++ += r.s1[0];
  *r.out2++ += r.s2[0];
  r.s1[0] = r.s1[1], r.s1[1] = r.s1[2], r.s1[2] = r.s1[3], r.s1[3] = r.s1[4], r.s1[4] = 0;
  r.s2[0] = r.s2[1], r.s2[1] = r.s2[2], r.s2[2] = r.s2[3], r.s2[3] = r.s2[4], r.s2[4] = 0;
  r.p += 4;
  ++r.in;
}

// After the row's last pixel: the columns still held in registers.
inline void table_row_end(TableRow &r) {
  for (int c = 0; c < 4; ++c) {
    r.out1[c] += r.s1[c];
    r.out2[c] += r.s2[c];
  }
}

// Rows go in pairs, the lower one kLag pixels behind the upper, so that the
// two rows' dependency chains overlap; the lower row needs from the upper
// only columns up to x + 2, which the upper has flushed by then. The error
// rows rotate: a pair uses rows y ... y + 3 and frees y and y + 1. A last
// odd row goes alone. (Rows of a real bitmap never overlap; a stride below
// the row's width would make the pair order visible, and gets single rows.)
constexpr size_t kLag = 2;

// Two rows of the larger kernels (ten or twelve neighbours) hold more state
// than the registers do; they gain nothing from pairing.
constexpr int neighbour_count(const DitherKernel &k) {
  int n = 0;
  for (const auto &row : k.weights)
    for (int32_t w : row) n += w != 0 ? 1 : 0;
  return n;
}

template <int T>
void dither_plane_table(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride,
                        int32_t *ring, const DitherEntry *table) {
  constexpr DitherKernel k = kKernels[T];
  const size_t row_len = ring_row_length(width);
  const size_t n = static_cast<size_t>(width - 1 - k.right - k.left) + 1;  // visited per row
  const uint32_t rows = height - k.bottom;                                 // visited rows
  const uint8_t *by_value = reinterpret_cast<const uint8_t *>(table - kTableLow);
  const bool pairs = neighbour_count(k) <= 7 &&
                     static_cast<uint64_t>(stride) >= static_cast<uint64_t>(width) * 4;
  auto ring_row = [&](uint32_t y) { return ring + (y % kRingRows) * row_len + kRowPad; };
  auto pixel_row = [&](uint32_t y) { return base + static_cast<size_t>(y) * stride; };
  uint32_t y = 0;
  for (; pairs && y + 1 < rows; y += 2) {
    TableRow a = table_row<T>(pixel_row(y), ring_row(y), ring_row(y + 1), ring_row(y + 2));
    TableRow b = table_row<T>(pixel_row(y + 1), ring_row(y + 1), ring_row(y + 2), ring_row(y + 3));
    const size_t lead = n < kLag ? n : kLag;
    for (size_t i = 0; i < lead; ++i) table_step<T>(a, by_value);
    for (size_t i = lead; i < n; ++i) {
      table_step<T>(a, by_value);
      table_step<T>(b, by_value);
    }
    table_row_end(a);
    for (size_t i = 0; i < lead; ++i) table_step<T>(b, by_value);
    table_row_end(b);
    memset(ring_row(y) - kRowPad, 0, row_len * sizeof(int32_t));
    memset(ring_row(y + 1) - kRowPad, 0, row_len * sizeof(int32_t));
  }
  for (; y < rows; ++y) {
    TableRow a = table_row<T>(pixel_row(y), ring_row(y), ring_row(y + 1), ring_row(y + 2));
    for (size_t i = 0; i < n; ++i) table_step<T>(a, by_value);
    table_row_end(a);
    memset(ring_row(y) - kRowPad, 0, row_len * sizeof(int32_t));
  }
}

// The same walk for thresholds the table does not cover, working each share out.
template <int T>
void dither_plane_direct(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride,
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
    uint8_t *p = base + static_cast<size_t>(y) * stride + static_cast<size_t>(x_first) * 4;
    const int32_t *in = e0 + x_first;
    int32_t *out1 = e1 + x_first - 2;
    int32_t *out2 = e2 + x_first - 2;
    int32_t c1 = 0, c2 = 0;
    int32_t s1[5] = {0, 0, 0, 0, 0}, s2[5] = {0, 0, 0, 0, 0};
    for (size_t n = static_cast<size_t>(x_last - x_first) + 1; n != 0; --n) {
      const int32_t v = static_cast<int32_t>(p[2]) + *in + c1;
      // White when v >= threshold. Masks rather than a branch: on a halftone
      // the outcome is close to random and a branch would mostly mispredict.
      const int32_t white = -static_cast<int32_t>(v >= threshold);
      const int32_t e = v - (white & 255);
      store_pixel(p, ((static_cast<uint32_t>(white & 255) ^ invert_mask) * kGrayUnit) | kOpaque);
      c1 = c2 + share<T, false, 0, 3>(e, nullptr);
      c2 = share<T, false, 0, 4>(e, nullptr);
      add_shares_below<T, false>(s1, s2, e, nullptr, std::make_index_sequence<5>());
      *out1++ += s1[0];
      *out2++ += s2[0];
      s1[0] = s1[1], s1[1] = s1[2], s1[2] = s1[3], s1[3] = s1[4], s1[4] = 0;
      s2[0] = s2[1], s2[1] = s2[2], s2[2] = s2[3], s2[3] = s2[4], s2[4] = 0;
      p += 4;
      ++in;
    }
    for (int c = 0; c < 4; ++c) {
      out1[c] += s1[c];
      out2[c] += s2[c];
    }
    memset(e0 - kRowPad, 0, row_len * sizeof(int32_t));
  }
}

template <int T>
void dither_kernel(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride,
                   int32_t threshold, uint32_t invert_mask, int32_t *ring, DitherEntry *table) {
  if (threshold >= kTableThresholdLow && threshold <= kTableThresholdHigh) {
    fill_table<T>(table, threshold, invert_mask);
    dither_plane_table<T>(base, width, height, stride, ring, table);
  } else {
    dither_plane_direct<T>(base, width, height, stride, threshold, invert_mask, ring);
  }
}

using DitherFn = void (*)(uint8_t *, uint32_t, uint32_t, uint32_t, int32_t, uint32_t, int32_t *,
                          DitherEntry *);
constexpr DitherFn kDitherFns[kBitmapKernelCount] = {
    dither_kernel<0>, dither_kernel<1>, dither_kernel<2>,
    dither_kernel<3>, dither_kernel<4>, dither_kernel<5>,
};

// One block holds the lookup table and, after it, the error rows.
constexpr size_t kTableBytes = kTableEntries * sizeof(DitherEntry);
static_assert(sizeof(DitherEntry) == 32, "");
static_assert(kTableBytes % sizeof(int32_t) == 0, "");

// Bytes of table and error rows for a width; 0 when that does not fit a size_t.
size_t dither_scratch_bytes(uint32_t width) {
  const size_t per_column = kRingRows * sizeof(int32_t);
  if (static_cast<size_t>(width) > (SIZE_MAX - kTableBytes) / per_column - 2 * kRowPad) return 0;
  return kTableBytes + ring_row_length(width) * per_column;
}

}  // namespace

bool bitmap_dither(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride, int threshold,
                   bool invert, int type) {
  if (type < 0 || type >= kBitmapKernelCount) return true;
  const DitherKernel &k = kKernels[type];
  // Widths and heights below the kernel's reach visit nothing.
  if (width < k.left + k.right + 1 || height < k.bottom + 1) return true;
  const size_t bytes = dither_scratch_bytes(width);
  if (bytes == 0) return false;
  // calloc zeroes the error rows; the table is filled for the call.
  void *block = calloc(bytes / sizeof(int32_t), sizeof(int32_t));
  if (block == nullptr) return false;
  auto *table = static_cast<DitherEntry *>(block);
  auto *ring = reinterpret_cast<int32_t *>(static_cast<uint8_t *>(block) + kTableBytes);
  kDitherFns[type](base, width, height, stride, threshold, invert ? 255u : 0u, ring, table);
  free(block);
  return true;
}
