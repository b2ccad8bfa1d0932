// In-place conversions of RGBA_8888 pixel planes to black and white for the
// thermal printer. The natives lock the Java bitmap and call these on its
// pixels; tests and benchmarks call them on plain buffers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Error-diffusion kernel numbers as the Java side passes them.
enum BitmapKernelType {
  kBitmapAtkinson = 0,
  kBitmapBurkes = 1,
  kBitmapFloydSteinberg = 2,
  kBitmapJarvisJudiceNinke = 3,
  kBitmapSierra = 4,
  kBitmapStucki = 5,
  kBitmapKernelCount = 6,
};

// Every pixel becomes opaque white when its red byte is above threshold and
// opaque black otherwise (swapped when invert). A threshold outside 1 ... 254
// leaves the plane as it is. Row y starts at base + y * stride.
void bitmap_black_white(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride,
                        int threshold, bool invert);

// The ways this build has of doing that conversion, widest vector first and
// plain scalar code last; bitmap_black_white takes the first that the CPU
// runs. Each gives the same bytes. convert expects a threshold in 1 ... 254.
struct BlackWhitePath {
  const char *name;
  bool (*usable)();
  void (*convert)(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride,
                  uint32_t threshold, bool invert);
};
const BlackWhitePath *bitmap_black_white_paths(size_t *count);

// Error diffusion with kernel `type` over the pixels that kernel visits; the
// blue byte is the input, a value at or above threshold gives white. Errors are
// kept in four rolling rows rather than a full plane (no error travels more
// than two rows down), which gives the same pixels. Returns false, with no
// pixel changed, when its working memory (under 64 KiB for a receipt width)
// cannot be allocated. A type outside 0 ... 5 changes nothing and returns
// true, as does a plane too small for the kernel to visit anything.
bool bitmap_dither(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride, int threshold,
                   bool invert, int type);
