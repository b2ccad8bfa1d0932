# The Android library archive (AAR) an app's Gradle module takes:
#   classes.jar                          DeviceNative, compiled for Java 8
#   jni/arm64-v8a/libquillmark-tessaron.so
#   AndroidManifest.xml                  package and minSdkVersion
#   proguard.txt                         the consumer keep rules
#   R.txt                                empty: the library has no resources
# Android builds package the Android library (build/<preset>/aar/, installed
# to aar/). ARM64 Linux builds package their glibc library the same way, so the
# packaging is checked on every run, into test-out/ under a name that says it
# is not for apps; it is never installed.
if(ANDROID)
  set(TESSARON_AAR_ABI ${ANDROID_ABI})
  set(TESSARON_AAR ${CMAKE_BINARY_DIR}/aar/tessaron-${PROJECT_VERSION}.aar)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$" AND TESSARON_TESTS)
  set(TESSARON_AAR_ABI arm64-v8a)
  set(TESSARON_AAR ${CMAKE_BINARY_DIR}/test-out/tessaron-TEST-ONLY-linux-arm64.aar)
else()
  return()
endif()

# minSdkVersion is the API level the library is built for: the NDK's resolved
# level on Android, else the same ANDROID_PLATFORM setting the presets share.
if(DEFINED ANDROID_PLATFORM_LEVEL)
  set(TESSARON_MIN_SDK ${ANDROID_PLATFORM_LEVEL})
elseif(ANDROID_PLATFORM MATCHES "^(android-)?([0-9]+)$")
  set(TESSARON_MIN_SDK ${CMAKE_MATCH_2})
else()
  message(FATAL_ERROR "ANDROID_PLATFORM (\"${ANDROID_PLATFORM}\") must name an API level, e.g. android-24")
endif()

find_package(Java 1.8 REQUIRED COMPONENTS Development)
find_program(TESSARON_ZIP zip REQUIRED)

set(_aar_work ${CMAKE_BINARY_DIR}/aar-work)
set(TESSARON_AAR_CONTRACT ${TESSARON_CONTRACT})
# Only DeviceNative goes into classes.jar; the platform classes its methods
# name are resolved from the host stand-ins and left out (-implicit:none).
set(TESSARON_AAR_PLATFORM_SOURCES ${TESSARON_HOST_JAVA_SOURCES})
set(_aar_rules ${CMAKE_SOURCE_DIR}/cmake/consumer-rules.pro)
configure_file(${CMAKE_SOURCE_DIR}/cmake/AndroidManifest.xml.in ${_aar_work}/manifest/AndroidManifest.xml @ONLY)

get_filename_component(_aar_dir ${TESSARON_AAR} DIRECTORY)
add_custom_command(OUTPUT ${TESSARON_AAR}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_aar_work}/classes ${_aar_work}/tree ${TESSARON_AAR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_aar_work}/classes ${_aar_work}/tree/jni/${TESSARON_AAR_ABI}
          ${_aar_dir}
  COMMAND ${Java_JAVAC_EXECUTABLE} --release 8 -Xlint:-options -implicit:none
          -sourcepath ${TESSARON_AAR_PLATFORM_SOURCES} -d ${_aar_work}/classes ${TESSARON_AAR_CONTRACT}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${_aar_work}/tree/classes.jar -C ${_aar_work}/classes .
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quillmark-tessaron>
          ${_aar_work}/tree/jni/${TESSARON_AAR_ABI}/libquillmark-tessaron.so
  COMMAND ${CMAKE_COMMAND} -E copy ${_aar_work}/manifest/AndroidManifest.xml ${_aar_work}/tree/AndroidManifest.xml
  COMMAND ${CMAKE_COMMAND} -E copy ${_aar_rules} ${_aar_work}/tree/proguard.txt
  COMMAND ${CMAKE_COMMAND} -E touch ${_aar_work}/tree/R.txt
  # -D: no directory entries; -X: no host file attributes
  COMMAND ${CMAKE_COMMAND} -E chdir ${_aar_work}/tree
          ${TESSARON_ZIP} -q -X -D ${TESSARON_AAR} AndroidManifest.xml classes.jar
          jni/${TESSARON_AAR_ABI}/libquillmark-tessaron.so proguard.txt R.txt
  DEPENDS quillmark-tessaron ${TESSARON_AAR_CONTRACT} ${_aar_rules} ${_aar_work}/manifest/AndroidManifest.xml
  COMMENT "Packaging ${TESSARON_AAR}"
  VERBATIM)
add_custom_target(tessaron_aar ALL DEPENDS ${TESSARON_AAR})

if(ANDROID)
  install(FILES ${TESSARON_AAR} DESTINATION aar)
endif()
