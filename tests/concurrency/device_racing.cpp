// Several threads calling the natives of ONE subsystem at once: init and
// deinit racing the operations, valid and invalid arguments mixed. Built
// without a JVM (the harness's stand-in environment) so that ThreadSanitizer
// sees every access; any data race fails the suite there. The checks hold in
// every interleaving: each result is one the native documents, a success
// carries exactly the simulated device's bytes, and no descriptor is left.
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "mcr_sim.h"
#include "printer_sim.h"
#include "card_reader.h"
#include "sam_sim.h"
#include "standin_jni.h"
#include "tessaron.h"


extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace {

using IntNoArgs = jint (*)(JNIEnv *, jclass);
using IntInt = jint (*)(JNIEnv *, jclass, jint);
using VoidInt = void (*)(JNIEnv *, jclass, jint);
using VoidNoArgs = void (*)(JNIEnv *, jclass);
using VoidBool = void (*)(JNIEnv *, jclass, jboolean);
using OpenFn = jint (*)(JNIEnv *, jclass, jint, jint, jbyteArray);
using ExchangeFn = jint (*)(JNIEnv *, jclass, jint, jbyteArray, jint, jbyteArray, jint, jint);
using TrackFn = jint (*)(JNIEnv *, jclass, jint, jbyteArray);
using ImageFn = jint (*)(JNIEnv *, jclass, jbyteArray);

template <class F>
F native(const char *name) {
  F f = th::standin_native<F>(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

jbyteArray array_of(th::StandinArray *a) { return th::standin_array(a); }

bool in(int v, std::initializer_list<int> set) {
  for (int s : set)
    if (s == v) return true;
  return false;
}

// The wrong results of all threads; the first few are kept to show.
struct Wrong {
  std::mutex mu;
  std::vector<std::string> seen;
  int count = 0;
  void add(const std::string &what) {
    std::lock_guard<std::mutex> g(mu);
    if (++count <= 10) seen.push_back(what);
  }
  std::string text() {
    std::string s;
    for (const auto &w : seen) s += w + "\n";
    return s;
  }
};

// Runs body(thread, iteration) on `threads` threads, `iterations` times each.
void run_threads(int threads, int iterations, const std::function<void(int, int)> &body) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < iterations; ++i) body(t, i);
    });
  for (auto &t : ts) t.join();
}

// A small deterministic mix per thread: call k of thread t.
int pick(int t, int i, int n) { return static_cast<int>((t * 7919u + i * 104729u + t * i) % n); }

class Racing : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    ASSERT_TRUE(th::standin_load(JNI_OnLoad));
    env = th::standin_env();
    fds_before = th::count_open_fds();
  }
  JNIEnv *env = nullptr;
  int fds_before = 0;
};

