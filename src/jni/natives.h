// The native methods of com/quillmark/tessaron/sdk/DeviceNative, declared
// from the table of natives (src/jni/natives.txt, made into jni/natives.inc
// at configure time): the C types follow from each JNI signature, so a
// definition that does not match its row leaves the registration unresolved
// at link time. They are bound by RegisterNatives, never by symbol name, so
// none of them is exported.
#pragma once

#include <jni.h>

#define TESSARON_NATIVE(subsystem, name, signature, result, parameters) result name parameters;
#include "jni/natives.inc"
#undef TESSARON_NATIVE
