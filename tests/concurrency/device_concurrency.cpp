// Natives and exported functions of different subsystems running at once on
// different threads, each against its own simulated device. The library
// allows that: every subsystem keeps its own state. Built without a JVM (a
// small JNI environment stands in for the few array calls these natives
// make) so that the suite runs under ThreadSanitizer, where any data race
// between the subsystems fails it.
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fingerprint_sim.h"
#include "harness.h"
#include "standin_jni.h"
#include "mcr_sim.h"
#include "printer_sim.h"
#include "card_reader.h"
#include "sam_sim.h"
#include "tessaron.h"

// The fingerprint sensor (one at a time: see fingerprint_sim.h).
static fingerprint_sim::Sensor sensor;


// Declared here because the test hands it to th::standin_load itself, taking the part of the
// virtual machine that would call it when loading the library.
extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace {

// ---- the stand-in virtual machine (tests/harness/standin_jni.h) ------------

template <class F>
F native(const char *name) {
  // The name is a runtime string, so the compiler cannot check that F fits the native found; each
  // alias below has to match the signature of the native it is used with.
  return th::standin_native<F>(name);
}

jbyteArray array_of(th::StandinArray *a) { return th::standin_array(a); }

using IntNoArgs = jint (*)(JNIEnv *, jclass);
using IntInt = jint (*)(JNIEnv *, jclass, jint);
using VoidInt = void (*)(JNIEnv *, jclass, jint);
using VoidIntInt = void (*)(JNIEnv *, jclass, jint, jint);
using TrackFn = jint (*)(JNIEnv *, jclass, jint, jbyteArray);
using ExchangeFn = jint (*)(JNIEnv *, jclass, jint, jbyteArray, jint, jbyteArray, jint, jint);
using VoidNoArgs = void (*)(JNIEnv *, jclass);

// Each worker counts its rounds and the rounds whose results were wrong.
struct Tally {
  // Raised in the step expression of each worker's loop, so a round left by continue still counts,
  // while a worker that returns early leaves it below kRounds and fails the final check.
  std::atomic<int> rounds{0};
  std::atomic<int> wrong{0};
  // Written under mu; the test reads it without the lock, which is sound only because every worker
  // has been joined by then.
  std::string first_wrong;
  std::mutex mu;
  void bad(const std::string &what) {
    // The counter is atomic and needs no lock; mu covers just the string, where the first message
    // wins and later ones are dropped.
    ++wrong;
    std::lock_guard<std::mutex> g(mu);
    if (first_wrong.empty()) first_wrong = what;
  }
};

// One thread per subsystem drives its device for kRounds rounds and notes failures in its own
// Tally. The workers record rather than assert, and the main thread judges the tallies after
// joining them.
TEST(Concurrency, SubsystemsAtOnceOnSeveralThreads) {
  TH_REQUIRE_SANDBOX();
  ASSERT_TRUE(th::standin_load(JNI_OnLoad));
  JNIEnv *env = th::standin_env();
  // Taken after the library is loaded and before any device exists, so that the closing count
  // compares like with like; the inner block makes the device objects go away before that count.
  const int fds_before = th::count_open_fds();

  {
    // devices
    mcr_sim::SerialReader mcr_reader(mcr_sim::Config{"/dev/ttyMCR0"});
    const std::vector<uint8_t> card =
        mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3);
    printer_sim::Printer printer;
    printer.start(printer_sim::Config{"/dev/printer"});
    th::start_card_reader(false, {0x6A, 0x82});
    th::Pty echo = th::place_pty("/dev/ttyECHO0");
    th::mkdirs("/sys/class/gpio/gpio17");
    th::place_file("/sys/class/gpio/gpio17/value", "1\n");
    th::place_file("/sys/class/gpio/export", "");

    constexpr int kRounds = 6;
    Tally mcr, sam, prn, fp, uart, gpio;
    std::atomic<bool> go{false};
    // A flag polled every millisecond, not a barrier: a worker that gives up before reaching it
    // cannot hang the others.
    auto wait_go = [&] {
      while (!go.load()) usleep(1000);
    };

    std::thread t_mcr([&] {
      auto init = native<IntNoArgs>("nativeMcrInit");
      auto query = native<IntNoArgs>("nativeMcrQuery");
      auto track = native<TrackFn>("nativeMcrGetTrack");
      auto deinit = native<IntNoArgs>("nativeMcrDeInit");
      wait_go();
      if (init(env, nullptr) != 13) mcr.bad("init");
      th::StandinArray a{std::vector<uint8_t>(128)};
      for (int i = 0; i < kRounds; ++i, ++mcr.rounds) {
        mcr_reader.swipe(card);
        if (query(env, nullptr) != 0) {
          mcr.bad("query");
          continue;
        }
        const jint n = track(env, nullptr, 2, array_of(&a));
        // The length is compared first, so memcmp runs only with the exact track length and a
        // negative n never becomes a huge size_t.
        if (n != static_cast<jint>(strlen(mcr_sim::kCardTrack2)) ||
            memcmp(a.bytes.data(), mcr_sim::kCardTrack2, static_cast<size_t>(n)) != 0)
          mcr.bad("track 2");
      }
      deinit(env, nullptr);
    });

    std::thread t_sam([&] {
      auto init = native<IntNoArgs>("nativeSamInit");
      auto detect = native<IntInt>("nativeSamCardDetect");
      auto exchange = native<ExchangeFn>("nativeSamCardExchange");
      auto deinit = native<VoidNoArgs>("nativeSamDeinit");
      // The search waits SAM_MODEL_TIMEOUT_MS per port; the reader's line is served, so the
      // wait begins once the simulator has answered, however loaded the machine.
      wait_go();
      if (init(env, nullptr) != 0) sam.bad("init");
      // The fifth byte, 2, announces the two data bytes 3F 00, which makes the 7 bytes passed as
      // the length below.
      th::StandinArray apdu{{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}};
      th::StandinArray resp{std::vector<uint8_t>(256)};
      for (int i = 0; i < kRounds; ++i, ++sam.rounds) {
        if (detect(env, nullptr, 1) < 1) sam.bad("detect");
        const jint n = exchange(env, nullptr, 1, array_of(&apdu), 7, array_of(&resp), 256, 1000);
        // The simulated card was started with 6A 82 as its answer, so a right response is those 2
        // bytes and nothing more.
        if (n != 2 || resp.bytes[0] != 0x6A || resp.bytes[1] != 0x82) sam.bad("exchange");
      }
      deinit(env, nullptr);
    });

    std::thread t_prn([&] {
      auto probe = native<IntNoArgs>("nativePrinterProbe");
      auto model = native<IntNoArgs>("nativePrinterGetModel");
      wait_go();
      for (int i = 0; i < kRounds; ++i, ++prn.rounds) {
        if (probe(env, nullptr) != 0) prn.bad("probe");
        if (model(env, nullptr) != 1) prn.bad("model");
      }
    });

    std::thread t_fp([&] {
      fingerprint_sim::Config cfg;
      cfg.skip_sleeps = true;
      if (!sensor.start(cfg)) {  // arms the fake sensor for this thread
        fp.bad("fake sensor");
        return;
      }
      wait_go();
      const int fd = fp_init("/dev/fingerprint", 1);
      if (fd < 1) fp.bad("init");
      const std::vector<uint8_t> image = fingerprint_sim::two_level_image(192 * 192, 40, 200);
      // The pixels start at byte 1078, so the buffer holds 1078 + 36864 = 37942 bytes and the
      // comparison below skips the first 1078.
      std::vector<uint8_t> out(1078 + 192 * 192);
      // Without a valid descriptor the loop never runs; rounds stays 0 and the failure shows in
      // both counters.
      for (int i = 0; i < kRounds && fd >= 1; ++i, ++fp.rounds) {
        sensor.feed(image);
        if (fp_read(fd, out.data()) != 0) fp.bad("verdict");
        if (memcmp(out.data() + 1078, image.data(), image.size()) != 0) fp.bad("pixels");
      }
      if (fd >= 1) fp_deinit(fd);
      sensor.stop();
    });

    std::thread t_uart([&] {
      wait_go();
      const int fd = uart_open("/dev/ttyECHO0", 115200, 8, 1, 'N', 'N');
      if (fd < 1) {
        uart.bad("open");
        return;
      }
      for (int i = 0; i < kRounds; ++i, ++uart.rounds) {
        const std::string msg = "line " + std::to_string(i);
        if (uart_write(fd, msg.data(), static_cast<int>(msg.size())) !=
            static_cast<int>(msg.size()))
          uart.bad("write");
        // This thread also plays the far end of the line: it takes what uart_write sent from the
        // master side and writes it back, which must happen before uart_read can find the echo.
        const auto sent = th::read_exact(echo.master, msg.size(), 1000);
        th::write_all(echo.master, sent);
        char buf[32];
        const ssize_t n = uart_read(fd, buf, sizeof buf);
        if (n != static_cast<ssize_t>(msg.size()) || memcmp(buf, msg.data(), msg.size()) != 0)
          uart.bad("echo");
      }
      uart_close(fd);
    });

    std::thread t_gpio([&] {
      auto set_value = native<VoidIntInt>("nativeGpioSetValue");
      auto get_value = native<IntInt>("nativeGpioGetValue");
      wait_go();
      for (int i = 0; i < kRounds; ++i, ++gpio.rounds) {
        // The value file starts at 1 and round 0 writes 0, then the values alternate, so a set
        // that changed nothing would be noticed at once.
        set_value(env, nullptr, 17, i & 1);
        if (get_value(env, nullptr, 17) != (i & 1)) gpio.bad("value");
      }
    });

    go = true;
    // Joining comes before the tallies are read and before the simulators stop, since the workers
    // use both until they end.
    for (std::thread *t : {&t_mcr, &t_sam, &t_prn, &t_fp, &t_uart, &t_gpio}) t->join();

    const struct {
      const char *name;
      Tally *t;
    } tallies[] = {
        {"magnetic card reader", &mcr}, {"contact card reader", &sam}, {"printer", &prn},
        {"fingerprint", &fp},           {"serial line", &uart},        {"GPIO", &gpio},
    };
    for (const auto &x : tallies) {
      EXPECT_EQ(x.t->rounds.load(), kRounds) << x.name;
      EXPECT_EQ(x.t->wrong.load(), 0) << x.name << ": first wrong result: " << x.t->first_wrong;
    }

    // The simulators and the pty are shut down inside the block, ahead of the descriptor count
    // that follows it.
    sam_ports.stop();
    printer.stop();
    th::close_pty(&echo);
    th::remove_path("/dev/ttyECHO0");
  }
  EXPECT_EQ(th::count_open_fds(), fds_before) << "descriptor leak";
}

}  // namespace
