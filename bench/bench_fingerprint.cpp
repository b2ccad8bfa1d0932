// Fingerprint quality check, fast against straightforward on the same
// images, and a whole model-1 capture from the fake sensor without its
// 20 ms sleeps.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fingerprint/fingerprint.h"
#include "fingerprint_corpus.h"
#include "fingerprint_sim.h"
#include "tessaron.h"

// The fingerprint sensor (one at a time: see fingerprint_sim.h).
static fingerprint_sim::Sensor sensor;

namespace {

// Entry i of histograms belongs to entry i of images, so the two lists must grow together.
// images() fills a set once, and the benchmarks only read it afterwards.
struct ImageSet {
  int width, height;
  std::vector<std::vector<uint8_t>> images;
  std::vector<std::vector<float>> histograms;  // normalised, for the search alone
  int mismatches = 0;
};

// The corpus images of one size plus ridge patterns; every one is checked
// for identical results of both versions before anything is timed.
const ImageSet &images(int width, int height) {
  // The sets outlive the call, so both versions are timed on the same data and a non-empty images
  // list marks a set as built. Width alone picks the slot: 192 takes the first, anything else the
  // second, so a third size needs a slot of its own.
  static ImageSet sets[2] = {{192, 192, {}, {}, 0}, {152, 200, {}, {}, 0}};
  ImageSet &s = sets[width == 192 ? 0 : 1];
  if (!s.images.empty()) return s;
  for (int i = 0; i < fingerprint_corpus::kImages; ++i) {
    fingerprint_corpus::Image im = fingerprint_corpus::make(i);
    if (im.width == width && im.height == height) s.images.push_back(std::move(im.pixels));
  }
  // These sixteen patterns also keep the set from being empty when no corpus image has this size;
  // the benchmarks take an index modulo the list's size.
  for (uint32_t seed = 0; seed < 16; ++seed) s.images.push_back(fingerprint_sim::ridge_image(width, height, seed));
  fp_sensor_model = width == 192 ? 1 : 0;
  for (const auto &px : s.images) {
    const fp_quality_result a = fp_quality_check_reference(px.data(), width, height);
    const fp_quality_result b = fp_quality_check(px.data(), width, height);
    // best_value is compared by its bytes, which is stricter than ==: 0.0 and -0.0 count as
    // different, while two NaNs with equal bits match.
    if (a.threshold != b.threshold || a.verdict != b.verdict || a.dark != b.dark ||
        memcmp(&a.best_value, &b.best_value, sizeof(float)) != 0)
      ++s.mismatches;
    // Each bin becomes a share of the pixels, so the 256 values add up to about 1. In a 192 x 192
    // image (36,864 pixels), a gray level found 9,216 times gives 0.25.
    int counter[256] = {};
    for (uint8_t v : px) ++counter[v];
    std::vector<float> p(256);
    for (int j = 0; j < 256; ++j)
      p[j] = static_cast<float>(counter[j]) / static_cast<float>(width * height);
    s.histograms.push_back(p);
  }
  return s;
}

void quality(benchmark::State &state, bool fast) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const ImageSet &s = images(w, h);
  if (s.mismatches != 0) {
    state.SkipWithError("fast and straightforward results differ");
    return;
  }
  // Set again here because images() returns early for a set it has already built, and the global
  // may still hold the model of the other size.
  fp_sensor_model = w == 192 ? 1 : 0;
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the set, so the time is an average over differing images; the lookup costs
    // the same for both versions.
    const auto &px = s.images[i++ % s.images.size()];
    const fp_quality_result r =
        fast ? fp_quality_check(px.data(), w, h) : fp_quality_check_reference(px.data(), w, h);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["images"] = static_cast<double>(s.images.size());
  state.counters["mismatches"] = s.mismatches;
  state.SetLabel(fast ? fp_otsu_search_kind() : "256 x 256");
}

// kind: 0 straightforward, 1 fast, 2 fast without vector instructions
void search(benchmark::State &state, int kind) {
  const ImageSet &s = images(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  size_t i = 0;
  float best = 0.0f;
  for (auto _ : state) {
    const float *p = s.histograms[i++ % s.histograms.size()].data();
    // The three versions share one signature and write the best value through the pointer. Both
    // outputs are then kept alive, so the compiler cannot drop the search.
    const int t = kind == 1   ? fp_otsu_search(p, &best)
                  : kind == 2 ? fp_otsu_search_scalar(p, &best)
                              : fp_otsu_search_reference(p, &best);
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kind == 1 ? fp_otsu_search_kind() : kind == 2 ? "scalar" : "256 x 256");
}

void BM_QualityStraightforward(benchmark::State &state) { quality(state, false); }
void BM_QualityFast(benchmark::State &state) { quality(state, true); }
void BM_SearchStraightforward(benchmark::State &state) { search(state, 0); }
void BM_SearchFast(benchmark::State &state) { search(state, 1); }
void BM_SearchFastScalar(benchmark::State &state) { search(state, 2); }
BENCHMARK(BM_QualityStraightforward)->Args({192, 192})->Args({152, 200});
BENCHMARK(BM_QualityFast)->Args({192, 192})->Args({152, 200});
BENCHMARK(BM_SearchStraightforward)->Args({192, 192})->Args({152, 200});
BENCHMARK(BM_SearchFast)->Args({192, 192})->Args({152, 200});
BENCHMARK(BM_SearchFastScalar)->Args({192, 192})->Args({152, 200});

// fp_read of model 1 on a FIFO that the fake fills before each capture:
// BMP header, allocation, the read, the copy and the quality check.
void BM_CaptureModel1(benchmark::State &state) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/bench-fp-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  fingerprint_sim::Config cfg;
  cfg.path = std::string(dir) + "/fingerprint";
  cfg.skip_sleeps = true;
  if (!sensor.start(cfg)) {
    state.SkipWithError("cannot make the fake sensor");
    rmdir(dir);
    return;
  }
  const int fd = fp_init(cfg.path.c_str(), 1);
  const std::vector<uint8_t> image = fingerprint_sim::ridge_image(192, 192, 3);
  // Room for the whole BMP: 14 + 40 bytes of headers, 256 palette entries of 4 bytes (1,078
  // together), then 192 x 192 = 36,864 pixels.
  std::vector<unsigned char> out(1078 + 36864);
  int verdict = -1;
  for (auto _ : state) {
    sensor.feed(image);
    verdict = fp_read(fd, out.data());
    // Only 9 counts as a failed capture; other verdicts are just reported. SkipWithError does not
    // leave the loop by itself, hence the break, after which the cleanup below still runs.
    if (verdict == 9) {
      state.SkipWithError("capture failed");
      break;
    }
  }
  state.counters["verdict"] = verdict;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
  // The descriptor is closed before the fake stops, and the directory goes last because rmdir
  // removes only an empty one.
  fp_deinit(fd);
  sensor.stop();
  rmdir(dir);
}
BENCHMARK(BM_CaptureModel1);

}  // namespace

BENCHMARK_MAIN();
