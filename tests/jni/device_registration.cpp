// JNI_OnLoad registers exactly the rows of the table of natives
// (src/jni/natives.txt) that the JVM suites and the demo take their method
// ids from: each name with its signature and a function, none extra, as it
// hands them to the stand-in virtual machine.
#include <string.h>

#include "harness.h"
#include "standin_jni.h"

extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace {

TEST(Registration, TableOfNativesIsTheRegisteredOne) {
  ASSERT_TRUE(th::standin_load(JNI_OnLoad));
  for (const tessaron::NativeRow &n : tessaron::kNatives) {
    SCOPED_TRACE(n.name);
    EXPECT_NE(th::standin_native_ptr(n.name), nullptr);
    const char *sig = th::standin_native_sig(n.name);
    ASSERT_NE(sig, nullptr);
    EXPECT_STREQ(sig, n.signature);
  }
  EXPECT_EQ(th::standin_native_count(), tessaron::kNativeCount);
}

}  // namespace
