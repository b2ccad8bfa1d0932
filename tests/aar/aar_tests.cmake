# The AAR made by cmake/aar.cmake (ARM64 builds): its layout, contract class,
# keep rules and manifest; and that the check refuses AARs that break each rule.
if(NOT TARGET tessaron_aar)
  return()
endif()
find_program(TH_UNZIP unzip REQUIRED)
find_program(TH_AAPT2 aapt2 REQUIRED)
get_filename_component(_th_jdk_bin "${Java_JAVAC_EXECUTABLE}" DIRECTORY)
find_program(TH_JAVAP javap HINTS ${_th_jdk_bin} REQUIRED)
find_file(TH_FRAMEWORK_RES framework-res.apk PATHS /usr/share/android-framework-res NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(NOT READELF)
  set(READELF readelf)
endif()
set(_th_aar_env UNZIP_BIN=${TH_UNZIP} ZIP_BIN=${TESSARON_ZIP} JAVAC=${Java_JAVAC_EXECUTABLE}
    JAR=${Java_JAR_EXECUTABLE} JAVAP=${TH_JAVAP} AAPT2=${TH_AAPT2} READELF=${READELF})
set(_th_aar_args ${TESSARON_AAR} ${CMAKE_SOURCE_DIR}/cmake/consumer-rules.pro
    ${TESSARON_NATIVES_TABLE} ${TH_FRAMEWORK_RES} ${TESSARON_MIN_SDK}
    $<TARGET_FILE:quillmark-tessaron>)
add_test(NAME aar_check COMMAND ${CMAKE_COMMAND} -E env ${_th_aar_env}
         ${CMAKE_CURRENT_SOURCE_DIR}/aar/check.sh ${_th_aar_args})
add_test(NAME aar_check_refuses COMMAND ${CMAKE_COMMAND} -E env ${_th_aar_env}
         ${CMAKE_CURRENT_SOURCE_DIR}/aar/faults.sh ${_th_aar_args}
         $<TARGET_FILE:tessaron_host_android> ${TESSARON_AAR_CONTRACT} ${TESSARON_AAR_PLATFORM_SOURCES})
set_tests_properties(aar_check aar_check_refuses PROPERTIES LABELS "unit")
