// An in-process JVM that loads the shipped library, for the JVM suites and
// the demo: created on first use on the calling thread (-Xcheck:jni) with the
// compiled Java classes on its class path; the library is loaded through
// com.quillmark.tessaron.test.Loader, i.e. System.load.
#pragma once

#include <jni.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace terminal {

JNIEnv *jvm();
JavaVM *java_vm();
// DeviceNative (global reference).
jclass device_native();
// The environment of the calling thread, attaching it when needed.
JNIEnv *attach_current_thread();
void detach_current_thread();
// Path of the shipped library (TERMINAL_LIBRARY_PATH in the environment
// names another build of it) and of the compiled Java classes.
const char *library_path();
const char *test_classes_dir();
const char *java_executable();
// The directory named by TERMINAL_JAVA_BASE_PATCH, or null: the JVM then
// starts with --patch-module=java.base=DIR (the serial suites use it for a
// java.io.FileDescriptor that also has Android's int field "descriptor").
const char *java_base_patch();

// Runs `java -Xcheck:jni -cp classpath args...` as a child; returns the exit
// status and fills output with its standard output and error together.
int run_java(const std::string &classpath, const std::vector<std::string> &args,
             std::string *output, const std::vector<std::string> &env_extra = {});

// Byte array helpers.
jbyteArray new_byte_array(JNIEnv *env, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> byte_array(JNIEnv *env, jbyteArray array);

}  // namespace terminal
