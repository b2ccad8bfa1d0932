// Quality verdict of a captured gray image: Otsu threshold over the
// histogram, count of pixels below it, and the dark-pixel limit of the model.
//
// The threshold search is bit-exact by design: single-precision sums in
// increasing gray order with a fused multiply-add for each j * p[j], the
// variance in double with one fused multiply-add at its end. Results must be
// the same on every machine, so no other operation may be contracted (the
// build uses -ffp-contract=off) and the fast search below repeats the same
// operations per candidate, only several candidates at a time.
#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fingerprint/fingerprint.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#define FP_SEARCH_NEON 1
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FP_SEARCH_AVX2 1
#endif

namespace {

constexpr int kBins = 256;
constexpr int kLowThreshold = 20;
constexpr int kDarkLimitModel1 = 35000;
constexpr int kDarkLimitOther = 20000;
// Candidates evaluated together by the fast search.
constexpr int kBlock = 32;

// v = w0 (m0 - mT)^2 + w1 (m1 - mT)^2 with the exact rounding sequence.
inline float fp_class_variance(float w0, float s0, float w1, float s1) {
  const float m1 = s1 / w1;
  const float mT = s0 + s1;
  const float m0 = s0 / w0;
  const float d1 = m1 - mT;
  const float d0 = m0 - mT;
  const double q1 = (static_cast<double>(d1) * static_cast<double>(d1)) * static_cast<double>(w1);
  const double d0sq = static_cast<double>(d0) * static_cast<double>(d0);
  return static_cast<float>(fma(static_cast<double>(w0), d0sq, q1));
}

int fp_verdict(int threshold, int dark) {
  if (threshold < kLowThreshold) return 1;
  const int limit = fp_sensor_model == 1 ? kDarkLimitModel1 : kDarkLimitOther;
  return dark > limit ? 2 : 0;
}

// n as the 32-bit product of the two counts (wrapping, never undefined).
int fp_pixel_count(int width, int height) {
  return static_cast<int>(static_cast<uint32_t>(width) * static_cast<uint32_t>(height));
}

// ---- fast search ------------------------------------------------------------
// Gray levels with no pixels change nothing: adding +0.0 to a sum that is
// +0.0 or positive returns it unchanged, and so does fma(j, +0.0, s). So the
// search runs over the k occupied levels only. Every threshold between two
// occupied levels sees the same sums as the lower of the two, which comes
// first and wins the tie; thresholds below the first occupied level leave
// the lower class empty and those from the last one on leave the upper class
// empty, both giving NaN. That leaves k - 1 candidates: candidate c puts the
// occupied levels 0..c in the lower class. The lower sums are running sums,
// shared by all candidates; each candidate's upper sums start at level c + 1
// and run upwards, so they are accumulated in lanes, one candidate per lane,
// a lane adding +0.0 until its own start is reached.

// W1[c], S1[c] for the candidates c = 0 .. k - 2, one lane at a time.
void fp_upper_sums_scalar(const float *val, const float *lvl, int k, float *W1, float *S1) {
  for (int c = 0; c + 1 < k; ++c) {
    float w1 = 0.0f, s1 = 0.0f;
    for (int m = c + 1; m < k; ++m) {
      w1 += val[m];
      s1 = fmaf(lvl[m], val[m], s1);
    }
    W1[c] = w1;
    S1[c] = s1;
  }
}

#if FP_SEARCH_AVX2
__attribute__((target("avx2,fma"))) void fp_upper_sums_avx2(const float *val, const float *lvl,
                                                            int k, float *W1, float *S1) {
  const __m256 lane0 = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 eight = _mm256_set1_ps(8.0f);
  const __m256 lane1 = _mm256_add_ps(lane0, eight);
  const __m256 lane2 = _mm256_add_ps(lane1, eight);
  const __m256 lane3 = _mm256_add_ps(lane2, eight);
  for (int c0 = 0; c0 + 1 < k; c0 += kBlock) {
    __m256 w_a = _mm256_setzero_ps(), w_b = w_a, w_c = w_a, w_d = w_a;
    __m256 s_a = w_a, s_b = w_a, s_c = w_a, s_d = w_a;
    int m = c0 + 1;
    // Lane l (candidate c0 + l) takes level m only once m > c0 + l.
    for (; m < k && m < c0 + kBlock; ++m) {
      const __m256 rel = _mm256_set1_ps(static_cast<float>(m - c0));
      const __m256 v = _mm256_set1_ps(val[m]);
      const __m256 j = _mm256_set1_ps(lvl[m]);
      const __m256 v_a = _mm256_and_ps(_mm256_cmp_ps(rel, lane0, _CMP_GT_OQ), v);
      const __m256 v_b = _mm256_and_ps(_mm256_cmp_ps(rel, lane1, _CMP_GT_OQ), v);
      const __m256 v_c = _mm256_and_ps(_mm256_cmp_ps(rel, lane2, _CMP_GT_OQ), v);
      const __m256 v_d = _mm256_and_ps(_mm256_cmp_ps(rel, lane3, _CMP_GT_OQ), v);
      w_a = _mm256_add_ps(w_a, v_a);
      w_b = _mm256_add_ps(w_b, v_b);
      w_c = _mm256_add_ps(w_c, v_c);
      w_d = _mm256_add_ps(w_d, v_d);
      s_a = _mm256_fmadd_ps(j, v_a, s_a);
      s_b = _mm256_fmadd_ps(j, v_b, s_b);
      s_c = _mm256_fmadd_ps(j, v_c, s_c);
      s_d = _mm256_fmadd_ps(j, v_d, s_d);
    }
    for (; m < k; ++m) {
      const __m256 v = _mm256_set1_ps(val[m]);
      const __m256 j = _mm256_set1_ps(lvl[m]);
      w_a = _mm256_add_ps(w_a, v);
      w_b = _mm256_add_ps(w_b, v);
      w_c = _mm256_add_ps(w_c, v);
      w_d = _mm256_add_ps(w_d, v);
      s_a = _mm256_fmadd_ps(j, v, s_a);
      s_b = _mm256_fmadd_ps(j, v, s_b);
      s_c = _mm256_fmadd_ps(j, v, s_c);
      s_d = _mm256_fmadd_ps(j, v, s_d);
    }
    _mm256_storeu_ps(W1 + c0, w_a);
    _mm256_storeu_ps(W1 + c0 + 8, w_b);
    _mm256_storeu_ps(W1 + c0 + 16, w_c);
    _mm256_storeu_ps(W1 + c0 + 24, w_d);
    _mm256_storeu_ps(S1 + c0, s_a);
    _mm256_storeu_ps(S1 + c0 + 8, s_b);
    _mm256_storeu_ps(S1 + c0 + 16, s_c);
    _mm256_storeu_ps(S1 + c0 + 24, s_d);
  }
}

bool fp_have_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

#if FP_SEARCH_NEON
void fp_upper_sums_neon(const float *val, const float *lvl, int k, float *W1, float *S1) {
  static const float kLane[kBlock] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                      11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                      22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  constexpr int kVec = kBlock / 4;
  float32x4_t lane[kVec];
  for (int i = 0; i < kVec; ++i) lane[i] = vld1q_f32(kLane + 4 * i);
  for (int c0 = 0; c0 + 1 < k; c0 += kBlock) {
    float32x4_t w[kVec], s[kVec];
    for (int i = 0; i < kVec; ++i) w[i] = s[i] = vdupq_n_f32(0.0f);
    int m = c0 + 1;
    for (; m < k && m < c0 + kBlock; ++m) {
      const float32x4_t rel = vdupq_n_f32(static_cast<float>(m - c0));
      const uint32x4_t v = vreinterpretq_u32_f32(vdupq_n_f32(val[m]));
      const float32x4_t j = vdupq_n_f32(lvl[m]);
      for (int i = 0; i < kVec; ++i) {
        const float32x4_t vm = vreinterpretq_f32_u32(vandq_u32(vcgtq_f32(rel, lane[i]), v));
        w[i] = vaddq_f32(w[i], vm);
        s[i] = vfmaq_f32(s[i], j, vm);  // s + j * vm, one rounding
      }
    }
    for (; m < k; ++m) {
      const float32x4_t v = vdupq_n_f32(val[m]);
      const float32x4_t j = vdupq_n_f32(lvl[m]);
      for (int i = 0; i < kVec; ++i) {
        w[i] = vaddq_f32(w[i], v);
        s[i] = vfmaq_f32(s[i], j, v);
      }
    }
    for (int i = 0; i < kVec; ++i) {
      vst1q_f32(W1 + c0 + 4 * i, w[i]);
      vst1q_f32(S1 + c0 + 4 * i, s[i]);
    }
  }
}
#endif

}  // namespace

