// The table of natives the JVM suites use (native_table.h) is the library's
// own registration: the same names with the same signatures, none missing
// and none extra, as JNI_OnLoad hands them to the stand-in virtual machine.
#include <string.h>

#include "harness.h"
#include "standin_jni.h"

extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace {

TEST(Registration, TableOfNativesIsTheRegisteredOne) {
  ASSERT_TRUE(th::standin_load(JNI_OnLoad));
  for (const th::NativeSig &n : th::kNatives) {
    SCOPED_TRACE(n.name);
    EXPECT_NE(th::standin_native_ptr(n.name), nullptr);
    const char *sig = th::standin_native_sig(n.name);
    ASSERT_NE(sig, nullptr);
    EXPECT_STREQ(sig, n.sig);
  }
  EXPECT_EQ(th::standin_native_count(), sizeof th::kNatives / sizeof th::kNatives[0]);
}

}  // namespace
