# Every library source compiled once more against Android's own jni.h (Debian's
# android-libnativehelper-dev), warnings as errors. OpenJDK's header differs
# from it (const char* in JNINativeMethod, AttachCurrentThread(JNIEnv**, ...),
# jboolean as uint8_t), and no NDK compiler runs here: this target is what
# keeps the sources building for the platform they ship on. The objects are
# never linked. host/ is left out: the stand-ins are never built for Android.
find_path(TESSARON_ANDROID_JNI_DIR jni.h PATHS /usr/include/android/nativehelper NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT TESSARON_ANDROID_JNI_DIR)
  message(FATAL_ERROR "Android's jni.h not found: install android-libnativehelper-dev (scripts/install-deps.sh)")
endif()

add_library(tessaron_android_jni_check OBJECT ${TESSARON_SOURCES})
# Android's jni.h first, so that the NDK headers' own #include <jni.h> finds it
# too; OpenJDK's include directories are not on the path at all.
target_include_directories(tessaron_android_jni_check PRIVATE ${TESSARON_ANDROID_JNI_DIR}
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src ${TESSARON_GENERATED} ${TESSARON_NDK_HEADERS}
  ${CMAKE_SOURCE_DIR}/host/include)
tessaron_library_flags(tessaron_android_jni_check)
target_compile_options(tessaron_android_jni_check PRIVATE -Werror)
