/*
 * Takes one simulated card through the magnetic stripe natives: init, query, three track reads, a
 * second query and deinit. The simulated reader has to exist before nativeMcrInit, and the swipe
 * has to be handed over before the first query. The decoded tracks are compared with the same
 * constants that the swipe was built from.
 */
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "demo.h"
#include "jvm_host.h"
#include "terminal.h"
#include "mcr_sim.h"

// A serial magnetic stripe reader at /dev/ttyMCR0 that hands over raw stripe
// bits; a card with three tracks is swiped backwards and read through
// nativeMcrQuery and nativeMcrGetTrack.
bool demo_mcr(JNIEnv *env, jclass native) {
  demo_section("magnetic stripe reader /dev/ttyMCR0 at 19200 8N1");
  mcr_sim::SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
  const jint init = demo_int(env, native, "nativeMcrInit");
  const jint type = demo_int(env, native, "nativeMcrGetType");
  printf("nativeMcrInit: %d (mode reply bytes), reader type %d (%s)\n", init, type,
         type == 1 ? "SPI" : "serial");
  bool ok = init == 13 && type == 0;

  mcr_sim::Encoding backwards;
  // The tracks are still compared in forward order below, so the check passes only if the natives
  // undo the reversal.
  backwards.reversed = true;
  const auto record = mcr_sim::raw_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2,
                                         mcr_sim::kCardTrack3, backwards);
  printf("card swiped backwards: a %zu-byte record of raw stripe bits\n", record.size());
  reader.swipe(record);
  const jint q = demo_int(env, native, "nativeMcrQuery");
  printf("nativeMcrQuery: %d\n", q);
  ok = ok && q == 0;

  const char *const expect[3] = {mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3};
  jbyteArray data = env->NewByteArray(128);
  for (int t = 1; t <= 3; ++t) {
    const jint n = demo_int(env, native, "nativeMcrGetTrack", t, data);
    const auto bytes = terminal::byte_array(env, data);
    // The array is reused for all tracks, so only the first n bytes belong to this one. A negative
    // n counts as 0 and gives an empty string instead of a range that ends before it begins.
    const std::string got(bytes.begin(), bytes.begin() + (n > 0 ? n : 0));
    printf("track %d (%d chars): %s\n", t, n, got.c_str());
    ok = ok && got == expect[t - 1];
  }
  env->DeleteLocalRef(data);

  const jint none = demo_int(env, native, "nativeMcrQuery");
  printf("nativeMcrQuery with no card: %d (the tracks stay readable)\n", none);
  const jint de = demo_int(env, native, "nativeMcrDeInit");
  printf("nativeMcrDeInit: %d\n", de);
  // Only one swipe was made, so the second query has to report -1.
  return ok && none == -1 && de == 0;
}