TEST_F(Racing, ContactCardReader) {
  th::start_card_reader(true, {0x6A, 0x82});

  auto init = native<IntNoArgs>("nativeSamInit");
  auto deinit = native<VoidNoArgs>("nativeSamDeinit");
  auto open = native<OpenFn>("nativeSamCardOpen");
  auto close = native<VoidInt>("nativeSamCardClose");
  auto detect = native<IntInt>("nativeSamCardDetect");
  auto exchange = native<ExchangeFn>("nativeSamCardExchange");
  auto trace = native<VoidBool>("nativeSamDebubOn");
  Wrong wrong;
  run_threads(4, 12, [&](int t, int i) {
    const int slot = (i % 5 == 4) ? 3 : 1 + (t + i) % 2;
    const bool good_slot = slot != 3;
    switch (pick(t, i, 9)) {
      case 0:
        if (!in(init(env, nullptr), {0, -1000})) wrong.add("init");
        break;
      case 1:
        deinit(env, nullptr);
        break;
      case 2: {
        th::StandinArray atr{std::vector<uint8_t>(64, 0xCD)};
        const jint v = open(env, nullptr, slot, 0, array_of(&atr));
        if (!good_slot) {
          if (!in(v, {-1002, -1003})) wrong.add("open bad slot " + std::to_string(v));
        } else if (v == 0) {
          if (atr.bytes[0] != 0 || atr.bytes[1] != 2 || atr.bytes[2] != 0x3B ||
              atr.bytes[3] != 0)
            wrong.add("open atr");
        } else if (!in(v, {-1002, -1004, -1005, -1007, -1008, -1011})) {
          wrong.add("open " + std::to_string(v));
        }
        break;
      }
      case 3:
        close(env, nullptr, slot);
        break;
      case 4: {
        const jint v = detect(env, nullptr, slot);
        if (!good_slot) {
          if (!in(v, {-1002, -1003})) wrong.add("detect bad slot " + std::to_string(v));
        } else if (v != 1 && !in(v, {-1002, -1004, -1005, -1007, -1008, -1010})) {
          wrong.add("detect " + std::to_string(v));
        }
        break;
      }
      case 5:
        trace(env, nullptr, JNI_FALSE);
        break;
      case 6: {
        // A bad length: refused before anything is sent.
        th::StandinArray apdu{{0x00, 0xA4, 0x04}};
        th::StandinArray resp{std::vector<uint8_t>(16)};
        const jint v = exchange(env, nullptr, slot, array_of(&apdu), 3, array_of(&resp), 16, 500);
        if (!in(v, {-1001, -1002, -1003})) wrong.add("exchange short " + std::to_string(v));
        break;
      }
      default: {
        th::StandinArray apdu{std::vector<uint8_t>(5 + (t * 31 + i) % 200, static_cast<uint8_t>(t))};
        th::StandinArray resp{std::vector<uint8_t>(64, 0xCD)};
        const jint n = static_cast<jint>(apdu.bytes.size());
        const jint v = exchange(env, nullptr, slot, array_of(&apdu), n, array_of(&resp), 64, 500);
        if (!good_slot) {
          if (!in(v, {-1002, -1003})) wrong.add("exchange bad slot " + std::to_string(v));
        } else if (v >= 0) {
          if (v != 2 || resp.bytes[0] != 0x6A || resp.bytes[1] != 0x82)
            wrong.add("exchange response of " + std::to_string(v) + " bytes");
        } else if (!in(v, {-1002, -1004, -1005, -1007, -1008, -1012})) {
          wrong.add("exchange " + std::to_string(v));
        }
        break;
      }
    }
  });
  deinit(env, nullptr);
  sam_ports.stop();
  EXPECT_EQ(wrong.count, 0) << wrong.text();
  EXPECT_EQ(th::count_open_fds(), fds_before) << "descriptor leak";
}

TEST_F(Racing, Printer) {
  printer_sim::Printer printer;
  printer.start(printer_sim::Config{"/dev/printer"});
  auto probe = native<IntNoArgs>("nativePrinterProbe");
  auto model = native<IntNoArgs>("nativePrinterGetModel");
  Wrong wrong;
  run_threads(4, 8, [&](int t, int i) {
    // A healthy printer at 115200 baud: a call alone on the line succeeds.
    if ((t + i) % 2 == 0) {
      const jint v = probe(env, nullptr);
      if (v != 0) wrong.add("probe " + std::to_string(v));
    } else {
      const jint v = model(env, nullptr);
      if (v != 1) wrong.add("model " + std::to_string(v));
    }
  });
  printer.stop();
  EXPECT_EQ(wrong.count, 0) << wrong.text();
  EXPECT_EQ(th::count_open_fds(), fds_before) << "descriptor leak";
}

TEST_F(Racing, MagneticStripeReaderWithAnOutsideHolder) {
  Wrong wrong;
  {
    // The reader decodes the tracks itself (a mode reply with a zero sixth
    // byte), so a swipe cut by an Init's setup reads cannot leave raw bits that
    // the library decodes differently.
    mcr_sim::Config decoded;
    decoded.mode_reply = mcr_sim::mode_reply_13(0);
    decoded.path = "/dev/ttyMCR0";
    mcr_sim::SerialReader reader(decoded);
    auto init = native<IntNoArgs>("nativeMcrInit");
    auto deinit = native<IntNoArgs>("nativeMcrDeInit");
    auto query = native<IntNoArgs>("nativeMcrQuery");
    auto track = native<TrackFn>("nativeMcrGetTrack");
    auto type = native<IntNoArgs>("nativeMcrGetType");

    // Init takes no part in mcr_lock: it completes on a thread that holds it.
    pthread_mutex_lock(&mcr_lock);
    const jint first = init(env, nullptr);
    pthread_mutex_unlock(&mcr_lock);
    EXPECT_EQ(first, 13);

    const std::vector<uint8_t> swipe =
        mcr_sim::text_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3);
    const char *texts[3] = {mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3};
    mcr_sim::Swiper swiper(&reader, swipe, 60);
    run_threads(5, 10, [&](int t, int i) {
      if (t == 4) {
        // Outside code holding the exported lock now and then, calling Init
        // while it holds it.
        pthread_mutex_lock(&mcr_lock);
        if (i % 3 == 0) {
          const jint v = init(env, nullptr);
          if (v < -1 || v > 16) wrong.add("init under mcr_lock " + std::to_string(v));
        } else {
          usleep(2000);
        }
        pthread_mutex_unlock(&mcr_lock);
        return;
      }
      switch (pick(t, i, 7)) {
        case 0: {
          const jint v = init(env, nullptr);
          if (v < -1 || v > 16) wrong.add("init " + std::to_string(v));
          break;
        }
        case 1:
          if (!in(deinit(env, nullptr), {0, -1})) wrong.add("deinit");
          break;
        case 2:
        case 3:
          if (!in(query(env, nullptr), {0, -1})) wrong.add("query");
          break;
        case 4:
          if (type(env, nullptr) != 0) wrong.add("type");
          break;
        default: {
          const int n = 1 + (t + i) % 3;
          th::StandinArray a{std::vector<uint8_t>(128, 0xCD)};
          const jint v = track(env, nullptr, n, array_of(&a));
          const size_t want = strlen(texts[n - 1]);
          // The card's text; or, for a swipe cut by an Init's setup reads, a
          // result code or what the cut record held. Without a line (an Init
          // under way, or failed) the length is returned and nothing copied.
          if (v < 0 || v > 128) {
            wrong.add("track length " + std::to_string(v));
          } else if (v == static_cast<jint>(want) && a.bytes[0] != 0xCD &&
                     memcmp(a.bytes.data(), texts[n - 1], want) != 0) {
            wrong.add("track text");
          }
          break;
        }
      }
    });
    swiper.stop();
    deinit(env, nullptr);
  }
  EXPECT_EQ(wrong.count, 0) << wrong.text();
  EXPECT_EQ(th::count_open_fds(), fds_before) << "descriptor leak";
}

