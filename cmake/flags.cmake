# The compiler flags, written once. Included by the top CMakeLists.txt after
# project(), so that every target below it gets the common ones.

# Bit-exact floating point on every target: GCC contracts a*b+c into fma on
# ARM64 by default, which would change the fingerprint quality results.
add_compile_options(-ffp-contract=off -Wall -Wextra)

# libFuzzer learns from the coverage of the code under test: instrument all of it.
if(TESSARON_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(TESSARON_SANITIZE)
  add_compile_options(-fsanitize=${TESSARON_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TESSARON_SANITIZE})
endif()

# What every library source is compiled with, by the shipped library and by
# the compile against Android's jni.h alike (tessaron_library_flags below): no
# symbol visible unless exported, no exceptions or RTTI (nothing may unwind
# through the JVM), a guarded stack; and the version that JNI_OnLoad logs,
# the project's own.
set(TESSARON_LIBRARY_OPTIONS -fvisibility=hidden -fvisibility-inlines-hidden -fno-exceptions
    -fno-rtti -fstack-protector-strong)
set(TESSARON_LIBRARY_DEFINITIONS TESSARON_VERSION="${PROJECT_VERSION}")

function(tessaron_library_flags target)
  target_compile_options(${target} PRIVATE ${TESSARON_LIBRARY_OPTIONS})
  target_compile_definitions(${target} PRIVATE ${TESSARON_LIBRARY_DEFINITIONS})
endfunction()
