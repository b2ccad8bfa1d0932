// The JVM backend of the device-fault scenarios (fault_kit.h): each row of a
// subsystem's table runs once through the real JVM with -Xcheck:jni, in the
// fixture of the JVM suites (captured output, no JNI complaint, no exception
// left pending), counted for the program's closing report.
#pragma once

#include "fault_kit.h"
#include "jvm_natives.h"

namespace quality {

class Faults : public Natives {
 public:
  Faults(const kit::Subsystem &s, const kit::Scenario &row) : subsystem_(s), row_(row) {}
  void SetUp() override {
    Natives::SetUp();
    ++fault_scenarios();
  }

 private:
  void TestBody() override {
    kit::Caller c;
    c.backend = kit::kJvm;
    c.env = env;
    c.cls = cls;
#define TESSARON_NATIVE(subsystem, name, signature, result, parameters) c.ids[kit::k_##name] = name;
#include "jni/natives.inc"
#undef TESSARON_NATIVE
    c.take_exception = th::take_exception;
    c.log = [](void *self) { return static_cast<Faults *>(self)->log_so_far(); };
    c.log_ctx = this;
    kit::run_scenario(c, subsystem_, row_);
    native_calls() += c.calls;
  }
  const kit::Subsystem &subsystem_;
  const kit::Scenario &row_;
};

// The rows of a table that run on the JVM, as tests of the subsystem's suite.
template <size_t N>
bool register_faults(const kit::Subsystem &s, const kit::Scenario (&rows)[N]) {
  return kit::register_rows<Faults>(s, rows, kit::kJvm);
}

}  // namespace quality
