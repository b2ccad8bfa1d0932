/*
 * Drives the fingerprint natives against a simulated sensor, once for each of two models, and
 * saves accepted captures as BMP files below demo_out_dir(). demo_fingerprint calls demo_capture
 * twice and then puts back the system property variable. Both runs share one static sensor, so
 * each has to stop it before the next starts it.
 */
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "demo.h"
#include "fingerprint_sim.h"
#include "jvm_host.h"
#include "terminal.h"

// The fingerprint sensor (one at a time: see fingerprint_sim.h).
static fingerprint_sim::Sensor sensor;

namespace {

// The -1 that demo_capture puts in place of a capture after a failed init ends in the default
// case.
const char *verdict_text(int v) {
  switch (v) {
    case 0: return "good";
    case 1: return "faint (threshold below 20)";
    case 2: return "too many dark pixels";
    case 9: return "capture failed";
    default: return "refused";
  }
}

// One capture of a ridge pattern from the fake sensor of the given model,
// through the natives, saved as a BMP.
bool demo_capture(JNIEnv *env, jclass native, int model) {
  constexpr char kProps[] = "/dev/fp-demo.properties";
  terminal::place_file(kProps, model == 1 ? "ro.fp.type=fpc1020\n" : "ro.fp.type=\n");
  setenv("TESSARON_SYSTEM_PROPERTIES", kProps, 1);
  fingerprint_sim::Config cfg;
  if (!sensor.start(cfg)) return false;
  const jint w = demo_int(env, native, "nativeFingerPrintGetImageWidth");
  const jint h = demo_int(env, native, "nativeFingerPrintGetImageHeight");
  const jint opened = demo_int(env, native, "nativeFingerPrintInit");
  printf("model %d: ro.fp.type=%s, image %d x %d, init %d\n", model,
         model == 1 ? "fpc1020" : "(empty)", w, h, opened);
  bool ok = opened == 0;
  // The natives report the width and height, so the pattern is made after the start. Model 0 then
  // gets it through a new configuration, model 1 through a feed.
  const std::vector<uint8_t> ridges = fingerprint_sim::ridge_image(w, h, static_cast<uint32_t>(model + 5));
  if (model == 0) {
    cfg.pixels = ridges;
    cfg.poll_answers = {0, 0, 2};  // not ready twice, then busy, then ready
    sensor.reconfigure(cfg);
  } else {
    sensor.feed(ridges);
  }
  // One byte for each pixel plus 1078 more: an image of 100 x 100 needs 11078 bytes.
  const jsize size = 1078 + w * h;
  jbyteArray array = env->NewByteArray(size);
  const jint verdict = ok ? demo_int(env, native, "nativeFingerPrintGetImage", array) : -1;
  printf("model %d: capture verdict %d (%s)", model, verdict, verdict_text(verdict));
  if (model == 0) printf(", %zu SPI messages", sensor.received().size());
  printf("\n");
  // Verdicts 1 and 2 still pass, so a faint or dark image is saved too; 9 or a negative verdict
  // fails the run and writes no file.
  ok = ok && verdict >= 0 && verdict <= 2;
  if (ok) {
    const std::vector<uint8_t> bmp = terminal::byte_array(env, array);
    const std::string path = demo_out_dir() + "/fingerprint_model" + std::to_string(model) + ".bmp";
    FILE *f = fopen(path.c_str(), "wb");
    ok = f != nullptr && fwrite(bmp.data(), 1, bmp.size(), f) == bmp.size();
    // fclose stands first so that the file is closed even after a short write; an error while
    // flushing fails the run as well.
    if (f != nullptr) ok = fclose(f) == 0 && ok;
    printf("model %d: saved %s (%zu bytes)\n", model, path.c_str(), bmp.size());
  }
  env->DeleteLocalRef(array);
  const jint closed = demo_int(env, native, "nativeFingerPrintDeinit");
  ok = ok && closed == 0;
  sensor.stop();
  unsetenv("TESSARON_SYSTEM_PROPERTIES");
  terminal::remove_path(kProps);
  return ok;
}

}  // namespace

bool demo_fingerprint(JNIEnv *env, jclass native) {
  demo_section("fingerprint sensor /dev/fingerprint, both models");
  const char *saved = getenv("TESSARON_SYSTEM_PROPERTIES");
  // Copied, because setenv and unsetenv in demo_capture may invalidate the pointer from getenv.
  const std::string before = saved != nullptr ? saved : "";
  bool ok = demo_capture(env, native, 0);
  // The call stands left of && so that model 1 runs even when model 0 failed.
  ok = demo_capture(env, native, 1) && ok;
  if (saved != nullptr) setenv("TESSARON_SYSTEM_PROPERTIES", before.c_str(), 1);
  return ok;
}
