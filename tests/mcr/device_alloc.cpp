// Allocation failures inside the card reader natives: an allocation rule
// (sim/hooks) fails malloc and calloc requests of a chosen size that come
// from the shipped library. Sanitizer builds bring their own allocator, so
// these tests need a plain build.
#include <stdlib.h>
#include <string.h>

#include "harness.h"
#include "hooks.h"
#include "mcr_natives.h"
#include "mcr_sim.h"

namespace {

// The shipped library's requests of `size` bytes fail while fn runs; the
// failures made.
template <class F>
int failing_allocations(size_t size, F fn) {
  hooks::Alloc a;
  a.size = size;
  a.library_only = true;
  a.fail = -1;
  hooks::Scoped rule(hooks::watch_alloc(a));
  fn();
  return hooks::alloc_counts(rule.id()).failed;
}

}  // namespace

namespace {

using namespace mcr_test;
using Bytes = std::vector<uint8_t>;

class McrAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    // a sanitizer, or valgrind, puts its own malloc in the program's place
    if (!hooks::allocations_hooked()) GTEST_SKIP() << "malloc is not the program's to watch";
    mcr_sim::set_mcr_type_property("", false);
  }
  void TearDown() override {
    if (th::sandbox_active()) deinit();
  }
};

TEST_F(McrAlloc, RecordBufferFailureLeavesNoReaderAndNoLine) {
  mcr_sim::SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
  const int fds = th::count_open_fds();
  EXPECT_EQ(failing_allocations(512, [] { EXPECT_EQ(init(), -1); }), 1);
  EXPECT_EQ(th::count_open_fds(), fds);
  reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5"));
  EXPECT_EQ(query(), -1);
  EXPECT_EQ(deinit(), -1);
  // that swipe is all on the line (however it is cut) before Init discards it
  EXPECT_TRUE(th::lines_settle());
  // a later Init works
  EXPECT_EQ(init(), 13);
  reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5"));
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(track(2), text("1234"));
}

TEST_F(McrAlloc, TrackBufferAndBodyCopyFailuresKeepTheEarlierSwipe) {
  mcr_sim::SerialReader reader(mcr_sim::Config{"/dev/ttyMCR0"});
  ASSERT_EQ(init(), 13);
  // the first query allocates the three track buffers
  EXPECT_EQ(failing_allocations(128,
                                [&] {
                                  reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5"));
                                  EXPECT_EQ(query(), -1);
                                }),
            1);
  for (int t = 1; t <= 3; ++t) EXPECT_EQ(get_track(t, nullptr), 0);
  reader.swipe(mcr_sim::raw_swipe("AB", "1234", "5"));
  EXPECT_EQ(query(), 0);
  EXPECT_EQ(track(1), text("AB"));

  // the body copy (count - 4 bytes, plus one) fails: -1, the swipe before stays
  const Bytes next = mcr_sim::raw_swipe("CD", "5678", "9");
  EXPECT_EQ(failing_allocations(next.size() - 4 + 1,
                                [&] {
                                  reader.swipe(next);
                                  EXPECT_EQ(query(), -1);
                                }),
            1);
  EXPECT_EQ(track(1), text("AB"));
  EXPECT_EQ(track(2), text("1234"));
}

}  // namespace
