// The threshold conversion. It should run at memory speed (one compare per
// pixel), so it is written with explicit vector instructions rather than left
// to the auto-vectoriser, which keeps the loop scalar at -O2 (the default
// build) and at -O3 gives 16-byte steps only: SSE2 on every x86-64, AVX2 when
// the CPU has it (chosen per call), NEON on every ARM64, and plain scalar code
// elsewhere and for the pixels left over at the end of a run.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bitmap/bitmap.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#if defined(__x86_64__)
#include <immintrin.h>
#define TESSARON_BW_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define TESSARON_BW_NEON 1
#endif
#endif

namespace {

// Bytes are R, G, B, A in memory whatever the word order; as a 32-bit word
// black (0, 0, 0, 255) depends on it. The vector paths are little-endian
// only: red is the low byte of each 32-bit lane, alpha the high one.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr uint32_t kRedShift = 24;
constexpr uint32_t kBlack = 0x000000FFu;
#else
constexpr uint32_t kRedShift = 0;
constexpr uint32_t kBlack = 0xFF000000u;
#endif
constexpr uint32_t kWhite = 0xFFFFFFFFu;

// Whole words in and out, which compilers turn into vector code of their own
// where they can (a byte load per pixel they cannot).
template <bool kInvert>
void run_scalar(uint8_t *p, size_t count, uint32_t threshold) {
  for (size_t i = 0; i < count; ++i, p += 4) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    const bool white = (((v >> kRedShift) & 0xFFu) > threshold) != kInvert;
    v = white ? kWhite : kBlack;
    memcpy(p, &v, sizeof v);
  }
}

#if defined(TESSARON_BW_X86)
// Each 32-bit lane becomes all ones where the pixel turns white and all zeros
// where it turns black; or-ing in the alpha byte then gives 0xFFFFFFFF or
// 0xFF000000. Red is 0 ... 255 after the mask, so the signed compare is exact;
// "red <= t" is written as "t + 1 > red" (t + 1 is at most 255).
template <bool kInvert>
inline __m128i bw_sse2(__m128i v, __m128i low_byte, __m128i limit, __m128i alpha) {
  const __m128i red = _mm_and_si128(v, low_byte);
  const __m128i white = kInvert ? _mm_cmpgt_epi32(limit, red) : _mm_cmpgt_epi32(red, limit);
  return _mm_or_si128(white, alpha);
}

template <bool kInvert>
void run_sse2(uint8_t *p, size_t count, uint32_t threshold) {
  const __m128i low_byte = _mm_set1_epi32(0xFF);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i limit = _mm_set1_epi32(static_cast<int>(kInvert ? threshold + 1 : threshold));
  // A cache line per step keeps four loads in flight.
  for (; count >= 16; count -= 16, p += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    a = bw_sse2<kInvert>(a, low_byte, limit, alpha);
    b = bw_sse2<kInvert>(b, low_byte, limit, alpha);
    c = bw_sse2<kInvert>(c, low_byte, limit, alpha);
    d = bw_sse2<kInvert>(d, low_byte, limit, alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), a);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 48), d);
  }
  for (; count >= 4; count -= 4, p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), bw_sse2<kInvert>(v, low_byte, limit, alpha));
  }
  run_scalar<kInvert>(p, count, threshold);
}

#define TESSARON_AVX2 __attribute__((target("avx2")))

template <bool kInvert>
TESSARON_AVX2 inline __m256i bw_avx2(__m256i v, __m256i low_byte, __m256i limit, __m256i alpha) {
  const __m256i red = _mm256_and_si256(v, low_byte);
  const __m256i white =
      kInvert ? _mm256_cmpgt_epi32(limit, red) : _mm256_cmpgt_epi32(red, limit);
  return _mm256_or_si256(white, alpha);
}

template <bool kInvert>
TESSARON_AVX2 void run_avx2(uint8_t *p, size_t count, uint32_t threshold) {
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(kInvert ? threshold + 1 : threshold));
  for (; count >= 16; count -= 16, p += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    a = bw_avx2<kInvert>(a, low_byte, limit, alpha);
    b = bw_avx2<kInvert>(b, low_byte, limit, alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32), b);
  }
  if (count >= 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), bw_avx2<kInvert>(v, low_byte, limit, alpha));
    count -= 8;
    p += 32;
  }
  run_scalar<kInvert>(p, count, threshold);
}

bool usable_avx2() { return __builtin_cpu_supports("avx2"); }
#endif

