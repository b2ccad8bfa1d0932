// Test main. Device and JVM suites are built with TH_SANDBOX: the private
// mount namespace has to be entered before any thread exists.
//
// Exit status: gtest's, except that a run of no test at all fails (a filter
// that matches nothing tests nothing), and skipped tests either fail the run
// (th::require_all(): scripts/test-all.sh, CI) or give kSkipped, which ctest
// reports as "Skipped" instead of "Passed".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"
#include "watch.h"

namespace th {

bool require_all() {
  const char *all = getenv("TESSARON_REQUIRE_ALL");
  if (all != nullptr && *all != '\0') return strcmp(all, "0") != 0;
  const char *ci = getenv("CI");
  return ci != nullptr && (strcmp(ci, "true") == 0 || strcmp(ci, "1") == 0);
}

}  // namespace th

namespace {

// A served line's failure (a simulator that never settled) comes from the
// terminal, outside gtest: it names the test and fails the program.
class ServedLineCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo &) override { before_ = terminal::line_failures(); }
  void OnTestEnd(const ::testing::TestInfo &info) override {
    if (terminal::line_failures() == before_) return;
    fprintf(stderr, "served line failure in %s.%s\n", info.test_suite_name(), info.name());
    failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  int before_ = 0;
  bool failed_ = false;
};

constexpr int kSkipped = 77;  // SKIP_RETURN_CODE of the ctest entries

bool flag_given(int argc, char **argv, const char *flag) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], flag) == 0) return true;
  return false;
}

void list_skipped(const ::testing::UnitTest &u) {
  for (int s = 0; s < u.total_test_suite_count(); ++s) {
    const ::testing::TestSuite &suite = *u.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo &info = *suite.GetTestInfo(t);
      if (info.should_run() && info.result()->Skipped())
        fprintf(stderr, "  skipped: %s.%s\n", suite.name(), info.name());
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  const bool listing = flag_given(argc, argv, "--gtest_list_tests");
#ifdef TH_SANDBOX
  if (!listing) {
    std::string why;
    if (!th::enter_device_sandbox(&why))
      fprintf(stderr, "device sandbox unavailable (%s): device tests will %s\n", why.c_str(),
              th::require_all() ? "FAIL (every test must run here: TESSARON_REQUIRE_ALL or CI)"
                                : "be skipped");
  }
#endif
  ::testing::InitGoogleTest(&argc, argv);
  // After the sandbox: the watchdog's thread is the program's first. (A
  // program without the sandbox starts it at its first watched call.)
#ifdef TH_SANDBOX
  if (!listing) th::watch_keep_stderr(true);
#else
  if (!listing) th::watch_keep_stderr(false);
#endif
  auto *check = new ServedLineCheck;  // owned by gtest
  ::testing::UnitTest::GetInstance()->listeners().Append(check);
  int rc = RUN_ALL_TESTS();
  if (check->failed() || terminal::line_failures() != 0) rc = 1;
  // replies cut at random: the seed makes a failing run again
  if (rc != 0 && terminal::delivery() != terminal::Delivery::kWhole)
    fprintf(stderr, "simulators' delivery: TESSARON_SIM_DELIVERY=%s makes this run again\n",
            terminal::delivery_name().c_str());
  if (listing || flag_given(argc, argv, "--help") || flag_given(argc, argv, "--gtest_help"))
    return rc;

  const ::testing::UnitTest &u = *::testing::UnitTest::GetInstance();
  if (u.test_to_run_count() == 0) {
    fprintf(stderr, "FAILED: no test ran (the filter matches none of %d tests)\n",
            u.total_test_count());
    return 1;
  }
  const int skipped = u.skipped_test_count();
  if (skipped > 0) {
    list_skipped(u);
    if (th::require_all()) {
      fprintf(stderr,
              "FAILED: %d test(s) skipped, and every test must run here "
              "(TESSARON_REQUIRE_ALL or CI)\n",
              skipped);
      return 1;
    }
    fprintf(stderr, "%d test(s) skipped: this run did not test everything\n", skipped);
    if (rc == 0) rc = kSkipped;
  }
  return rc;
}
