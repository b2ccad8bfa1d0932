#include <fcntl.h>
#include <stdio.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jvm_host.h"

extern char **environ;

namespace terminal {
namespace {

JavaVM *g_vm = nullptr;
// Valid only on the thread that created the VM, as a JNIEnv belongs to one thread; jvm() therefore
// returns the calling thread's own.
JNIEnv *g_env = nullptr;
jclass g_device_native = nullptr;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "jvm host: %s\n", what);
  abort();
}

void create_jvm() {
  // The options point into these strings, so they must outlive the JNI_CreateJavaVM call.
  static std::string classpath = std::string("-Djava.class.path=") + test_classes_dir();
  static std::string patch;
  JavaVMOption options[4];
  options[0].optionString = const_cast<char *>(classpath.c_str());
  options[1].optionString = const_cast<char *>("-Xcheck:jni");
  options[2].optionString = const_cast<char *>("-Xss2m");
  int count = 3;
  if (java_base_patch() != nullptr) {
    // A patch that is not there would quietly give the JDK's own classes.
    const std::string probe = std::string(java_base_patch()) + "/java/io/FileDescriptor.class";
    if (access(probe.c_str(), R_OK) != 0)
      die("TERMINAL_JAVA_BASE_PATCH has no java/io/FileDescriptor.class");
    patch = std::string("--patch-module=java.base=") + java_base_patch();
    options[count++].optionString = const_cast<char *>(patch.c_str());
  }
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = count;
  args.options = options;
  args.ignoreUnrecognized = JNI_FALSE;
  void *env = nullptr;
  if (JNI_CreateJavaVM(&g_vm, &env, &args) != JNI_OK) die("JNI_CreateJavaVM failed");
  g_env = static_cast<JNIEnv *>(env);

  // A library loaded with System.load belongs to the class loader of the calling class, so a Java
  // class makes the call and DeviceNative's native methods can be found in it.
  jclass loader = g_env->FindClass("com/quillmark/tessaron/test/Loader");
  if (loader == nullptr) die("Loader class missing");
  jmethodID load = g_env->GetStaticMethodID(loader, "load", "(Ljava/lang/String;)V");
  jstring path = g_env->NewStringUTF(library_path());
  g_env->CallStaticVoidMethod(loader, load, path);
  // A Java exception does not unwind C++; it stays pending, and most JNI calls may not be made
  // until it is dealt with.
  if (g_env->ExceptionCheck()) {
    g_env->ExceptionDescribe();
    die("System.load of the library failed");
  }
  g_env->DeleteLocalRef(path);
  g_env->DeleteLocalRef(loader);
  jclass cls = g_env->FindClass("com/quillmark/tessaron/sdk/DeviceNative");
  if (cls == nullptr) die("DeviceNative missing");
  // The local reference holds only on this thread; the global one can be used from any.
  g_device_native = static_cast<jclass>(g_env->NewGlobalRef(cls));
  g_env->DeleteLocalRef(cls);
}

}  // namespace

const char *library_path() {
  // another build of the library (the timing benchmark measures an older one)
  const char *other = getenv("TERMINAL_LIBRARY_PATH");
  return other != nullptr && *other != '\0' ? other : TERMINAL_LIBRARY_PATH;
}
const char *test_classes_dir() { return TERMINAL_JAVA_CLASSES; }
const char *java_executable() { return TERMINAL_JAVA; }

const char *java_base_patch() {
  const char *dir = getenv("TERMINAL_JAVA_BASE_PATCH");
  return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

JNIEnv *jvm() {
  if (g_vm == nullptr) create_jvm();
  return attach_current_thread();
}

JavaVM *java_vm() {
  jvm();
  return g_vm;
}

jclass device_native() {
  jvm();
  return g_device_native;
}

// A thread the VM already knows gets its existing env. A native thread attached here has to call
// detach_current_thread() before it ends.
JNIEnv *attach_current_thread() {
  if (g_vm == nullptr) create_jvm();
  JNIEnv *env = nullptr;
  if (g_vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  if (g_vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) != JNI_OK)
    die("AttachCurrentThread failed");
  return env;
}

void detach_current_thread() {
  if (g_vm != nullptr) g_vm->DetachCurrentThread();
}

// Returns the exit code, or 128 plus the signal number (134 for SIGABRT, which is 6), or -1 when
// the pipe or the spawn fails; output is then left as it was.
int run_java(const std::string &classpath, const std::vector<std::string> &args,
             std::string *output, const std::vector<std::string> &env_extra) {
  std::vector<std::string> argv_s = {java_executable(), "-Xcheck:jni", "-Xshare:auto", "-cp",
                                     classpath};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &s : argv_s) argv.push_back(const_cast<char *>(s.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char **e = environ; *e; ++e) env_s.push_back(*e);
  env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
  std::vector<char *> envp;
  for (auto &s : env_s) envp.push_back(const_cast<char *>(s.c_str()));
  envp.push_back(nullptr);

  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies made as descriptors 1 and 2 do
  // not carry the flag and stay open.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While this process held a write end, the read loop would never see the end of the output.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return -1;
  }
  output->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  // Waits only after the output is drained: a child writing more than the pipe holds would
  // otherwise block and never exit.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

jbyteArray new_byte_array(JNIEnv *env, const std::vector<uint8_t> &bytes) {
  jbyteArray a = env->NewByteArray(static_cast<jsize>(bytes.size()));
  if (!bytes.empty())
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<const jbyte *>(bytes.data()));
  return a;
}

std::vector<uint8_t> byte_array(JNIEnv *env, jbyteArray array) {
  std::vector<uint8_t> out(static_cast<size_t>(env->GetArrayLength(array)));
  if (!out.empty())
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(out.size()),
                            reinterpret_cast<jbyte *>(out.data()));
  return out;
}

}  // namespace terminal