#if defined(TESSARON_BW_NEON)
template <bool kInvert>
inline uint32x4_t bw_neon(uint32x4_t v, uint32x4_t low_byte, uint32x4_t limit, uint32x4_t alpha) {
  const uint32x4_t red = vandq_u32(v, low_byte);
  const uint32x4_t white = kInvert ? vcleq_u32(red, limit) : vcgtq_u32(red, limit);
  return vorrq_u32(white, alpha);
}

template <bool kInvert>
void run_neon(uint8_t *p, size_t count, uint32_t threshold) {
  const uint32x4_t low_byte = vdupq_n_u32(0xFF);
  const uint32x4_t alpha = vdupq_n_u32(0xFF000000u);
  const uint32x4_t limit = vdupq_n_u32(threshold);
  for (; count >= 16; count -= 16, p += 64) {
    uint32x4_t a = vld1q_u32(reinterpret_cast<const uint32_t *>(p));
    uint32x4_t b = vld1q_u32(reinterpret_cast<const uint32_t *>(p + 16));
    uint32x4_t c = vld1q_u32(reinterpret_cast<const uint32_t *>(p + 32));
    uint32x4_t d = vld1q_u32(reinterpret_cast<const uint32_t *>(p + 48));
    a = bw_neon<kInvert>(a, low_byte, limit, alpha);
    b = bw_neon<kInvert>(b, low_byte, limit, alpha);
    c = bw_neon<kInvert>(c, low_byte, limit, alpha);
    d = bw_neon<kInvert>(d, low_byte, limit, alpha);
    vst1q_u32(reinterpret_cast<uint32_t *>(p), a);
    vst1q_u32(reinterpret_cast<uint32_t *>(p + 16), b);
    vst1q_u32(reinterpret_cast<uint32_t *>(p + 32), c);
    vst1q_u32(reinterpret_cast<uint32_t *>(p + 48), d);
  }
  for (; count >= 4; count -= 4, p += 16) {
    const uint32x4_t v = vld1q_u32(reinterpret_cast<const uint32_t *>(p));
    vst1q_u32(reinterpret_cast<uint32_t *>(p), bw_neon<kInvert>(v, low_byte, limit, alpha));
  }
  run_scalar<kInvert>(p, count, threshold);
}
#endif

bool always() { return true; }

using RunFn = void (*)(uint8_t *p, size_t count, uint32_t threshold);

// Row by row, top to bottom, as the pixel-by-pixel walk goes (rows that share
// bytes come out the same); a plane without row padding is one run.
template <RunFn kRun>
void walk_plane(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride,
                uint32_t threshold) {
  if (width == 0 || height == 0) return;
  if (static_cast<size_t>(stride) == static_cast<size_t>(width) * 4) {
    kRun(base, static_cast<size_t>(width) * height, threshold);
    return;
  }
  for (uint32_t y = 0; y < height; ++y) kRun(base + static_cast<size_t>(y) * stride, width, threshold);
}

template <RunFn kPlain, RunFn kInverted>
void convert_plane(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride,
                   uint32_t threshold, bool invert) {
  if (invert)
    walk_plane<kInverted>(base, width, height, stride, threshold);
  else
    walk_plane<kPlain>(base, width, height, stride, threshold);
}

// Widest first: the conversion takes the first one this CPU runs.
constexpr BlackWhitePath kPaths[] = {
#if defined(TESSARON_BW_X86)
    {"avx2", usable_avx2, convert_plane<run_avx2<false>, run_avx2<true>>},
    {"sse2", always, convert_plane<run_sse2<false>, run_sse2<true>>},
#endif
#if defined(TESSARON_BW_NEON)
    {"neon", always, convert_plane<run_neon<false>, run_neon<true>>},
#endif
    {"scalar", always, convert_plane<run_scalar<false>, run_scalar<true>>},
};
constexpr size_t kPathCount = sizeof kPaths / sizeof kPaths[0];

}  // namespace

const BlackWhitePath *bitmap_black_white_paths(size_t *count) {
  *count = kPathCount;
  return kPaths;
}

void bitmap_black_white(uint8_t *base, uint32_t width, uint32_t height, uint32_t stride,
                        int threshold, bool invert) {
  if (threshold < 1 || threshold > 254) return;
  for (const BlackWhitePath &path : kPaths) {
    if (path.usable()) {
      path.convert(base, width, height, stride, static_cast<uint32_t>(threshold), invert);
      return;
    }
  }
}
