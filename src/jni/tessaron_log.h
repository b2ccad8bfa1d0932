// Log tag and helpers shared by every subsystem.
#pragma once

#include <android/log.h>

namespace tessaron {
constexpr char kLogTag[] = "tessaron_jni";
}  // namespace tessaron

#define TLOGI(...) __android_log_print(ANDROID_LOG_INFO, ::tessaron::kLogTag, __VA_ARGS__)
#define TLOGE(...) __android_log_print(ANDROID_LOG_ERROR, ::tessaron::kLogTag, __VA_ARGS__)
