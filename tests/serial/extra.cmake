# The serial port JVM suites once more with Android's FileDescriptor field:
# the test JVM patches java.base with a java.io.FileDescriptor that also has
# a private int "descriptor", made at build time from this JDK's own class.
if(TARGET jvm_serial)
  set(TH_FD_PATCH ${CMAKE_BINARY_DIR}/java/patch/java.base)
  set(TH_FD_CLASS ${TH_FD_PATCH}/java/io/FileDescriptor.class)
  add_custom_command(OUTPUT ${TH_FD_CLASS}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${TH_FD_PATCH}
    COMMAND ${TH_JAVA} ${CMAKE_CURRENT_SOURCE_DIR}/serial/AddIntField.java java/io/FileDescriptor
            descriptor ${TH_FD_PATCH}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/serial/AddIntField.java VERBATIM)
  add_custom_target(th_android_file_descriptor ALL DEPENDS ${TH_FD_CLASS})
  add_dependencies(jvm_serial th_android_file_descriptor)

  add_test(NAME jvm_serial_android_fd COMMAND jvm_serial)
  set_tests_properties(jvm_serial_android_fd PROPERTIES TIMEOUT ${TH_TIMEOUT} LABELS "jvm"
                       ENVIRONMENT TH_JAVA_BASE_PATCH=${TH_FD_PATCH})
  if(TARGET jvm_quality)
    add_dependencies(jvm_quality th_android_file_descriptor)
    add_test(NAME jvm_quality_serial_android_fd COMMAND jvm_quality
             --gtest_filter=SerialFaults.*:Hostile.SerialPorts)
    set_tests_properties(jvm_quality_serial_android_fd PROPERTIES TIMEOUT ${TH_TIMEOUT}
                         LABELS "jvm" ENVIRONMENT TH_JAVA_BASE_PATCH=${TH_FD_PATCH})
  endif()
endif()
