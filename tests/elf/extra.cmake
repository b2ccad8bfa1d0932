# The Android rules of elf_check.sh on libraries that break them: small ones
# linked here with the ARM64 compiler, and this build's own library, the ARM64
# glibc build, which must fail every rule it breaks. Read with GNU readelf and
# with llvm-readelf, the NDK's (the Android build runs the check with that).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$" AND NOT ANDROID)
  find_program(TH_LLVM_READELF NAMES llvm-readelf llvm-readelf-14)
  if(NOT TH_LLVM_READELF)
    set(TH_LLVM_READELF llvm-readelf)  # the test then fails, naming what is missing
  endif()
  add_test(NAME elf_check_android
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/elf/android_check_cases.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/elf_check.sh ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt
                   ${TH_LIBRARY} ${CMAKE_C_COMPILER} ${READELF} ${TH_LLVM_READELF})
  set_tests_properties(elf_check_android PROPERTIES LABELS "unit")
endif()
