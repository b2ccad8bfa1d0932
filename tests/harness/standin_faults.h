// The stand-in backend of the device-fault scenarios (fault_kit.h): each row
// of a subsystem's table runs without a JVM, so that the leak checkers
// (LeakSanitizer, valgrind) see every allocation. The natives are taken from
// the registration table that JNI_OnLoad hands to the stand-in virtual
// machine, and each row runs several rounds, with the same descriptors open
// after every round. (The bytes in use on the heap are no measure here: the
// C library's per-thread caches grow for several rounds before they settle.
// The leak checkers see the real losses.)
#pragma once

#include "fault_kit.h"
#include "standin_jni.h"

extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace standin_faults {

class Faults : public ::testing::Test {
 public:
  Faults(const kit::Subsystem &s, const kit::Scenario &row) : subsystem_(s), row_(row) {}

 private:
  void TestBody() override {
    TH_REQUIRE_SANDBOX();
    ASSERT_TRUE(th::standin_load(JNI_OnLoad));
    kit::Caller c;
    c.backend = kit::kStandin;
    c.env = th::standin_env();
    for (size_t i = 0; i < kit::kNativeCount; ++i) c.fns[i] = th::standin_native_ptr(tessaron::kNatives[i].name);
    kit::run_scenario(c, subsystem_, row_);
    th::standin_free_arrays();
  }
  const kit::Subsystem &subsystem_;
  const kit::Scenario &row_;
};

// The rows of a table that run on the stand-in VM, as tests of the
// subsystem's suite.
template <size_t N>
bool register_faults(const kit::Subsystem &s, const kit::Scenario (&rows)[N]) {
  return kit::register_rows<Faults>(s, rows, kit::kStandin);
}

}  // namespace standin_faults