const char *fp_otsu_search_kind() {
#if FP_SEARCH_AVX2
  if (fp_have_avx2_fma()) return "avx2+fma";
#elif FP_SEARCH_NEON
  return "neon";
#endif
  return "scalar";
}

int fp_otsu_search_reference(const float p[256], float *best_out) {
  float best = 0.0f;
  int threshold = 0;
  for (int t = 0; t < kBins; ++t) {
    float w0 = 0.0f, s0 = 0.0f, w1 = 0.0f, s1 = 0.0f;
    for (int j = 0; j < kBins; ++j) {
      if (j <= t) {
        w0 += p[j];
        s0 = fmaf(static_cast<float>(j), p[j], s0);
      } else {
        w1 += p[j];
        s1 = fmaf(static_cast<float>(j), p[j], s1);
      }
    }
    const float v = fp_class_variance(w0, s0, w1, s1);
    if (best < v) {
      best = v;
      threshold = t;
    }
  }
  if (best_out != nullptr) *best_out = best;
  return threshold;
}

namespace {

int fp_otsu_search_levels(const float p[256], float *best_out, bool vector) {
  // The occupied levels: their entries and gray values.
  float val[kBins], lvl[kBins];
  int bin[kBins];
  int k = 0;
  for (int j = 0; j < kBins; ++j) {
    // Skipping levels relies on finite, non-negative entries; a histogram of
    // no pixels (0/0) or any other input goes the long way.
    if (!(p[j] >= 0.0f && p[j] <= FLT_MAX)) return fp_otsu_search_reference(p, best_out);
    if (p[j] == 0.0f) continue;
    val[k] = p[j];
    lvl[k] = static_cast<float>(j);
    bin[k] = j;
    ++k;
  }
  // Upper sums per candidate, padded for the last block's unused lanes.
  float W1[kBins + kBlock], S1[kBins + kBlock];
  bool done = false;
#if FP_SEARCH_AVX2
  // Asked each time: a guarded static would pull the C++ runtime's locks in.
  if (vector && fp_have_avx2_fma()) {
    fp_upper_sums_avx2(val, lvl, k, W1, S1);
    done = true;
  }
#elif FP_SEARCH_NEON
  if (vector) {
    fp_upper_sums_neon(val, lvl, k, W1, S1);
    done = true;
  }
#else
  (void)vector;
#endif
  if (!done) fp_upper_sums_scalar(val, lvl, k, W1, S1);
  float best = 0.0f;
  int threshold = 0;
  float w0 = 0.0f, s0 = 0.0f;
  for (int c = 0; c + 1 < k; ++c) {
    w0 += val[c];
    s0 = fmaf(lvl[c], val[c], s0);
    const float v = fp_class_variance(w0, s0, W1[c], S1[c]);
    if (best < v) {
      best = v;
      threshold = bin[c];
    }
  }
  if (best_out != nullptr) *best_out = best;
  return threshold;
}

}  // namespace

