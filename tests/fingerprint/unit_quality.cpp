// The quality check: its edge cases for both versions, the fast search
// against the straightforward one, and the pinned results of the corpus.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fingerprint/fingerprint.h"
#include "fingerprint_corpus.h"
#include "harness.h"

namespace {

struct Version {
  const char *name;
  fp_quality_result (*check)(const unsigned char *, int, int);
  int (*verdict)(const unsigned char *, int, int);
};
const Version kVersions[] = {
    {"reference", fp_quality_check_reference, fp_image_quality_reference},
    {"fast", fp_quality_check, fp_image_quality},
};

// Restores the driver's model after a test that sets it.
struct ModelGuard {
  int saved = fp_sensor_model;
  explicit ModelGuard(int model) { fp_sensor_model = model; }
  ~ModelGuard() { fp_sensor_model = saved; }
};

// An image of the given size made of runs (value, count), the rest `fill`.
std::vector<uint8_t> runs(size_t n, std::initializer_list<std::pair<int, size_t>> parts, int fill) {
  std::vector<uint8_t> px;
  for (const auto &p : parts) px.insert(px.end(), p.second, static_cast<uint8_t>(p.first));
  px.resize(n, static_cast<uint8_t>(fill));
  return px;
}

uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

TEST(Quality, NullPixelsGiveMinusOne) {
  for (const Version &v : kVersions) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(v.verdict(nullptr, 192, 192), -1);
    EXPECT_EQ(v.check(nullptr, 0, 0).verdict, -1);
  }
}

TEST(Quality, ConstantAndEmptyImagesGiveThresholdZero) {
  ModelGuard model(1);
  const std::vector<uint8_t> one(1, 77);
  for (const Version &v : kVersions) {
    SCOPED_TRACE(v.name);
    for (int value : {0, 19, 20, 128, 200, 255}) {
      SCOPED_TRACE(value);
      const std::vector<uint8_t> px(192 * 192, static_cast<uint8_t>(value));
      const fp_quality_result r = v.check(px.data(), 192, 192);
      EXPECT_EQ(r.threshold, 0);
      EXPECT_EQ(r.dark, 0);
      EXPECT_EQ(r.verdict, 1);
      EXPECT_EQ(bits(r.best_value), 0u);
    }
    // zero or negative counts: nothing is read (the buffer holds one byte)
    const int sizes[][2] = {{0, 192}, {192, 0}, {0, 0}, {-1, 5}, {5, -1}, {-3, -4}};
    for (const auto &s : sizes) {
      SCOPED_TRACE(std::to_string(s[0]) + " x " + std::to_string(s[1]));
      const fp_quality_result r = v.check(one.data(), s[0], s[1]);
      EXPECT_EQ(r.threshold, 0);
      EXPECT_EQ(r.dark, 0);
      EXPECT_EQ(r.verdict, 1);
    }
    const fp_quality_result single = v.check(one.data(), 1, 1);
    EXPECT_EQ(single.threshold, 0);
    EXPECT_EQ(single.verdict, 1);
  }
}

TEST(Quality, TwoLevelsGiveTheLowerLevel) {
  ModelGuard model(0);
  const struct { int a, b, verdict; } cases[] = {
      {0, 1, 1},     {0, 255, 1},   {18, 19, 1},   {19, 20, 1},   {19, 250, 1},
      {20, 21, 0},   {20, 255, 0},  {100, 101, 0}, {127, 128, 0}, {128, 129, 0},
      {128, 255, 0}, {200, 201, 0}, {254, 255, 0},
  };
  for (const Version &v : kVersions) {
    for (const auto &c : cases) {
      for (size_t low : {size_t{1}, size_t{15000}, size_t{30399}}) {
        SCOPED_TRACE(std::string(v.name) + " " + std::to_string(c.a) + "/" + std::to_string(c.b) +
                     " low " + std::to_string(low));
        // interleaved, so the order of the walk does not matter
        std::vector<uint8_t> px(152 * 200, static_cast<uint8_t>(c.b));
        for (size_t i = 0; i < low; ++i) px[(i * 7919) % px.size()] = static_cast<uint8_t>(c.a);
        size_t count_a = 0;
        for (uint8_t p : px) count_a += p == c.a;
        ASSERT_EQ(count_a, low);
        const fp_quality_result r = v.check(px.data(), 152, 200);
        EXPECT_EQ(r.threshold, c.a);
        EXPECT_EQ(r.dark, 0);
        EXPECT_EQ(r.verdict, c.verdict);
      }
    }
  }
}

// Dark pixels at `dark_value`, one pixel at the threshold, the rest light.
struct LimitCase {
  const char *what;
  int model, width, height;
  int dark_value, at_threshold;
  size_t dark;
  int threshold, verdict;
};

