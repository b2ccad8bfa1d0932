// Firmware update of a 256 KiB image against the simulated printer, which
// answers every block at once. On the terminal the wire sets the pace (the
// 268 bytes of a block at 115200 baud take about 23 ms); what is
// measured here is the library's own share per block: the calling thread's
// CPU time, and the wall time of one exchange over a pseudo-terminal (which
// includes the simulator's turnaround, so it is an upper bound).
#include <benchmark/benchmark.h>
#include <time.h>

#include <vector>

#include "printer/printer.h"
#include "printer_sim.h"
#include "tessaron.h"

namespace {

constexpr int kImageSize = 256 * 1024;
constexpr double kWirePerBlockUs = 268.0 * 10.0 / 115200.0 * 1e6;

double seconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<uint8_t> image_bytes() {
  std::vector<uint8_t> v(kImageSize);
  uint32_t x = 12345;
  for (uint8_t &b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

void BM_PrinterUpdate256KiB(benchmark::State &state) {
  const std::vector<uint8_t> image = image_bytes();
  printer_sim::Printer printer;
  printer_sim::Config config;
  config.served = false;  // the bare exchange, as before served lines
  printer.start_on(terminal::open_pty(), config);
  const int fd = uart_open(printer.pty().slave_path.c_str(), kPrinterSpeed, 8, 1, 'N', 'S');
  if (fd < 1) {
    state.SkipWithError("cannot open the pty");
    printer.stop();
    return;
  }
  double wall = 0, cpu = 0;
  int64_t blocks = 0, updates = 0;
  for (auto _ : state) {
    state.PauseTiming();
    printer.clear_received();
    printer.reset_update();
    state.ResumeTiming();
    const double w0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_THREAD_CPUTIME_ID);
    const int r = printer_send_image(fd, image.data(), kImageSize);
    cpu += seconds(CLOCK_THREAD_CPUTIME_ID) - c0;
    wall += seconds(CLOCK_MONOTONIC) - w0;
    if (r != 0) {
      state.SkipWithError("update failed");
      break;
    }
    blocks += printer.blocks_seen();
    ++updates;
  }
  uart_close(fd);
  printer.stop();
  if (updates == 0) return;
  const double per_block_wall_us = wall / static_cast<double>(blocks) * 1e6;
  const double per_block_cpu_us = cpu / static_cast<double>(blocks) * 1e6;
  state.counters["blocks_sent"] = static_cast<double>(blocks) / static_cast<double>(updates);
  state.counters["wall_us_per_block"] = per_block_wall_us;
  state.counters["cpu_us_per_block"] = per_block_cpu_us;
  state.counters["update_ms"] = wall / static_cast<double>(updates) * 1e3;
  state.counters["cpu_share_of_wire_pct"] = per_block_cpu_us / kWirePerBlockUs * 100.0;
  state.counters["wall_share_of_wire_pct"] = per_block_wall_us / kWirePerBlockUs * 100.0;
}
BENCHMARK(BM_PrinterUpdate256KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building one block alone: copy, index byte, both checks.
void BM_PrinterFillBlock(benchmark::State &state) {
  const std::vector<uint8_t> image = image_bytes();
  uint8_t header[kPrinterHeaderSize], data[kPrinterBlockSize];
  int index = 0;
  for (auto _ : state) {
    printer_fill_block(header, data, image.data(), kImageSize, index);
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(data);
    index = (index + 1) % (kImageSize / kPrinterBlockSize);
  }
}
BENCHMARK(BM_PrinterFillBlock);

}  // namespace

BENCHMARK_MAIN();
