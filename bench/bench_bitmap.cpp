// Bitmap conversions on a 576 x 4000 receipt and a 2048 x 2048 image: the
// threshold (as the native calls it, and each of its paths) beside memcpy of
// the same buffer, and each dithering kernel beside the straightforward
// full-plane version, with the memory each call allocates (counted by an
// allocation rule, sim/hooks).
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bitmap/bitmap.h"
#include "dither_reference.h"
#include "hooks.h"

namespace {

// The bytes that malloc and calloc are asked for while fn runs.
template <class F>
size_t allocated_by(F fn) {
  hooks::Scoped count(hooks::watch_alloc(hooks::Alloc()));
  fn();
  return hooks::alloc_counts(count.id()).bytes;
}

struct Image {
  uint32_t w, h, stride;
  std::vector<uint8_t> px;
};

// A gray photo-like picture: smooth shapes, a vignette and some grain.
Image photo(uint32_t w, uint32_t h) {
  Image im{w, h, 4 * w, std::vector<uint8_t>(static_cast<size_t>(4) * w * h)};
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      double v = 0.5 + 0.3 * sin(fx * 11.0 + fy * 3.0) * cos(fy * 17.0) - 0.25 * ((fx - 0.5) * (fx - 0.5) + (fy - 0.5) * (fy - 0.5));
      seed = seed * 1103515245u + 12345u;
      int g = static_cast<int>(v * 255.0) + static_cast<int>((seed >> 16) % 11) - 5;
      g = g < 0 ? 0 : g > 255 ? 255 : g;
      uint8_t *p = &im.px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = static_cast<uint8_t>(g);
      p[3] = 255;
    }
  }
  return im;
}

const Image &image_of(uint32_t w, uint32_t h) {
  static Image receipt = photo(576, 4000);
  static Image square = photo(2048, 2048);
  return w == 576 && h == 4000 ? receipt : square;
}

void set_rate(benchmark::State &state, const Image &im) {
  const double pixels = static_cast<double>(im.w) * im.h;
  state.counters["Mpixels"] =
      benchmark::Counter(pixels * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}

// The threshold beside memcpy of the same buffer into a second one, timed in
// turns within each iteration so that both see the same machine load; the
// order alternates so that neither always finds the other's lines in cache.
// "ratio" is threshold speed over memcpy speed (memcpy time / threshold time).
// In place over and over: the conversion has no data-dependent branch, so a
// plane that is already black and white costs the same as the photo.
void bm_threshold(benchmark::State &state, uint32_t w, uint32_t h, const BlackWhitePath *path) {
  if (path != nullptr && !path->usable()) {
    state.SkipWithError("this CPU cannot run the path");
    return;
  }
  Image im = image_of(w, h);
  std::vector<uint8_t> dst(im.px.size());
  auto convert = [&] {
    if (path == nullptr)
      bitmap_black_white(im.px.data(), im.w, im.h, im.stride, 128, false);
    else
      path->convert(im.px.data(), im.w, im.h, im.stride, 128, false);
  };
  state.counters["extra_KiB"] = static_cast<double>(allocated_by(convert)) / 1024.0;
  using Clock = std::chrono::steady_clock;
  double copy_s = 0, threshold_s = 0;
  bool copy_first = true;
  for (auto _ : state) {
    for (int half = 0; half < 2; ++half) {
      const bool copy = (half == 0) == copy_first;
      const Clock::time_point start = Clock::now();
      if (copy) {
        memcpy(dst.data(), im.px.data(), im.px.size());
        benchmark::DoNotOptimize(dst.data());
      } else {
        convert();
      }
      benchmark::ClobberMemory();
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      if (copy) {
        copy_s += s;
      } else {
        threshold_s += s;
        state.SetIterationTime(s);
      }
    }
    copy_first = !copy_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["memcpy_ms"] = copy_s * 1e3 / n;
  state.counters["threshold_ms"] = threshold_s * 1e3 / n;
  state.counters["ratio"] = threshold_s > 0 ? copy_s / threshold_s : 0;
  set_rate(state, im);
}

using DitherCall = bool (*)(uint8_t *, uint32_t, uint32_t, uint32_t, int, bool, int);

bool library_dither(uint8_t *b, uint32_t w, uint32_t h, uint32_t s, int t, bool inv, int type) {
  return bitmap_dither(b, w, h, s, t, inv, type);
}

bool reference_dither(uint8_t *b, uint32_t w, uint32_t h, uint32_t s, int t, bool inv, int type) {
  return ref::dither(b, w, h, s, t, inv, type);
}

void bm_dither(benchmark::State &state, uint32_t w, uint32_t h, int type, DitherCall call) {
  const Image &source = image_of(w, h);
  Image im = source;
  {
    // the output must be the reference's, pixel for pixel
    Image want = source;
    ref::dither(want.px.data(), w, h, want.stride, 128, false, type);
    bool ok = false;
    const size_t allocated =
        allocated_by([&] { ok = call(im.px.data(), w, h, im.stride, 128, false, type); });
    if (!ok) {
      state.SkipWithError("allocation failed");
      return;
    }
    if (im.px != want.px) {
      state.SkipWithError("output differs from the full-plane reference");
      return;
    }
    state.counters["extra_KiB"] = static_cast<double>(allocated) / 1024.0;
  }
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(im.px.data(), source.px.data(), source.px.size());
    state.ResumeTiming();
    call(im.px.data(), w, h, im.stride, 128, false, type);
    benchmark::ClobberMemory();
  }
  set_rate(state, im);
}

constexpr const char *kKernelNames[] = {"Atkinson", "Burkes", "Floyd-Steinberg",
                                        "Jarvis-Judice-Ninke", "Sierra", "Stucki"};

}  // namespace

int main(int argc, char **argv) {
  const struct {
    uint32_t w, h;
  } sizes[] = {{576, 4000}, {2048, 2048}};
  for (const auto &s : sizes) {
    const std::string dim = std::to_string(s.w) + "x" + std::to_string(s.h);
    // The conversion as the native calls it, then each path on its own.
    benchmark::RegisterBenchmark(("threshold/" + dim).c_str(), bm_threshold, s.w, s.h,
                                 static_cast<const BlackWhitePath *>(nullptr))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    size_t path_count = 0;
    const BlackWhitePath *paths = bitmap_black_white_paths(&path_count);
    for (size_t i = 0; i < path_count; ++i) {
      benchmark::RegisterBenchmark(("threshold_" + std::string(paths[i].name) + "/" + dim).c_str(),
                                   bm_threshold, s.w, s.h, &paths[i])
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    for (int type = 0; type < 6; ++type) {
      benchmark::RegisterBenchmark(("dither/" + std::string(kKernelNames[type]) + "/" + dim).c_str(),
                                   bm_dither, s.w, s.h, type, library_dither)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(
          ("dither_full_plane/" + std::string(kKernelNames[type]) + "/" + dim).c_str(), bm_dither,
          s.w, s.h, type, reference_dither)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
