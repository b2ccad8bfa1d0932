// Straightforward versions of the two bitmap conversions, written to be read
// against the design rather than to be fast: the dithering keeps the whole
// W x H error plane as W column arrays plus an array of column pointers, and
// walks the kernel's neighbours from a table. Tests and benchmarks compare
// the library's conversions with these.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <vector>

namespace ref {

struct Neighbour {
  int dx, dy, w;
};

struct Kernel {
  int divisor;
  int count;
  Neighbour n[12];
  // visited columns x_lo ... W - x_hi_gap, rows 0 ... H - y_hi_gap
  int x_lo, x_hi_gap, y_hi_gap;
};

// Atkinson, Burkes, Floyd-Steinberg, Jarvis-Judice-Ninke, Sierra, Stucki.
inline const Kernel &kernel(int type) {
  static const Kernel k[6] = {
      {8, 6, {{1, 0, 1}, {2, 0, 1}, {-1, 1, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}}, 1, 3, 3},
      {32, 7, {{1, 0, 8}, {2, 0, 4}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4}, {2, 1, 2}},
       2, 3, 2},
      {16, 4, {{1, 0, 7}, {-1, 1, 3}, {0, 1, 5}, {1, 1, 1}}, 1, 2, 2},
      {48, 12, {{1, 0, 7}, {2, 0, 5},
                {-2, 1, 3}, {-1, 1, 5}, {0, 1, 7}, {1, 1, 5}, {2, 1, 3},
                {-2, 2, 1}, {-1, 2, 3}, {0, 2, 5}, {1, 2, 3}, {2, 2, 1}}, 2, 3, 3},
      {32, 10, {{1, 0, 5}, {2, 0, 3},
                {-2, 1, 2}, {-1, 1, 4}, {0, 1, 5}, {1, 1, 4}, {2, 1, 2},
                {-1, 2, 2}, {0, 2, 3}, {1, 2, 2}}, 2, 3, 3},
      {42, 12, {{1, 0, 8}, {2, 0, 4},
                {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4}, {2, 1, 2},
                {-2, 2, 1}, {-1, 2, 2}, {0, 2, 4}, {1, 2, 2}, {2, 2, 1}}, 2, 3, 3},
  };
  return k[type];
}

// Returns false when the plane cannot be allocated. When err_out is given it
// receives the final error plane, err[x][y] at y * W + x.
inline bool dither(uint8_t *base, uint32_t W, uint32_t H, uint32_t stride, int threshold,
                   bool invert, int type, std::vector<int32_t> *err_out = nullptr) {
  if (type < 0 || type > 5) return true;
  int32_t **err = static_cast<int32_t **>(calloc(W ? W : 1, sizeof(int32_t *)));
  if (err == nullptr) return false;
  for (uint32_t x = 0; x < W; ++x) {
    err[x] = static_cast<int32_t *>(calloc(H ? H : 1, sizeof(int32_t)));
    if (err[x] == nullptr) {
      for (uint32_t i = 0; i < x; ++i) free(err[i]);
      free(err);
      return false;
    }
  }
  const Kernel &k = kernel(type);
  const int64_t x_end = static_cast<int64_t>(W) - k.x_hi_gap;  // last visited column
  const int64_t y_end = static_cast<int64_t>(H) - k.y_hi_gap;  // last visited row
  for (int64_t y = 0; y <= y_end; ++y) {
    for (int64_t x = k.x_lo; x <= x_end; ++x) {
      uint8_t *p = base + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
      const int v = static_cast<int>(p[2]) + err[x][y];
      int g, e;
      if (v < threshold) {
        g = 0;
        e = v;
      } else {
        g = 255;
        e = v - 255;
      }
      if (invert) g = 255 - g;
      p[0] = p[1] = p[2] = static_cast<uint8_t>(g);
      p[3] = 255;
      for (int i = 0; i < k.count; ++i)
        err[x + k.n[i].dx][y + k.n[i].dy] += (k.n[i].w * e) / k.divisor;
    }
  }
  if (err_out != nullptr) {
    err_out->assign(static_cast<size_t>(W) * H, 0);
    for (uint32_t x = 0; x < W; ++x)
      for (uint32_t y = 0; y < H; ++y) (*err_out)[static_cast<size_t>(y) * W + x] = err[x][y];
  }
  for (uint32_t x = 0; x < W; ++x) free(err[x]);
  free(err);
  return true;
}

inline void black_white(uint8_t *base, uint32_t W, uint32_t H, uint32_t stride, int threshold,
                        bool invert) {
  if (threshold < 1 || threshold > 254) return;
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t *p = base + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
      bool white = p[0] > threshold;
      if (invert) white = !white;
      const uint8_t c = white ? 255 : 0;
      p[0] = p[1] = p[2] = c;
      p[3] = 255;
    }
  }
}

}  // namespace ref
