// The watchdog over the calls into the library (see watch.h).
//
// Each thread that makes a watched call claims a slot of a fixed table; the
// slot holds its calls in flight (nested: a native and the exported function
// it calls), each with its start and bound, under the slot's own lock, so
// that threads never contend with each other. One thread of the harness
// looks at the table ten times a second. The calls' path allocates nothing,
// and the report neither allocates nor goes through the interposed C library
// (a test's rule may be failing malloc or write when a call hangs).
#include "watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <type_traits>

#include <gtest/gtest.h>

#include "jni/native_table.h"

namespace th {
namespace {

constexpr int kSlots = 512;  // threads with calls at once
constexpr int kDepth = 4;    // nested calls kept per thread
constexpr int kArgs = 8;
constexpr size_t kWhat = 240;
constexpr int kHungExit = 1;

struct Frame {
  const char *name;   // null: `what` describes the call whole
  char what[kWhat];
  WatchArg args[kArgs];
  int count;
  int64_t start_ns;
  int64_t bound_ns;
};

struct Slot {
  std::atomic<bool> claimed{false};
  std::mutex lock;
  pid_t tid = 0;
  int depth = 0;  // calls in flight, kept or not
  Frame frames[kDepth];
};

// Made at its first use: a program may call the library before main (a
// static initialiser), before this file's own statics would be made.
Slot *slots() {
  static Slot table[kSlots];
  return table;
}
pthread_key_t g_release;         // gives a thread's slot back when it ends
thread_local Slot *t_slot = nullptr;
thread_local double t_bound_ms = 0;
int g_stderr = 2;                // the program's standard error before any capture
std::once_flag g_started;
// Set by the test main: the watchdog's thread may start (not before: a device
// program enters its sandbox first, with no thread of its own).
std::atomic<bool> g_may_start{false};
std::atomic<bool> g_full_noted{false};

// The longest call (TH_WATCH_LONGEST=1 prints it at exit): for choosing bounds.
std::atomic<int64_t> g_longest_ns{0};
std::mutex g_longest_lock;
char g_longest[kWhat];

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void put(const char *text, size_t n) {
  while (n > 0) {
    const long w = syscall(SYS_write, g_stderr, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}
void put(const char *text) { put(text, strlen(text)); }

// snprintf into a fixed buffer, never past its end.
class Text {
 public:
  template <class... A>
  void add(const char *format, A... args) {
    if (used_ >= sizeof buf_ - 1) return;
    const int n = snprintf(buf_ + used_, sizeof buf_ - used_, format, args...);
    if (n > 0) used_ = used_ + static_cast<size_t>(n) < sizeof buf_ ? used_ + static_cast<size_t>(n) : sizeof buf_ - 1;
  }
  const char *c_str() const { return buf_; }

 private:
  char buf_[1024] = {};
  size_t used_ = 0;
};

void describe_arg(Text &t, const WatchArg &a) {
  switch (a.kind) {
    case 'i': t.add("%lld", static_cast<long long>(a.value)); break;
    case 'z': t.add("%s", a.value != 0 ? "true" : "false"); break;
    case 'c':
      if (a.value > 32 && a.value < 127) t.add("'%c'", static_cast<int>(a.value));
      else t.add("char %lld", static_cast<long long>(a.value));
      break;
    case 'a':
      if (a.value < 0) t.add("null");
      else t.add("array of %lld", static_cast<long long>(a.value));
      break;
    case 's':
      if (a.text == nullptr) t.add("null");
      else t.add("\"%.80s%s\"", a.text, strlen(a.text) > 80 ? "..." : "");
      break;
    default: t.add("%s", a.value != 0 ? "an object" : "null"); break;
  }
}

void describe(Text &t, const Frame &f) {
  if (f.name == nullptr) {
    t.add("%s", f.what);
    return;
  }
  t.add("%s(", f.name);
  for (int i = 0; i < f.count && i < kArgs; ++i) {
    if (i > 0) t.add(", ");
    describe_arg(t, f.args[i]);
  }
  t.add(")");
}

// What the running test wrote so far, when standard error is a capture's
// file (the JVM fixture's): the library's log and the JNI checks' words.
void replay_capture() {
  struct stat now, kept;
  if (fstat(2, &now) != 0 || fstat(g_stderr, &kept) != 0) return;
  if (!S_ISREG(now.st_mode) || now.st_size == 0 || (now.st_dev == kept.st_dev && now.st_ino == kept.st_ino))
    return;
  put("---- captured output ----\n");
  constexpr off_t kTail = 256 * 1024;
  off_t at = now.st_size > kTail ? now.st_size - kTail : 0;
  char buf[4096];
  long n;
  while ((n = syscall(SYS_pread64, 2, buf, sizeof buf, at)) > 0) {
    put(buf, static_cast<size_t>(n));
    at += n;
  }
  put("-------------------------\n");
}

void thread_name(pid_t tid, char *out, size_t size) {
  out[0] = '\0';
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(tid));
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const long n = syscall(SYS_read, static_cast<int>(fd), out, size - 1);
  syscall(SYS_close, static_cast<int>(fd));
  out[n > 0 ? n : 0] = '\0';
  if (n > 0 && out[n - 1] == '\n') out[n - 1] = '\0';
}

[[noreturn]] void report(int hung_slot, int hung_frame, int64_t now) {
  replay_capture();
  Frame hung;
  {
    std::lock_guard<std::mutex> hold(slots()[hung_slot].lock);
    hung = slots()[hung_slot].frames[hung_frame];
  }
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  Text head;
  head.add("watchdog: ");
  describe(head, hung);
  head.add(" has not returned after %lld ms, its bound, in test %s.%s\n",
           static_cast<long long>((now - hung.start_ns) / 1000000),
           test != nullptr ? test->test_suite_name() : "(none)", test != nullptr ? test->name() : "(between tests)");
  put(head.c_str());
  put("watchdog: the calls in flight, by thread:\n");
  for (int s = 0; s < kSlots; ++s) {
    Slot &slot = slots()[s];
    if (!slot.claimed.load(std::memory_order_acquire)) continue;
    Frame frames[kDepth];
    int depth;
    pid_t tid;
    {
      std::lock_guard<std::mutex> hold(slot.lock);
      depth = slot.depth < kDepth ? slot.depth : kDepth;
      tid = slot.tid;
      for (int d = 0; d < depth; ++d) frames[d] = slot.frames[d];
    }
    if (depth == 0) continue;
    char name[32];
    thread_name(tid, name, sizeof name);
    Text line;
    line.add("  thread %d (%s)%s: ", static_cast<int>(tid), name, s == hung_slot ? ", the one above" : "");
    for (int d = 0; d < depth; ++d) {
      if (d > 0) line.add(" > ");
      describe(line, frames[d]);
      line.add(" [%lld of %lld ms]", static_cast<long long>((now - frames[d].start_ns) / 1000000),
               static_cast<long long>(frames[d].bound_ns / 1000000));
    }
    line.add("\n");
    put(line.c_str());
  }
  put("watchdog: the program ends here, as failed\n");
  _exit(kHungExit);
}

void *watch_loop(void *) {
  for (;;) {
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    const int64_t now = now_ns();
    for (int s = 0; s < kSlots; ++s) {
      Slot &slot = slots()[s];
      if (!slot.claimed.load(std::memory_order_acquire)) continue;
      int overdue = -1;
      {
        std::lock_guard<std::mutex> hold(slot.lock);
        const int depth = slot.depth < kDepth ? slot.depth : kDepth;
        for (int d = 0; d < depth && overdue < 0; ++d)
          if (now - slot.frames[d].start_ns > slot.frames[d].bound_ns) overdue = d;
      }
      if (overdue >= 0) report(s, overdue, now);
    }
  }
  return nullptr;
}

void release_slot(void *p) {
  Slot *slot = static_cast<Slot *>(p);
  {
    std::lock_guard<std::mutex> hold(slot->lock);
    slot->depth = 0;
  }
  slot->claimed.store(false, std::memory_order_release);
}

void start() {
  if (!g_may_start.load(std::memory_order_acquire)) return;
  std::call_once(g_started, [] {
    // Every signal blocked: a signal a test sends to the process is for its
    // own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    if (pthread_create(&t, nullptr, watch_loop, nullptr) == 0) pthread_detach(t);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
}

Slot *my_slot() {
  if (t_slot != nullptr) return t_slot;
  static std::once_flag key_made;
  std::call_once(key_made, [] { pthread_key_create(&g_release, release_slot); });
  start();
  for (int i = 0; i < kSlots; ++i) {
    Slot &s = slots()[i];
    if (s.claimed.load(std::memory_order_relaxed) || s.claimed.exchange(true, std::memory_order_acq_rel))
      continue;
    {
      std::lock_guard<std::mutex> hold(s.lock);
      s.tid = static_cast<pid_t>(syscall(SYS_gettid));
      s.depth = 0;
    }
    t_slot = &s;
    pthread_setspecific(g_release, &s);
    return t_slot;
  }
  if (!g_full_noted.exchange(true)) put("watchdog: more threads than slots: some calls are not watched\n");
  return nullptr;
}

int64_t bound_ns(double bound_ms) {
  const double ms = bound_ms > 0 ? bound_ms : t_bound_ms > 0 ? t_bound_ms : kCallBoundMs;
  return static_cast<int64_t>(ms * watch_scale() * 1e6);
}

// Pushes a frame; filled by fill under the slot's lock.
template <class F>
bool push(F fill, double bound_ms) {
  Slot *s = my_slot();
  if (s == nullptr) return false;
  const int64_t bound = bound_ns(bound_ms);
  const int64_t start_ns = now_ns();
  std::lock_guard<std::mutex> hold(s->lock);
  if (s->depth < kDepth) {
    Frame &f = s->frames[s->depth];
    fill(f);
    f.start_ns = start_ns;
    f.bound_ns = bound;
  }
  ++s->depth;
  return true;
}

void print_longest() {
  std::lock_guard<std::mutex> hold(g_longest_lock);
  if (g_longest_ns.load() == 0) return;
  Text t;
  t.add("watchdog: the longest call took %.0f ms: %s\n", static_cast<double>(g_longest_ns.load()) / 1e6, g_longest);
  put(t.c_str());
}

}  // namespace

double watch_scale() {
  static const double scale = [] {
    const char *given = getenv("TH_WATCH_SCALE");
    if (given != nullptr && atof(given) > 0) return atof(given);
    const char *preload = getenv("LD_PRELOAD");
    if (preload != nullptr && strstr(preload, "vgpreload") != nullptr) return 20.0;  // valgrind
#if defined(__SANITIZE_THREAD__)
    return 5.0;
#elif defined(__SANITIZE_ADDRESS__)
    return 3.0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 5.0;
#elif __has_feature(address_sanitizer)
    return 3.0;
#endif
#endif
#if defined(__aarch64__)
    return 5.0;  // the ARM64 build runs under qemu here
#else
    return 1.0;
#endif
  }();
  return scale;
}

CallWatch::CallWatch(const char *name, const WatchArg *args, int count, double bound_ms) {
  in_table_ = push(
      [&](Frame &f) {
        f.name = name;
        f.what[0] = '\0';
        f.count = count;
        for (int i = 0; i < count && i < kArgs; ++i) f.args[i] = args[i];
      },
      bound_ms);
}

CallWatch::CallWatch(const std::string &what, double bound_ms) {
  in_table_ = push(
      [&](Frame &f) {
        f.name = nullptr;
        snprintf(f.what, sizeof f.what, "%s", what.c_str());
        f.count = 0;
      },
      bound_ms);
}

CallWatch::~CallWatch() {
  if (!in_table_) return;
  Slot *s = t_slot;
  int64_t took = 0;
  Frame done;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    --s->depth;
    if (s->depth >= kDepth) return;
    done = s->frames[s->depth];
    took = now_ns() - done.start_ns;
  }
  if (took <= g_longest_ns.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(g_longest_lock);
  if (took <= g_longest_ns.load()) return;
  g_longest_ns.store(took);
  Text t;
  describe(t, done);
  snprintf(g_longest, sizeof g_longest, "%s", t.c_str());
}

CallBound::CallBound(double bound_ms) : saved_(t_bound_ms) { t_bound_ms = bound_ms; }
CallBound::~CallBound() { t_bound_ms = saved_; }

void watch_keep_stderr(bool start_now) {
  const int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) g_stderr = fd;
  const char *longest = getenv("TH_WATCH_LONGEST");
  if (longest != nullptr && strcmp(longest, "1") == 0) atexit(print_longest);
  g_may_start.store(true, std::memory_order_release);
  if (start_now) start();
}

// ---- the natives' wrappers ----------------------------------------------------

namespace {

enum NativeIndex : size_t {
#define TESSARON_NATIVE(subsystem, name, signature, result, parameters) k_##name,
#include "jni/natives.inc"
#undef TESSARON_NATIVE
  kNativeCount
};
static_assert(kNativeCount == tessaron::kNativeCount, "one index per native");

std::atomic<void *> g_real[kNativeCount];

template <class T>
WatchArg arg_of(JNIEnv *env, T v) {
  if constexpr (std::is_same_v<T, jboolean>) {
    return {'z', v};
  } else if constexpr (std::is_same_v<T, jchar>) {
    return {'c', v};
  } else if constexpr (std::is_integral_v<T>) {
    return {'i', static_cast<int64_t>(v)};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {'i', static_cast<int64_t>(v)};
  } else if constexpr (std::is_convertible_v<T, jarray> && !std::is_same_v<T, jobject>) {
    return {'a', v != nullptr ? static_cast<int64_t>(env->GetArrayLength(v)) : -1};
  } else {
    return {'l', v != nullptr ? 1 : 0};
  }
}

template <size_t I, class R, class... P>
struct Wrapper {
  static R call(JNIEnv *env, jclass cls, P... p) {
    const WatchArg args[sizeof...(P) + 1] = {arg_of(env, p)..., {'i', 0}};
    CallWatch watch(tessaron::kNatives[I].name, args, static_cast<int>(sizeof...(P)));
    auto real = reinterpret_cast<R (*)(JNIEnv *, jclass, P...)>(g_real[I].load(std::memory_order_acquire));
    return real(env, cls, p...);
  }
};

template <size_t I, class R, class... P>
void *wrapper(R (*)(JNIEnv *, jclass, P...)) {
  return reinterpret_cast<void *>(&Wrapper<I, R, P...>::call);
}

void *const kWrappers[] = {
#define TESSARON_NATIVE(subsystem, name, signature, result, parameters) \
  wrapper<k_##name>(static_cast<result(*) parameters>(nullptr)),
#include "jni/natives.inc"
#undef TESSARON_NATIVE
};

}  // namespace

void *watched_native(const char *name, void *real) {
  for (size_t i = 0; i < kNativeCount; ++i) {
    if (strcmp(tessaron::kNatives[i].name, name) != 0) continue;
    g_real[i].store(real, std::memory_order_release);
    return kWrappers[i];
  }
  return real;
}

}  // namespace th
