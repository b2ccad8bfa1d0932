// The contact card reader link against a simulated reader that answers at
// once: one APDU exchange of 4 and of 8,208 bytes (each ends with the pause
// of SAM_SILENCE_MS that marks the end of a reply), and the trace of a
// largest frame.
//
// Figures: "Time" is the wall time of one exchange, "CPU" the calling
// thread's own processor time in it. pause_us is the end-of-reply pause as
// this kernel makes it (a wait on the idle port, as the library waits for a
// reply's rest: SAM_SILENCE_MS rounded up to the scheduler tick),
// beyond_pause_us the wall time of an exchange beyond it.
// A reply of 8,214 bytes fills the receive buffer, so that exchange ends
// without any pause.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "jni/gate.h"
#include "sam/sam.h"
#include "sam_sim.h"

// The card reader's ports (one at a time: see sam_sim.h).
static sam_sim::Ports sam_ports;

namespace {

double now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// What nativeSamCardExchange does on the native side, without the JVM.
int exchange(const std::vector<uint8_t> &apdu) {
  memset(sam_tx_buf, 0, SAM_FRAME_MAX);
  memset(sam_rx_buf, 0, SAM_FRAME_MAX);
  memcpy(sam_tx_buf + SAM_PAYLOAD_OFFSET, apdu.data(), apdu.size());
  const uint32_t len = sam_build_exchange(1, static_cast<uint32_t>(apdu.size()), sam_tx_buf);
  const int got = sam_transceive(sam_tx_buf, len, sam_rx_buf, SAM_FRAME_MAX, 3000);
  return got < 1 ? got : sam_exchange_result(sam_rx_buf, static_cast<uint32_t>(got));
}

void exchange_bench(benchmark::State &state, size_t apdu_len, size_t response_len) {
  const int fd = sam_ports.start_unplaced();
  if (fd < 1 || !sam_configure_port(fd)) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  sam_sim::Card card;
  card.present = true;
  card.fallback.assign(response_len, 0x61);
  card.fallback[response_len - 2] = 0x90;
  card.fallback[response_len - 1] = 0x00;
  sam_ports.set_card(1, card);
  sam_fd = fd;
  sam_tx_buf = static_cast<uint8_t *>(malloc(SAM_FRAME_MAX));
  sam_rx_buf = static_cast<uint8_t *>(malloc(SAM_FRAME_MAX));
  std::vector<uint8_t> apdu(apdu_len, 0x00);
  apdu[1] = 0xA4;
  apdu[2] = 0x04;

  // the pause itself, on the idle port
  double pause = 0;
  constexpr int kPauses = 5;
  for (int i = 0; i < kPauses; ++i) {
    struct pollfd p = {fd, POLLIN, 0};
    const double t0 = now_us();
    (void)poll(&p, 1, SAM_SILENCE_MS);
    pause += (now_us() - t0) / kPauses;
  }
  const bool fills = response_len + SAM_FRAME_OVERHEAD == SAM_FRAME_MAX;

  double beyond = 0;
  for (auto _ : state) {
    const double t0 = now_us();
    const int n = exchange(apdu);
    beyond += now_us() - t0 - (fills ? 0.0 : pause);
    if (n != static_cast<int>(response_len)) {
      state.SkipWithError(("exchange gave " + std::to_string(n)).c_str());
      break;
    }
  }
  const double per = beyond / static_cast<double>(state.iterations() ? state.iterations() : 1);
  if (!fills) {
    state.counters["pause_us"] = benchmark::Counter(pause);
    state.counters["beyond_pause_us"] = benchmark::Counter(per);
  }
  free(sam_tx_buf);
  free(sam_rx_buf);
  sam_tx_buf = sam_rx_buf = nullptr;
  sam_fd = 0;
  close(fd);
  sam_ports.stop();
}

void BM_Exchange4(benchmark::State &state) { exchange_bench(state, 4, 2); }
void BM_Exchange8208(benchmark::State &state) { exchange_bench(state, 8208, 2); }
void BM_Exchange8208Response8208(benchmark::State &state) { exchange_bench(state, 8208, 8208); }

// Formatting and logging the trace of an 8,214-byte frame (26 log lines),
// with the log's standard error sent to /dev/null.
void BM_TraceLargestFrame(benchmark::State &state) {
  std::vector<uint8_t> frame(SAM_FRAME_MAX);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13);
  const int saved = dup(2);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 2);
  sam_trace_on = state.range(0) != 0;
  for (auto _ : state) sam_hex_trace("cmd", frame.data(), SAM_FRAME_MAX);
  sam_trace_on = false;
  dup2(saved, 2);
  close(saved);
  close(null);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SAM_FRAME_MAX);
}

}  // namespace

// What one native pays to enter and leave its subsystem's gate when no one
// else calls, against the default mutex the gates replaced. A second thread
// is alive, as in an app: the C library takes shortcuts in a process of one.
struct OtherThread {
  std::atomic<bool> stop{false};
  std::thread t{[this] {
    while (!stop.load()) usleep(1000);
  }};
  ~OtherThread() {
    stop = true;
    t.join();
  }
};
void BM_GateUncontended(benchmark::State &state) {
  static Gate gate;
  const OtherThread other;
  for (auto _ : state) {
    gate_enter(&gate);
    benchmark::ClobberMemory();
    gate_leave(&gate);
  }
}
void BM_MutexUncontended(benchmark::State &state) {
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  const OtherThread other;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&mutex);
  }
}
BENCHMARK(BM_GateUncontended);
BENCHMARK(BM_MutexUncontended);

BENCHMARK(BM_Exchange4)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exchange8208)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exchange8208Response8208)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceLargestFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