TEST_F(Racing, FingerprintNativesAndExportedFunctions) {
  // The 192 x 192 sensor, read whole from its node: all-zero images.
  const char props[] = "/dev/racing.properties";
  th::place_file(props, "ro.fp.type=fpc1020\n");
  setenv("TESSARON_SYSTEM_PROPERTIES", props, 1);
  th::place_symlink("/dev/fingerprint", "/dev/zero");
  auto init = native<IntNoArgs>("nativeFingerPrintInit");
  auto deinit = native<IntNoArgs>("nativeFingerPrintDeinit");
  auto width = native<IntNoArgs>("nativeFingerPrintGetImageWidth");
  auto image = native<ImageFn>("nativeFingerPrintGetImage");
  constexpr size_t kBmp = 1078 + 192 * 192;
  auto zero_pixels = [](const std::vector<uint8_t> &b) {
    if (b[0] != 'B' || b[1] != 'M') return false;
    for (size_t i = 1078; i < kBmp; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  Wrong wrong;
  run_threads(4, 12, [&](int t, int i) {
    if (t == 3) {
      // The exported driver on a descriptor of its own, meanwhile.
      const int fd = fp_init("/dev/fingerprint", 1);
      if (fd < 1) {
        wrong.add("fp_init");
        return;
      }
      if (fp_get_width() != 192 || fp_get_height() != 192) wrong.add("fp size");
      std::vector<uint8_t> out(kBmp, 0xCD);
      const int v = fp_read(fd, out.data());
      if (v < 0 || v > 2 || !zero_pixels(out)) wrong.add("fp_read " + std::to_string(v));
      if (fp_init("/dev/fingerprint", 7) != -1) wrong.add("fp_init model 7");
      if (fp_deinit(fd) != 0) wrong.add("fp_deinit");
      return;
    }
    switch (pick(t, i, 5)) {
      case 0:
        if (!in(init(env, nullptr), {0, -1})) wrong.add("init");
        break;
      case 1:
        if (!in(deinit(env, nullptr), {0, -1})) wrong.add("deinit");
        break;
      case 2:
        if (width(env, nullptr) != 192) wrong.add("width");
        break;
      default: {
        th::StandinArray a{std::vector<uint8_t>(kBmp, 0xCD)};
        const jint v = image(env, nullptr, array_of(&a));
        if (v >= 0 && v <= 2) {
          if (!zero_pixels(a.bytes)) wrong.add("image bytes");
        } else if (v == 9 || v == -1) {
          if (a.bytes[0] != 0xCD) wrong.add("image touched on " + std::to_string(v));
        } else {
          wrong.add("image " + std::to_string(v));
        }
        break;
      }
    }
  });
  while (deinit(env, nullptr) != -1) {
  }
  th::remove_path("/dev/fingerprint");
  th::remove_path(props);
  unsetenv("TESSARON_SYSTEM_PROPERTIES");
  EXPECT_EQ(wrong.count, 0) << wrong.text();
  EXPECT_EQ(th::count_open_fds(), fds_before) << "descriptor leak";
}

}  // namespace
