// Allocation failures inside the card reader natives: malloc and calloc are
// interposed and fail on request for calls that come from the shipped
// library. Sanitizer builds bring their own allocator, so these tests need a
// plain build.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "harness.h"
#include "mcr_natives.h"
#include "mcr_sim.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MCR_ALLOC_INTERPOSED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MCR_ALLOC_INTERPOSED 0
#endif
#endif
#ifndef MCR_ALLOC_INTERPOSED
#define MCR_ALLOC_INTERPOSED 1
#endif

namespace {
std::atomic<size_t> g_fail_size{0};  // 0: fail nothing
std::atomic<int> g_calls{0};         // calls that reached the interposer
std::atomic<int> g_failed{0};        // allocations made to fail
}  // namespace

#if MCR_ALLOC_INTERPOSED
namespace {

thread_local bool t_inside = false;

bool from_library(void *caller) {
  Dl_info info;
  if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
  return strstr(info.dli_fname, "libquillmark-tessaron") != nullptr;
}

bool should_fail(size_t size, void *caller) {
  const size_t want = g_fail_size.load(std::memory_order_relaxed);
  if (want == 0 || size != want || t_inside) return false;
  t_inside = true;
  const bool ours = from_library(caller);
  t_inside = false;
  if (ours) ++g_failed;
  return ours;
}

}  // namespace

// The next malloc in line is libc's, or the one that valgrind put in its
// place. dlsym may allocate while it resolves them: that comes from a small
// static area, which free then ignores.
namespace {
using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using free_fn = void (*)(void *);
malloc_fn g_real_malloc = nullptr;
calloc_fn g_real_calloc = nullptr;
free_fn g_real_free = nullptr;
alignas(16) unsigned char g_boot[8192];
size_t g_boot_used = 0;
bool g_resolving = false;

void *boot_alloc(size_t n) {
  n = (n + 15) & ~static_cast<size_t>(15);
  if (g_boot_used + n > sizeof g_boot) return nullptr;
  void *p = g_boot + g_boot_used;
  g_boot_used += n;
  return p;  // static storage: already zero
}
bool resolve() {
  if (g_real_free != nullptr) return true;
  if (g_resolving) return false;
  g_resolving = true;
  g_real_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
  g_real_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
  g_real_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
  g_resolving = false;
  return g_real_free != nullptr;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void *malloc(size_t n) {
  if (!resolve()) return boot_alloc(n);
  g_calls.fetch_add(1, std::memory_order_relaxed);
  if (should_fail(n, __builtin_return_address(0))) return nullptr;
  return g_real_malloc(n);
}
extern "C" __attribute__((visibility("default"))) void *calloc(size_t n, size_t size) {
  if (!resolve()) return boot_alloc(n * size);
  if (should_fail(n * size, __builtin_return_address(0))) return nullptr;
  return g_real_calloc(n, size);
}
extern "C" __attribute__((visibility("default"))) void free(void *p) {
  const unsigned char *c = static_cast<const unsigned char *>(p);
  if (c >= g_boot && c < g_boot + sizeof g_boot) return;
  if (resolve()) g_real_free(p);
}
#endif

namespace {

using namespace mcr_test;
using Bytes = std::vector<uint8_t>;

class McrAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    if (!MCR_ALLOC_INTERPOSED) GTEST_SKIP() << "the sanitizer owns malloc";
    // valgrind replaces malloc in the program too
    void *(*volatile m)(size_t) = malloc;
    const int before = g_calls.load();
    free(m(12345));
    if (g_calls.load() == before) GTEST_SKIP() << "malloc is replaced by the runtime";
    mcr_sim::set_mcr_type_property("", false);
  }
  void TearDown() override {
    g_fail_size = 0;
    if (th::sandbox_active()) deinit();
  }
};

TEST_F(McrAlloc, RecordBufferFailureLeavesNoReaderAndNoLine) {
  mcr_sim::SerialReader reader("/dev/ttyMCR0");
  const int fds = th::count_open_fds();
  g_fail_size = 512;
  EXPECT_EQ(init(), -1);
  g_fail_size = 0;
  EXPECT_EQ(g_failed.exchange(0), 1);
  EXPECT_EQ(th::count_open_fds(), fds);
  reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5"));
  EXPECT_EQ(query(), -1);
  EXPECT_EQ(deinit(), -1);
  // a later Init works
  EXPECT_EQ(init(), 13);
  reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5"));
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(track(2), text("1234"));
}

TEST_F(McrAlloc, TrackBufferAndBodyCopyFailuresKeepTheEarlierSwipe) {
  mcr_sim::SerialReader reader("/dev/ttyMCR0");
  ASSERT_EQ(init(), 13);
  // the first query allocates the three track buffers
  g_fail_size = 128;
  reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5"));
  EXPECT_EQ(query(), -1);
  g_fail_size = 0;
  EXPECT_EQ(g_failed.exchange(0), 1);
  for (int t = 1; t <= 3; ++t) EXPECT_EQ(get_track(t, nullptr), 0);
  reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5"));
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(track(1), text("AB"));

  // the body copy (count - 4 bytes, plus one) fails: -1, the swipe before stays
  const Bytes next = mcr_sim::raw_swipe("CD", "5678", "9");
  g_fail_size = next.size() - 4 + 1;
  reader.swipe(next);
  EXPECT_EQ(query(), -1);
  g_fail_size = 0;
  EXPECT_EQ(g_failed.exchange(0), 1);
  EXPECT_EQ(track(1), text("AB"));
  EXPECT_EQ(track(2), text("1234"));
}

}  // namespace
