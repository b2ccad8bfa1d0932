// Card reader: the track bit decoder on tracks of card-like lengths, in both
// swipe directions, the parsing of whole swipe records, and a query on a
// line that a reader's swipe arrives on.
//
// BM_SwipeQuery's figures (medians of its swipes): after_last_byte_ms, from
// the record's last byte on the line to nativeMcrQuery's return; whole_ms,
// from the query's start to its return; wire_ms, the record's time on the
// wire at 19200 baud. "whole": the record is on the line before the query
// starts; "paced": a thread writes it in 16-byte pieces at the line's speed
// (as a UART's receive FIFO hands it over) while the query runs.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "jni/natives.h"
#include "mcr/mcr.h"
#include "mcr_sim.h"
#include "serial/uart_wait.h"
#include "tessaron.h"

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

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) continue;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The serial reader's state as Init leaves it, on a pseudo-terminal of its
// own (no device path, no setup frames): the query's own reading alone.
void BM_SwipeQuery(benchmark::State &state) {
  const bool paced = state.range(0) != 0;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  const int fd = uart_open(ptsname(master), MCR_BAUD, 8, 1, 'N', 'N');
  if (fd < 1 || !uart_own_line(fd)) {
    state.SkipWithError("the line does not open");
    return;
  }
  mcr_fd.store(fd);
  mcr_record_buf.store(static_cast<uint8_t *>(calloc(MCR_RECORD_SIZE, 1)));
  const std::vector<uint8_t> rec =
      mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3);
  const double wire = static_cast<double>(rec.size()) * 10 * 1000 / MCR_BAUD;
  constexpr int kSwipes = 9;
  std::vector<double> after, whole;
  for (auto _ : state) {
    for (int i = 0; i < kSwipes; ++i) {
      double last = 0;
      const double start = now_ms();
      std::thread writer;
      if (paced) {
        writer = std::thread([&] {
          for (size_t at = 0; at < rec.size(); at += 16) {
            const size_t n = std::min<size_t>(16, rec.size() - at);
            const double due = start + static_cast<double>(at + n) * 10 * 1000 / MCR_BAUD;
            while (now_ms() < due) usleep(200);
            write_all(master, rec.data() + at, n);
          }
          last = now_ms();
        });
      } else {
        write_all(master, rec.data(), rec.size());
        last = now_ms();
      }
      const jint r = nativeMcrQuery(nullptr, nullptr);
      const double end = now_ms();
      if (writer.joinable()) writer.join();
      if (r != 0) state.SkipWithError("the swipe was not parsed");
      after.push_back(end - last);
      whole.push_back(end - (paced ? start : last));
    }
  }
  state.counters["after_last_byte_ms"] = benchmark::Counter(median(after));
  state.counters["whole_ms"] = benchmark::Counter(median(whole));
  state.counters["wire_ms"] = benchmark::Counter(paced ? wire : 0);
  state.SetLabel(std::to_string(rec.size()) + " byte record, " + (paced ? "paced" : "whole"));
  free(mcr_record_buf.exchange(nullptr));
  mcr_fd.store(0);
  uart_close(fd);
  close(master);
}
BENCHMARK(BM_SwipeQuery)->ArgNames({"paced"})->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
