// The natives of DeviceNative by subsystem, name and JNI signature, in the
// registration order, from the table of natives (src/jni/natives.txt): what
// the test harness and the demo take method ids from. The library itself
// registers the same rows (onload.cpp) and needs nothing of this.
#pragma once

#include <string.h>

namespace tessaron {

struct NativeRow {
  const char *subsystem;
  const char *name;
  const char *signature;
};

inline constexpr NativeRow kNatives[] = {
#define TESSARON_NATIVE(subsystem, name, signature, result, parameters) {#subsystem, #name, signature},
#include "jni/natives.inc"
#undef TESSARON_NATIVE
};

inline constexpr size_t kNativeCount = sizeof kNatives / sizeof kNatives[0];

// The signature of a native by name, or null.
inline const char *native_signature(const char *name) {
  for (const NativeRow &n : kNatives)
    if (strcmp(n.name, name) == 0) return n.signature;
  return nullptr;
}

}  // namespace tessaron
