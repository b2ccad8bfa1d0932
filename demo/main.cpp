#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "demo.h"
#include "jni/native_table.h"
#include "jvm_host.h"
#include "terminal.h"

const std::string &demo_out_dir() {
  static const std::string dir = DEMO_OUT;
  return dir;
}

// Returns true if an exception was pending. It is printed before it is cleared, since most JNI
// calls are not allowed while one is pending.
bool demo_exception(JNIEnv *env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

// Never returns null: a name without a signature or without a matching static method ends the
// program with status 1.
jmethodID demo_method(JNIEnv *env, jclass cls, const char *name) {
  const char *sig = tessaron::native_signature(name);
  jmethodID m = sig != nullptr ? env->GetStaticMethodID(cls, name, sig) : nullptr;
  if (m == nullptr) {
    demo_exception(env);
    fprintf(stderr, "tessaron-demo: %s is %s\n", name,
            sig == nullptr ? "not in the table of natives" : "not a method of DeviceNative");
    exit(1);
  }
  return m;
}

void demo_section(const char *title) { printf("\n== %s ==\n", title); }

// With --sam-trace only the contact card reader's part runs, with the
// library's trace of its frames on (nativeSamDebubOn): the log on standard
// error is a recorded conversation that `tessaron-terminal ctl sam replay` plays.
int main(int argc, char **argv) {
  const bool sam_trace = argc == 2 && strcmp(argv[1], "--sam-trace") == 0;
  std::string why;
  if (!terminal::enter_device_sandbox(&why)) {
    fprintf(stderr, "tessaron-demo: cannot make the simulated terminal's device sandbox: %s\n",
            why.c_str());
    return 1;
  }
  mkdir(demo_out_dir().c_str(), 0755);
  printf("tessaron-demo: library %s\n", terminal::library_path());
  JNIEnv *env = terminal::jvm();
  jclass native = terminal::device_native();

  struct Step {
    const char *name;
    bool (*run)(JNIEnv *, jclass);
  };
  const Step steps[] = {
      {"serial port", demo_serial},
      {"receipt printer", demo_printer},
      {"GPIO and ADC", demo_gpio},
      {"bitmap", demo_bitmap},
      {"contact card reader", demo_sam},
      {"fingerprint sensor", demo_fingerprint},
      {"magnetic stripe reader", demo_mcr},
  };
  int failed = 0;
  if (sam_trace) {
    const jmethodID debug = demo_method(env, native, "nativeSamDebubOn");
    env->CallStaticVoidMethod(native, debug, JNI_TRUE);
    const bool ok = !demo_exception(env) && demo_sam(env, native) && !demo_exception(env);
    printf("-- contact card reader: %s\n", ok ? "ok" : "FAILED");
    fflush(stdout);
    return ok ? 0 : 1;
  }
  for (const Step &s : steps) {
    const bool ok = s.run(env, native) && !demo_exception(env);
    printf("-- %s: %s\n", s.name, ok ? "ok" : "FAILED");
    if (!ok) ++failed;
  }
  printf("\ntessaron-demo: %d of %zu peripherals ok; files in %s\n",
         static_cast<int>(sizeof steps / sizeof steps[0]) - failed, sizeof steps / sizeof steps[0],
         demo_out_dir().c_str());
  fflush(stdout);
  return failed == 0 ? 0 : 1;
}