TEST(Quality, DarkPixelLimitsAndTheThresholdOfTwenty) {
  const LimitCase cases[] = {
      {"model 1 at its limit", 1, 192, 192, 20, 21, 35000, 21, 0},
      {"model 1 one over", 1, 192, 192, 20, 21, 35001, 21, 2},
      {"model 0 at its limit", 0, 152, 200, 20, 21, 20000, 21, 0},
      {"model 0 one over", 0, 152, 200, 20, 21, 20001, 21, 2},
      {"no model: the small limit", -1, 192, 192, 20, 21, 20001, 21, 2},
      {"no model at 20000", -1, 192, 192, 20, 21, 20000, 21, 0},
      {"model 0 with 35000", 0, 192, 192, 20, 21, 35000, 21, 2},
      {"another model index", 7, 192, 192, 20, 21, 20001, 21, 2},
      {"threshold 20 is not low", 0, 152, 200, 19, 20, 100, 20, 0},
      {"threshold 20 over the limit", 0, 152, 200, 19, 20, 20001, 20, 2},
      {"threshold 19 is low", 1, 192, 192, 18, 19, 35001, 19, 1},
      {"bright dark class", 1, 192, 192, 140, 150, 35000, 150, 0},
      {"bright dark class over", 1, 192, 192, 140, 150, 35001, 150, 2},
  };
  for (const Version &v : kVersions) {
    for (const LimitCase &c : cases) {
      SCOPED_TRACE(std::string(v.name) + ": " + c.what);
      ModelGuard model(c.model);
      const size_t n = static_cast<size_t>(c.width) * static_cast<size_t>(c.height);
      const std::vector<uint8_t> px = runs(n, {{c.dark_value, c.dark}, {c.at_threshold, 1}}, 250);
      const fp_quality_result r = v.check(px.data(), c.width, c.height);
      EXPECT_EQ(r.threshold, c.threshold);
      EXPECT_EQ(r.dark, static_cast<int>(c.dark));
      EXPECT_EQ(r.verdict, c.verdict);
    }
  }
}

TEST(Quality, BrightValuesAreNeverBelowASmallerThreshold) {
  ModelGuard model(0);
  // Values above 127 must count at their own index and never as dark.
  for (const Version &v : kVersions) {
    SCOPED_TRACE(v.name);
    // (read as signed, the 255s would count as dark and give verdict 2)
    const std::vector<uint8_t> px = runs(152 * 200, {{30, 10000}, {40, 1}}, 255);
    const fp_quality_result r = v.check(px.data(), 152, 200);
    EXPECT_EQ(r.threshold, 40);
    EXPECT_EQ(r.dark, 10000);
    EXPECT_EQ(r.verdict, 0);
    // all-bright image with two levels above 127
    const std::vector<uint8_t> hi = runs(152 * 200, {{129, 20001}}, 255);
    const fp_quality_result h = v.check(hi.data(), 152, 200);
    EXPECT_EQ(h.threshold, 129);
    EXPECT_EQ(h.dark, 0);
    EXPECT_EQ(h.verdict, 0);
  }
}

TEST(Quality, WalkCoversEveryByteWhateverTheShape) {
  ModelGuard model(0);
  // The same bytes in any shape give the same result; the last byte counts.
  std::vector<uint8_t> px = runs(30400, {{10, 500}, {60, 3000}}, 220);
  px.back() = 0;
  const fp_quality_result ref = fp_quality_check_reference(px.data(), 152, 200);
  EXPECT_EQ(ref.dark, 501);
  for (const Version &v : kVersions) {
    for (const auto &s : {std::pair<int, int>{152, 200}, {200, 152}, {1, 30400}, {30400, 1}}) {
      SCOPED_TRACE(std::string(v.name) + " " + std::to_string(s.first));
      const fp_quality_result r = v.check(px.data(), s.first, s.second);
      EXPECT_EQ(r.threshold, ref.threshold);
      EXPECT_EQ(r.dark, ref.dark);
      EXPECT_EQ(bits(r.best_value), bits(ref.best_value));
    }
  }
}

// The fast search must agree bit for bit also on normalised histograms that
// no image gives: sparse, dense, tiny and huge entries, NaN and negatives.
TEST(Quality, FastSearchMatchesOnArbitraryHistograms) {
  fingerprint_corpus::Rng r{42};
  for (int round = 0; round < 400; ++round) {
    float p[256];
    const int occupied = 1 + r.below(256);
    for (int j = 0; j < 256; ++j) {
      p[j] = 0.0f;
      if (r.below(256) < occupied) {
        switch (round % 5) {
          case 0: p[j] = static_cast<float>(r.below(36865)) / 36864.0f; break;
          case 1: p[j] = static_cast<float>(r.next() >> 40) * 1e-7f; break;
          case 2: p[j] = static_cast<float>(r.below(3) + 1) / 30400.0f; break;
          case 3: p[j] = static_cast<float>(r.next() >> 40); break;
          case 4: p[j] = ldexpf(1.0f, -r.below(140)); break;
        }
      }
    }
    if (round % 50 == 7) p[r.below(256)] = -0.0f;
    if (round % 50 == 13) p[r.below(256)] = NAN;
    if (round % 50 == 17) p[r.below(256)] = -1.0f;
    if (round % 50 == 19) p[r.below(256)] = INFINITY;
    float best_ref = -1.0f, best_fast = -2.0f, best_scalar = -3.0f;
    const int t_ref = fp_otsu_search_reference(p, &best_ref);
    const int t_fast = fp_otsu_search(p, &best_fast);
    const int t_scalar = fp_otsu_search_scalar(p, &best_scalar);
    ASSERT_EQ(t_fast, t_ref) << "round " << round << " (" << fp_otsu_search_kind() << ")";
    ASSERT_EQ(bits(best_fast), bits(best_ref)) << "round " << round;
    ASSERT_EQ(t_scalar, t_ref) << "round " << round << " (scalar)";
    ASSERT_EQ(bits(best_scalar), bits(best_ref)) << "round " << round;
  }
}

