// The card reader natives of the shipped library, reached through its
// JNI_OnLoad with the stand-in JNI environment (no JVM needed, so these
// tests also run under the sanitizers).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "standin_jni.h"

namespace mcr_test {

struct Natives {
  jint (*init)(JNIEnv *, jclass) = nullptr;
  jint (*deinit)(JNIEnv *, jclass) = nullptr;
  jint (*query)(JNIEnv *, jclass) = nullptr;
  jint (*get_track)(JNIEnv *, jclass, jint, jbyteArray) = nullptr;
  jint (*get_type)(JNIEnv *, jclass) = nullptr;
};
const Natives &natives();

inline jint init() { return natives().init(th::standin_env(), nullptr); }
inline jint deinit() { return natives().deinit(th::standin_env(), nullptr); }
inline jint query() { return natives().query(th::standin_env(), nullptr); }
inline jint get_type() { return natives().get_type(th::standin_env(), nullptr); }
inline jint get_track(int t, th::StandinArray *a) {
  return natives().get_track(th::standin_env(), nullptr, t, a ? th::standin_array(a) : nullptr);
}
// The track's bytes as GetTrack hands them out (empty for a length below 1).
inline std::vector<uint8_t> track(int t) {
  th::StandinArray a;
  a.bytes.assign(128, 0);
  const jint n = get_track(t, &a);
  if (n < 1) return {};
  a.bytes.resize(static_cast<size_t>(n));
  return a.bytes;
}
inline std::vector<uint8_t> text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace mcr_test
