// When each reply ends, against the time its bytes need on the wire: the
// natives through a JVM (-Xcheck:jni) that loads the shipped library, on the
// simulated terminal, with every simulator pacing its bytes at the line's
// speed (10 bits a byte, after the wire time of the command it answers).
//
// Per operation, medians of the calls (20; 3 in the brief ctest run, which
// passes --benchmark_min_time):
//   time_ms    the native's wall time (for the swipe: from the record's
//              first byte on its way to nativeMcrQuery's return)
//   wire_ms    the bytes of the commands and replies at the line's speed
//   ratio      time_ms / wire_ms
//   beyond_ms  the native's return after the device's last byte went out
// A table of the same figures follows the benchmark's own output.
//
// TERMINAL_LIBRARY_PATH names another build of the library to measure (an
// older one, for a before-and-after table); the default is the one built here.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "jni/native_table.h"
#include "jvm_host.h"
#include "mcr_sim.h"
#include "printer_sim.h"
#include "sam_sim.h"
#include "terminal.h"

static sam_sim::Ports sam_ports;

namespace {

using Bytes = std::vector<uint8_t>;

int g_calls = 20;

struct Row {
  std::string name;
  double time_ms, wire_ms, beyond_ms;
  bool ok;
};
std::vector<Row> g_rows;

JNIEnv *env() { return terminal::jvm(); }

jmethodID method(const char *name) {
  const char *sig = tessaron::native_signature(name);
  jmethodID m = sig != nullptr ? env()->GetStaticMethodID(terminal::device_native(), name, sig) : nullptr;
  if (m == nullptr) {
    fprintf(stderr, "bench_timing: no native %s\n", name);
    exit(1);
  }
  return m;
}

template <class... A>
jint call_int(const char *name, A... args) {
  const jint r = env()->CallStaticIntMethod(terminal::device_native(), method(name), args...);
  if (env()->ExceptionCheck()) {
    env()->ExceptionDescribe();
    env()->ExceptionClear();
  }
  return r;
}

template <class... A>
void call_void(const char *name, A... args) {
  env()->CallStaticVoidMethod(terminal::device_native(), method(name), args...);
  if (env()->ExceptionCheck()) {
    env()->ExceptionDescribe();
    env()->ExceptionClear();
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One measured call: returns its result's verdict; *start_ms is when the
// call (or the device's first byte) began, set by the call itself.
using Call = std::function<bool(double *start_ms)>;

void measure(benchmark::State &state, const std::string &name, const Call &call) {
  std::vector<double> times, wires, beyonds;
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < g_calls; ++i) {
      const double wire0 = terminal::replies_wire_ms();
      double start = terminal::now_ms();
      const bool good = call(&start);
      const double end = terminal::now_ms();
      ok = ok && good;
      times.push_back(end - start);
      wires.push_back(terminal::replies_wire_ms() - wire0);
      beyonds.push_back(end - terminal::last_reply_byte_ms());
    }
    state.SetIterationTime(median(times) / 1000);
  }
  const Row r{name, median(times), median(wires), median(beyonds), ok};
  state.counters["time_ms"] = r.time_ms;
  state.counters["wire_ms"] = r.wire_ms;
  state.counters["ratio"] = r.wire_ms > 0 ? r.time_ms / r.wire_ms : 0;
  state.counters["beyond_ms"] = r.beyond_ms;
  if (!ok) state.SkipWithError("a call gave another result than expected");
  g_rows.push_back(r);
}

// ---- contact card reader: the reader on /dev/ttyS1 --------------------------
const Bytes kAtr18 = {0x3B, 0xE9, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 'Q',
                      'M',  '-',  'P',  'A',  'Y',  '-',  '0',  '1',  0xB7};

Bytes response(size_t n) {
  Bytes r(n, 0x5A);
  r[n - 2] = 0x90;
  r[n - 1] = 0x00;
  return r;
}

bool sam_ready = false;
void sam_setup() {
  if (sam_ready) return;
  std::vector<sam_sim::PortSetup> ports(2);
  ports[1].kind = sam_sim::Kind::kReader;
  sam_ports.start(sam_sim::Config{ports});
  sam_ready = call_int("nativeSamInit") == 0;
}

void card(const std::vector<Bytes> &responses) {
  sam_sim::Card c;
  c.present = true;
  c.atr = kAtr18;
  c.responses = responses;
  sam_ports.set_card(1, c);  // Java slot 1
}

// One exchange of apdu on Java slot 1: the response length, -1 on failure.
int exchange(const Bytes &apdu, size_t expect) {
  JNIEnv *e = env();
  jbyteArray a = terminal::new_byte_array(e, apdu);
  jbyteArray r = e->NewByteArray(300);
  const jint n = call_int("nativeSamCardExchange", 1, a, static_cast<jint>(apdu.size()), r, 300, 0);
  e->DeleteLocalRef(a);
  e->DeleteLocalRef(r);
  return n == static_cast<jint>(expect) ? n : -1;
}

void BM_ApduStatus(benchmark::State &state) {
  sam_setup();
  card({});
  measure(state, "APDU exchange, 4-byte command, 2-byte status",
          [](double *) { return exchange({0x00, 0x70, 0x00, 0x00}, 2) == 2; });
}

void BM_Apdu256(benchmark::State &state) {
  sam_setup();
  measure(state, "APDU exchange, 256-byte response", [](double *start) {
    card({response(256)});
    *start = terminal::now_ms();
    return exchange({0x00, 0xB0, 0x00, 0x00}, 256) == 256;
  });
}

void BM_Detect(benchmark::State &state) {
  sam_setup();
  card({});
  measure(state, "card detect", [](double *) { return call_int("nativeSamCardDetect", 1) > 0; });
}

void BM_Open(benchmark::State &state) {
  sam_setup();
  card({});
  measure(state, "card open, 18-byte ATR", [](double *) {
    jbyteArray atr = env()->NewByteArray(64);
    const jint p = call_int("nativeSamCardOpen", 1, 0, atr);
    env()->DeleteLocalRef(atr);
    return p == 1;
  });
}

void BM_SamInit(benchmark::State &state) {
  sam_setup();
  measure(state, "nativeSamInit, reader on /dev/ttyS1",
          [](double *) { return call_int("nativeSamInit") == 0; });
}

// A chip card payment: SELECT of the payment directory, SELECT of the
// application, GET PROCESSING OPTIONS, 5 READ RECORD, 2 GET DATA, 2 GENERATE
// AC, with commands and responses of a usual contact payment.
struct Step {
  Bytes apdu;
  size_t response;
};
std::vector<Step> payment_steps() {
  const Bytes ppse = {0x00, 0xA4, 0x04, 0x00, 0x0E, '2', 'P', 'A', 'Y', '.', 'S', 'Y',
                      'S',  '.',  'D',  'D',  'F',  '0', '1', 0x00};
  const Bytes aid = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x09, 0x99, 0x01, 0x01, 0x00};
  const Bytes gpo = {0x80, 0xA8, 0x00, 0x00, 0x02, 0x83, 0x00, 0x00};
  Bytes gac = {0x80, 0xAE, 0x80, 0x00, 0x1D};
  gac.resize(5 + 29, 0x11);
  gac.push_back(0x00);
  std::vector<Step> s = {{ppse, 48}, {aid, 90}, {gpo, 40}};
  const size_t records[] = {180, 160, 120, 210, 100};
  for (uint8_t i = 0; i < 5; ++i) s.push_back({{0x00, 0xB2, static_cast<uint8_t>(i + 1), 0x0C, 0x00}, records[i]});
  s.push_back({{0x80, 0xCA, 0x9F, 0x36, 0x00}, 7});
  s.push_back({{0x80, 0xCA, 0x9F, 0x17, 0x00}, 6});
  s.push_back({gac, 34});
  s.push_back({gac, 34});
  return s;
}