// Pinned results of the corpus, computed on the host (x86-64) with the
// reference check. The ARM64 build must reproduce them exactly. To
// regenerate after an intended change of the corpus or of the check, run
//   build/bin/unit_fingerprint --gtest_filter='QualityCorpus.*'
// on the host and copy the two digests that the failure message reports.
constexpr uint64_t kCorpusPixelsDigest = 0x2d1b79285b3138e5ull;
constexpr uint64_t kCorpusResultsDigest = 0xb091e9026b697b97ull;

TEST(QualityCorpus, FastEqualsReferenceAndResultsArePinned) {
  fingerprint_corpus::Digest pixels, results;
  int kinds_seen[fingerprint_corpus::kKinds] = {};
  int verdicts_seen[3] = {};
  int mismatches = 0;
  for (int i = 0; i < fingerprint_corpus::kImages; ++i) {
    const fingerprint_corpus::Image im = fingerprint_corpus::make(i);
    pixels.add(im.pixels.data(), im.pixels.size());
    // the driver's pairing of size and model
    ModelGuard model(im.width == 192 && im.height == 192 ? 1 : 0);
    const fp_quality_result ref = fp_quality_check_reference(im.pixels.data(), im.width, im.height);
    const fp_quality_result fast = fp_quality_check(im.pixels.data(), im.width, im.height);
    float p[256];
    {
      int counter[256] = {};
      for (uint8_t v : im.pixels) ++counter[v];
      const float n = static_cast<float>(im.pixels.size());
      for (int j = 0; j < 256; ++j) p[j] = static_cast<float>(counter[j]) / n;
    }
    float best_scalar = 0.0f;
    const int t_scalar = fp_otsu_search_scalar(p, &best_scalar);
    if (t_scalar != ref.threshold || bits(best_scalar) != bits(ref.best_value))
      ADD_FAILURE() << "image " << i << ": scalar search T=" << t_scalar;
    if (fast.threshold != ref.threshold || fast.verdict != ref.verdict || fast.dark != ref.dark ||
        bits(fast.best_value) != bits(ref.best_value)) {
      ++mismatches;
      ADD_FAILURE() << "image " << i << " (" << fingerprint_corpus::kind_name(im.kind) << " " << im.width
                    << "x" << im.height << "): reference T=" << ref.threshold
                    << " C=" << ref.dark << " v=" << ref.verdict << ", fast T=" << fast.threshold
                    << " C=" << fast.dark << " v=" << fast.verdict;
    }
    EXPECT_EQ(ref.verdict, fp_image_quality(im.pixels.data(), im.width, im.height));
    ++kinds_seen[im.kind];
    if (ref.verdict >= 0 && ref.verdict <= 2) ++verdicts_seen[ref.verdict];
    results.add32(static_cast<uint32_t>(i));
    results.add32(static_cast<uint32_t>(ref.threshold));
    results.add32(static_cast<uint32_t>(ref.dark));
    results.add32(static_cast<uint32_t>(ref.verdict));
    results.add32(bits(ref.best_value));
  }
  EXPECT_EQ(mismatches, 0);
  printf("corpus: %d images, verdicts 0/1/2: %d/%d/%d, fast search: %s\n", fingerprint_corpus::kImages,
         verdicts_seen[0], verdicts_seen[1], verdicts_seen[2], fp_otsu_search_kind());
  // the corpus exercises every kind and every verdict
  for (int k = 0; k < fingerprint_corpus::kKinds; ++k) EXPECT_GT(kinds_seen[k], 50) << fingerprint_corpus::kind_name(k);
  for (int v = 0; v < 3; ++v) EXPECT_GT(verdicts_seen[v], 20) << "verdict " << v;
  char got[128];
  snprintf(got, sizeof got, "pixels 0x%016llxull, results 0x%016llxull",
           static_cast<unsigned long long>(pixels.h), static_cast<unsigned long long>(results.h));
  EXPECT_EQ(pixels.h, kCorpusPixelsDigest) << "generator differs: " << got;
  EXPECT_EQ(results.h, kCorpusResultsDigest) << "results differ: " << got;
}

}  // namespace