int fp_otsu_search(const float p[256], float *best_out) {
  return fp_otsu_search_levels(p, best_out, true);
}

int fp_otsu_search_scalar(const float p[256], float *best_out) {
  return fp_otsu_search_levels(p, best_out, false);
}

fp_quality_result fp_quality_check_reference(const unsigned char *pixels, int width, int height) {
  fp_quality_result r = {-1, 0, 0, 0.0f};
  if (pixels == nullptr) return r;
  const int n = fp_pixel_count(width, height);
  int32_t counter[kBins];
  memset(counter, 0, sizeof counter);
  const bool walk = width >= 1 && height >= 1;
  if (walk) {
    for (int x = 0; x < width; ++x) {
      const unsigned char *run = pixels + static_cast<size_t>(x) * static_cast<size_t>(height);
      for (int y = 0; y < height; ++y) ++counter[run[y]];
    }
  }
  float p[kBins];
  for (int i = 0; i < kBins; ++i) p[i] = static_cast<float>(counter[i]) / static_cast<float>(n);
  r.threshold = fp_otsu_search_reference(p, &r.best_value);
  // With n >= 1 but no walk (both counts negative) the threshold is 0 and
  // nothing can lie below it: nothing to read.
  if (walk && n >= 1) {
    const size_t total = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < total; ++i)
      if (pixels[i] < r.threshold) ++r.dark;
  }
  r.verdict = fp_verdict(r.threshold, r.dark);
  return r;
}

fp_quality_result fp_quality_check(const unsigned char *pixels, int width, int height) {
  fp_quality_result r = {-1, 0, 0, 0.0f};
  if (pixels == nullptr) return r;
  const int n = fp_pixel_count(width, height);
  // Four interleaved histograms keep repeated values from stalling on one counter.
  uint32_t h4[4][kBins];
  memset(h4, 0, sizeof h4);
  const bool walk = width >= 1 && height >= 1;
  if (walk) {
    const size_t total = static_cast<size_t>(width) * static_cast<size_t>(height);
    size_t i = 0;
    for (; i + 4 <= total; i += 4) {
      ++h4[0][pixels[i]];
      ++h4[1][pixels[i + 1]];
      ++h4[2][pixels[i + 2]];
      ++h4[3][pixels[i + 3]];
    }
    for (; i < total; ++i) ++h4[0][pixels[i]];
  }
  int32_t counter[kBins];
  for (int i = 0; i < kBins; ++i)
    counter[i] = static_cast<int32_t>(h4[0][i] + h4[1][i] + h4[2][i] + h4[3][i]);
  float p[kBins];
  for (int i = 0; i < kBins; ++i) p[i] = static_cast<float>(counter[i]) / static_cast<float>(n);
  r.threshold = fp_otsu_search(p, &r.best_value);
  // The pixels below the threshold are the histogram's lower levels: the
  // same bytes as a second walk would compare.
  if (walk && n >= 1) {
    for (int i = 0; i < r.threshold; ++i) r.dark += counter[i];
  }
  r.verdict = fp_verdict(r.threshold, r.dark);
  return r;
}

int fp_image_quality(const unsigned char *pixels, int width, int height) {
  return fp_quality_check(pixels, width, height).verdict;
}

int fp_image_quality_reference(const unsigned char *pixels, int width, int height) {
  return fp_quality_check_reference(pixels, width, height).verdict;
}
