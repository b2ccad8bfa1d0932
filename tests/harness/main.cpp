// Test main. Device and JVM suites are built with TH_SANDBOX: the private
// mount namespace has to be entered before any thread exists.
#include <stdio.h>
#include <string.h>

#include "harness.h"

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

}  // namespace

int main(int argc, char **argv) {
#ifdef TH_SANDBOX
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  if (!listing) {
    std::string why;
    if (!th::enter_device_sandbox(&why))
      fprintf(stderr, "device sandbox unavailable (%s): device tests will be skipped\n",
              why.c_str());
  }
#endif
  ::testing::InitGoogleTest(&argc, argv);
  auto *check = new ServedLineCheck;  // owned by gtest
  ::testing::UnitTest::GetInstance()->listeners().Append(check);
  const int result = RUN_ALL_TESTS();
  return result != 0 || check->failed() || terminal::line_failures() != 0 ? 1 : 0;
}