void BM_Payment(benchmark::State &state) {
  sam_setup();
  const std::vector<Step> steps = payment_steps();
  measure(state, "chip card payment, 12 exchanges", [&steps](double *start) {
    std::vector<Bytes> responses;
    for (const Step &s : steps) responses.push_back(response(s.response));
    card(responses);
    *start = terminal::now_ms();
    bool ok = true;
    for (const Step &s : steps) ok = exchange(s.apdu, s.response) == static_cast<int>(s.response) && ok;
    return ok;
  });
}

// ---- magnetic stripe reader on /dev/ttyMCR0 -----------------------------------
mcr_sim::SerialReader *mcr_reader = nullptr;

void BM_Swipe(benchmark::State &state) {
  if (mcr_reader == nullptr) {
    mcr_reader = new mcr_sim::SerialReader(mcr_sim::Config{});
    // 13, the mode reply's count, when Init gathers the reply however it comes
    const jint init = call_int("nativeMcrInit");
    if (init != 13) fprintf(stderr, "bench_timing: nativeMcrInit gave %d, not 13\n", init);
    if (init <= 0) {
      state.SkipWithError("no stripe reader");
      return;
    }
    terminal::lines_settle();
  }
  // the three tracks raw, as a reader that leaves the decoding to the library sends them
  const Bytes record = mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3);
  measure(state, "whole swipe, " + std::to_string(record.size()) + "-byte record", [&record](double *start) {
    *start = terminal::now_ms();
    mcr_reader->swipe(record);  // paced, from a thread of its own
    return call_int("nativeMcrQuery") == 0;
  });
}

