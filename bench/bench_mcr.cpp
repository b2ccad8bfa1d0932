// Card reader: the track bit decoder on tracks of card-like lengths, in both
// swipe directions, and the parsing of whole swipe records.
#include <string.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mcr/mcr.h"
#include "mcr_sim.h"

namespace {

const char *track_text(int track) {
  return track == 1 ? mcr_sim::kCardTrack1 : track == 2 ? mcr_sim::kCardTrack2 : mcr_sim::kCardTrack3;
}

// One track per iteration; the raw bytes are restored each time because a
// reversed track is turned round in place by the decoder.
void BM_DecodeTrack(benchmark::State &state) {
  const int track = static_cast<int>(state.range(0));
  mcr_sim::Encoding e;
  e.reversed = state.range(1) != 0;
  const std::vector<uint8_t> raw = mcr_sim::encode_track(track, track_text(track), e);
  uint8_t work[MCR_TRACK_SIZE + 1];
  uint8_t out[MCR_TRACK_SIZE];
  const int len = static_cast<int>(raw.size());
  for (auto _ : state) {
    memcpy(work, raw.data(), raw.size());
    work[raw.size()] = 0;
    uint8_t count = static_cast<uint8_t>(len);
    const uint8_t code = mcr_decode_track(track, work, len, out, &count);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(strlen(track_text(track))) + " chars, " +
                 std::to_string(raw.size()) + " raw bytes");
}
BENCHMARK(BM_DecodeTrack)
    ->ArgNames({"track", "reversed"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({3, 0})
    ->Args({3, 1});

// One record per iteration: blocks, decoding of the three raw tracks (or
// none when the reader decodes), results stored.
void BM_ParseRecord(benchmark::State &state) {
  const bool raw = state.range(0) == 0;
  mcr_sim::Encoding e;
  e.reversed = state.range(1) != 0;
  const std::vector<uint8_t> rec =
      raw ? mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3, e)
          : mcr_sim::text_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3);
  uint8_t record[MCR_RECORD_SIZE] = {};
  memcpy(record, rec.data(), rec.size());
  uint8_t bufs[3][MCR_TRACK_SIZE];
  uint8_t *const out[3] = {bufs[0], bufs[1], bufs[2]};
  int lens[3];
  for (auto _ : state) {
    const int r = mcr_parse_record(record, static_cast<int>(rec.size()), raw ? 0 : 1, out, lens);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(bufs[2][0]);
  }
  if (lens[0] != static_cast<int>(strlen(mcr_sim::kCardTrack1))) state.SkipWithError("track 1 not decoded");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(rec.size()) + " byte record");
}
BENCHMARK(BM_ParseRecord)
    ->ArgNames({"reader_decodes", "reversed"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0});

}  // namespace

BENCHMARK_MAIN();
