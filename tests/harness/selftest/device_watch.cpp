// The harness's watchdog seen from outside: a call into the library that has
// not returned within its bound ends the program at once, as failed, naming
// the call with its arguments, the test, and the calls in flight on the other
// threads. The hanging calls run in a child, this same program asked for one
// of the DISABLED_ cases below (never run by ctest: see tests/CMakeLists.txt).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "standin_jni.h"
#include "tessaron.h"
#include "watch.h"

extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);
extern char **environ;

namespace {

using Deinit = jint (*)(JNIEnv *, jclass);

// ---- the children -------------------------------------------------------------

// The stripe reader's DeInit waits for mcr_lock, held here as code outside
// the library may hold it: through the stand-in VM, on two threads.
TEST(DISABLED_WatchChild, NativeHeldByMcrLock) {
  ASSERT_TRUE(th::standin_load(JNI_OnLoad));
  auto deinit = th::standin_native<Deinit>("nativeMcrDeInit");
  ASSERT_NE(deinit, nullptr);
  pthread_mutex_lock(&mcr_lock);
  std::thread other([deinit] {
    const th::CallBound bound(60000);
    deinit(th::standin_env(), nullptr);
  });
  usleep(100 * 1000);  // the other one first: its bound is the longer
  const th::CallBound bound(300);
  deinit(th::standin_env(), nullptr);
  ADD_FAILURE() << "returned while mcr_lock is held";
  other.detach();
}

// A call made straight (as the unit suites call the library's functions)
// held the same way, while the main thread is in a step the suite watches
// under a description of its own.
TEST(DISABLED_WatchChild, DirectCallWhileAnotherThreadIsInAStep) {
  pthread_mutex_lock(&mcr_lock);
  const th::CallWatch step("a step of the suite's own", 60000);
  std::thread held([] {
    const th::CallBound bound(300);
    TH_WATCHED(pthread_mutex_lock, &mcr_lock);
  });
  held.join();
  ADD_FAILURE() << "returned while mcr_lock is held";
}

// ---- the checks ----------------------------------------------------------------

struct Child {
  int status = -1;
  double took_ms = 0;
  std::string output;
};

// Runs this program on one child case, reading its output until it ends, for
// at most limit_ms (then it is killed and the test fails).
Child run_child(const char *test, double limit_ms) {
  Child c;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::string filter = std::string("--gtest_filter=DISABLED_WatchChild.") + test;
  std::string all = "--gtest_also_run_disabled_tests";
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) ADD_FAILURE() << "readlink /proc/self/exe";
  std::vector<char *> argv;
#ifdef TH_EMULATOR
  // Under qemu-user the program is the emulator's to start.
  std::string emulator = TH_EMULATOR;
  argv.push_back(emulator.data());
#endif
  for (char *a : {exe, filter.data(), all.data()}) argv.push_back(a);
  argv.push_back(nullptr);
  // The child's bounds as written, whatever this build's factor.
  std::vector<std::string> env_text;
  for (char **e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "TH_WATCH_SCALE=", 15) != 0) env_text.emplace_back(*e);
  env_text.emplace_back("TH_WATCH_SCALE=1");
  std::vector<char *> env;
  for (std::string &e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const double start = th::now_ms();
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    close(out[0]);
    return c;
  }
  char buf[4096];
  for (;;) {
    const double left = limit_ms - (th::now_ms() - start);
    struct pollfd p = {out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      ADD_FAILURE() << "the child has not ended after " << limit_ms << " ms";
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    c.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  c.took_ms = th::now_ms() - start;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return c;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Watchdog, NamesTheHungCallTheTestAndTheOtherThreadsCalls) {
  TH_REQUIRE_SANDBOX();
  const Child c = run_child("NativeHeldByMcrLock", 30000);
  SCOPED_TRACE(c.output);
  EXPECT_EQ(c.status, 1);
  // its bound is 300 ms; the child's start is most of the rest
  EXPECT_LT(c.took_ms, 300 + 10000);
  EXPECT_TRUE(has(c.output, "watchdog: nativeMcrDeInit() has not returned after "));
  EXPECT_TRUE(has(c.output, ", its bound, in test DISABLED_WatchChild.NativeHeldByMcrLock\n"));
  EXPECT_TRUE(has(c.output, "the one above: nativeMcrDeInit() ["));
  EXPECT_TRUE(has(c.output, " of 60000 ms]")) << "the other thread's call, with its own bound";
  EXPECT_TRUE(has(c.output, "watchdog: the program ends here, as failed\n"));
  EXPECT_FALSE(has(c.output, "returned while mcr_lock is held"));
}

TEST(Watchdog, NamesDirectCallsAndTheSuitesOwnSteps) {
  TH_REQUIRE_SANDBOX();
  const Child c = run_child("DirectCallWhileAnotherThreadIsInAStep", 30000);
  SCOPED_TRACE(c.output);
  EXPECT_EQ(c.status, 1);
  EXPECT_LT(c.took_ms, 300 + 10000);
  EXPECT_TRUE(has(c.output, "watchdog: pthread_mutex_lock(an object) has not returned after "));
  // the thread that waits for the other is in the suite's own step
  EXPECT_TRUE(has(c.output, "): a step of the suite's own ["));
  EXPECT_FALSE(has(c.output, "returned while mcr_lock is held"));
}

TEST(Watchdog, CallsWithinTheirBoundGoOn) {
  TH_REQUIRE_SANDBOX();
  ASSERT_TRUE(th::standin_load(JNI_OnLoad));
  auto deinit = th::standin_native<Deinit>("nativeMcrDeInit");
  ASSERT_NE(deinit, nullptr);
  // held for 200 ms of a bound of 2 s: the call returns, the program goes on
  std::atomic<bool> held{false};
  std::thread holder([&held] {
    pthread_mutex_lock(&mcr_lock);
    held = true;
    usleep(200 * 1000);
    pthread_mutex_unlock(&mcr_lock);
  });
  const double until = th::now_ms() + 5000;
  while (!held.load() && th::now_ms() < until) usleep(1000);
  EXPECT_TRUE(held.load());
  const th::CallBound bound(2000);
  EXPECT_EQ(deinit(th::standin_env(), nullptr), -1);  // no reader was set up
  holder.join();
}

}  // namespace
