# What an app developer takes: lib/<abi>/libquillmark-tessaron.so, the public
# header, the Java declaration of DeviceNative (the native contract), the
# consumer R8/ProGuard rules, and a CMake package for native consumers.
include(CMakePackageConfigHelpers)

if(ANDROID)
  set(TESSARON_ABI ${ANDROID_ABI})
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(TESSARON_ABI arm64-v8a)
else()
  set(TESSARON_ABI ${CMAKE_SYSTEM_PROCESSOR})
endif()

install(TARGETS quillmark-tessaron EXPORT TessaronTargets
        LIBRARY DESTINATION lib/${TESSARON_ABI}
        INCLUDES DESTINATION include)
install(FILES ${CMAKE_SOURCE_DIR}/include/tessaron.h DESTINATION include)
install(FILES ${TESSARON_CONTRACT}
        DESTINATION java/com/quillmark/tessaron/sdk)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/consumer-rules.pro DESTINATION proguard)

install(EXPORT TessaronTargets NAMESPACE Tessaron:: DESTINATION lib/cmake/Tessaron
        FILE TessaronTargets.cmake)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/TessaronConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TessaronConfig.cmake INSTALL_DESTINATION lib/cmake/Tessaron)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TessaronConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TessaronConfig.cmake ${CMAKE_BINARY_DIR}/TessaronConfigVersion.cmake
        DESTINATION lib/cmake/Tessaron)

# Host builds: the platform stand-ins go beside the library so that it loads.
if(NOT ANDROID)
  install(TARGETS tessaron_host_android tessaron_host_jnigraphics
          LIBRARY DESTINATION lib/${TESSARON_ABI})
endif()