// ---- receipt printer on /dev/printer ----------------------------------------
printer_sim::Printer *printer = nullptr;
const int kUpdateBlocks = 16;

void printer_setup() {
  if (printer != nullptr) return;
  printer = new printer_sim::Printer(printer_sim::Config{});
}

void BM_PrinterProbe(benchmark::State &state) {
  printer_setup();
  measure(state, "printer probe", [](double *) { return call_int("nativePrinterProbe") == 0; });
}

void BM_PrinterModel(benchmark::State &state) {
  printer_setup();
  measure(state, "printer model query", [](double *) { return call_int("nativePrinterGetModel") == 1; });
}

void BM_PrinterUpdate(benchmark::State &state) {
  printer_setup();
  const std::string assets = "/tmp/bench-timing-assets-" + std::to_string(getpid());
  std::string image(kUpdateBlocks * 256, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 31 + i / 256) & 0xFF);
  terminal::place_file(assets + "/fw.bin", image);
  JNIEnv *e = env();
  jclass am = e->FindClass("android/content/res/AssetManager");
  jstring root = e->NewStringUTF(assets.c_str());
  jobject manager = e->NewObject(am, e->GetMethodID(am, "<init>", "(Ljava/lang/String;)V"), root);
  jstring name = e->NewStringUTF("fw.bin");
  measure(state, "firmware update, " + std::to_string(kUpdateBlocks) + " blocks",
          [&](double *) { return call_int("nativePrinterFwUpdate", manager, name) == 0; });
  e->DeleteLocalRef(name);
  e->DeleteLocalRef(manager);
  e->DeleteLocalRef(root);
  e->DeleteLocalRef(am);
  terminal::remove_path(assets);
}

void print_table() {
  printf("\nlibrary: %s\ndelivery: %s; medians of %d calls\n\n", terminal::library_path(),
         terminal::delivery_name().c_str(), g_calls);
  printf("| operation | time | wire time | ratio | beyond the last byte |\n|---|---|---|---|---|\n");
  for (const Row &r : g_rows) {
    printf("| %s%s | %.2f ms | %.2f ms | %.1f x | %.2f ms |\n", r.name.c_str(), r.ok ? "" : " (WRONG RESULT)",
           r.time_ms, r.wire_ms, r.wire_ms > 0 ? r.time_ms / r.wire_ms : 0, r.beyond_ms);
    if (r.name.rfind("whole swipe", 0) == 0)
      printf("| swipe, last byte on the wire -> nativeMcrQuery returns | %.2f ms | | | |\n", r.beyond_ms);
    if (r.name.rfind("firmware update", 0) == 0)
      printf("| a firmware block (of the update) | %.2f ms | %.2f ms | %.1f x | |\n", r.time_ms / kUpdateBlocks,
             r.wire_ms / kUpdateBlocks, r.wire_ms > 0 ? r.time_ms / r.wire_ms : 0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string why;
  if (!terminal::enter_device_sandbox(&why)) {
    fprintf(stderr, "bench_timing: no device sandbox: %s\n", why.c_str());
    return 1;
  }
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--benchmark_min_time", 20) == 0) g_calls = 3;
  if (const char *n = getenv("TESSARON_BENCH_CALLS")) g_calls = std::max(1, atoi(n));
  terminal::set_delivery(terminal::Delivery::kPaced);
  env();  // the JVM, before any simulator thread
  const struct {
    const char *name;
    void (*fn)(benchmark::State &);
  } benches[] = {
      {"apdu_status", BM_ApduStatus},   {"apdu_256", BM_Apdu256},
      {"card_detect", BM_Detect},       {"card_open", BM_Open},
      {"sam_init", BM_SamInit},         {"payment_12", BM_Payment},
      {"swipe", BM_Swipe},              {"printer_probe", BM_PrinterProbe},
      {"printer_model", BM_PrinterModel}, {"printer_update", BM_PrinterUpdate},
  };
  for (const auto &b : benches)
    benchmark::RegisterBenchmark(b.name, b.fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  call_void("nativeSamDeinit");
  call_int("nativeMcrDeInit");
  delete mcr_reader;
  delete printer;
  sam_ports.stop();
  return 0;
}
