// Test main. Device and JVM suites are built with TH_SANDBOX: the private
// mount namespace has to be entered before any thread exists.
#include <stdio.h>
#include <string.h>

#include "harness.h"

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
  return RUN_ALL_TESTS();
}
