// The contact card reader against a simulated reader that answers at once:
// an APDU exchange of 4 and of 8,208 bytes, one with a 256-byte response, a
// card detect and a card open (an 18-byte ATR) through the natives
// themselves (the JNI environment is not used by these), the search with the
// reader on /dev/ttyS1 (in a device sandbox of the program's own), and the
// trace of a largest frame.
//
// Figures: "Time" is the mean wall time of one operation, "CPU" the calling
// thread's own processor time in it, median_ms the median of its calls'
// wall times. A reply complete by its own length field and check byte ends
// after a short guard; a reply of 8,214 bytes fills the receive buffer and
// ends at once.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "jni/gate.h"
#include "jni/natives.h"
#include "sam/sam.h"
#include "sam_sim.h"
#include "terminal.h"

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

// The median of the wall times, in milliseconds.
double median_ms(std::vector<double> us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  const size_t n = us.size();
  return (n % 2 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2) / 1000.0;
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

  std::vector<double> took;
  for (auto _ : state) {
    const double t0 = now_us();
    const int n = exchange(apdu);
    took.push_back(now_us() - t0);
    if (n != static_cast<int>(response_len)) {
      state.SkipWithError(("exchange gave " + std::to_string(n)).c_str());
      break;
    }
  }
  state.counters["median_ms"] = benchmark::Counter(median_ms(took));
  free(sam_tx_buf);
  free(sam_rx_buf);
  sam_tx_buf = sam_rx_buf = nullptr;
  sam_fd = 0;
  close(fd);
  sam_ports.stop();
}

void BM_Exchange4(benchmark::State &state) { exchange_bench(state, 4, 2); }
void BM_Exchange4Response256(benchmark::State &state) { exchange_bench(state, 4, 256); }
void BM_Exchange8208(benchmark::State &state) { exchange_bench(state, 8208, 2); }
void BM_Exchange8208Response8208(benchmark::State &state) { exchange_bench(state, 8208, 8208); }

// The reader on /dev/ttyS1, nothing on /dev/ttyS0, in the sandbox.
bool g_sandbox = false;
bool place_reader(benchmark::State &state) {
  if (!g_sandbox) {
    state.SkipWithError("no device sandbox");
    return false;
  }
  sam_sim::PortSetup absent, reader;
  reader.kind = sam_sim::Kind::kReader;
  if (!sam_ports.start(sam_sim::Config{{absent, reader}})) {
    state.SkipWithError("ports not placed");
    return false;
  }
  sam_sim::Card card;
  card.present = true;
  // 3B 9F ... : an 18-byte ATR
  card.atr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x66,
              0x46, 0x53, 0x05, 0x01, 0x00, 0x11, 0x71, 0xDF, 0x00};
  sam_ports.set_card(1, card);
  return true;
}

// One native call per iteration, through nativeSamInit's search first.
template <class F>
void native_bench(benchmark::State &state, F call, jint want) {
  if (!place_reader(state)) return;
  if (nativeSamInit(nullptr, nullptr) != 0) {
    state.SkipWithError("no reader found");
    sam_ports.stop();
    return;
  }
  std::vector<double> took;
  for (auto _ : state) {
    const double t0 = now_us();
    const jint r = call();
    took.push_back(now_us() - t0);
    if (r != want) {
      state.SkipWithError(("the call gave " + std::to_string(r)).c_str());
      break;
    }
  }
  state.counters["median_ms"] = benchmark::Counter(median_ms(took));
  nativeSamDeinit(nullptr, nullptr);
  sam_ports.stop();
}

void BM_Detect(benchmark::State &state) {
  native_bench(state, [] { return nativeSamCardDetect(nullptr, nullptr, 1); }, 1);
}
void BM_Open18ByteAtr(benchmark::State &state) {
  native_bench(state, [] { return nativeSamCardOpen(nullptr, nullptr, 1, 0, nullptr); }, 1);
}
void BM_InitReaderOnTtyS1(benchmark::State &state) {
  native_bench(state, [] { return nativeSamInit(nullptr, nullptr); }, 0);
}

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
BENCHMARK(BM_Exchange4Response256)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detect)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open18ByteAtr)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitReaderOnTtyS1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exchange8208)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exchange8208Response8208)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceLargestFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The sandbox is entered before any thread starts (the benchmark library's
// included); without it the benchmarks on placed ports say so.
int main(int argc, char **argv) {
  std::string why;
  g_sandbox = terminal::enter_device_sandbox(&why);
  if (!g_sandbox) fprintf(stderr, "bench_sam: no device sandbox: %s\n", why.c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
