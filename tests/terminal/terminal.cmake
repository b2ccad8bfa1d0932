# tessaron-terminal end to end (e2e_terminal): the built command, a JVM it
# starts and the Java check that steers the terminal from inside (included by
# tests/CMakeLists.txt, whose harness functions it uses). The program
# makes no sandbox of its own: the command makes it.
set(_check_src ${CMAKE_CURRENT_SOURCE_DIR}/terminal/java/com/quillmark/tessaron/test/TerminalCheck.java)
set(_check_classes ${CMAKE_BINARY_DIR}/java/terminal-check)
add_custom_command(OUTPUT ${_check_classes}.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_check_classes}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_check_classes}
  COMMAND ${Java_JAVAC_EXECUTABLE} -Xlint:all --release 16 -d ${_check_classes}
          -cp ${TESSARON_JAVA_CLASSES}:${TESSARON_TERMINAL_JAR} ${_check_src}
  COMMAND ${CMAKE_COMMAND} -E touch ${_check_classes}.stamp
  DEPENDS ${_check_src} ${TESSARON_TERMINAL_JAR} ${CMAKE_BINARY_DIR}/java/main.stamp VERBATIM)
add_custom_target(terminal_check_classes DEPENDS ${_check_classes}.stamp)
add_dependencies(terminal_check_classes tessaron_java_classes tessaron_terminal_jar)

add_executable(e2e_terminal ${CMAKE_CURRENT_SOURCE_DIR}/terminal/e2e_terminal.cpp ${CMAKE_SOURCE_DIR}/tools/terminal/sha256.cpp)
th_main(e2e_terminal OFF)
sim_program(e2e_terminal)
target_include_directories(e2e_terminal PRIVATE ${CMAKE_SOURCE_DIR}/tools/terminal)
target_link_libraries(e2e_terminal PRIVATE th_harness fingerprint_sim)
add_dependencies(e2e_terminal tessaron-terminal quillmark-tessaron terminal_check_classes)
# the replayed trace is the demo's (tessaron-demo --sam-trace)
set(_demo "")
if(TESSARON_DEMO)
  add_dependencies(e2e_terminal tessaron-demo)
  set(_demo "$<TARGET_FILE:tessaron-demo>")
endif()
target_compile_definitions(e2e_terminal PRIVATE
  TERMINAL_BIN="$<TARGET_FILE:tessaron-terminal>"
  TERMINAL_DEMO="${_demo}"
  TERMINAL_CARDS="${CMAKE_CURRENT_SOURCE_DIR}/terminal/cards"
  TERMINAL_PRELOAD="$<TARGET_FILE:tessaron-terminal-preload>"
  TERMINAL_LIBRARY="$<TARGET_FILE:quillmark-tessaron>"
  TERMINAL_JAR="${TESSARON_TERMINAL_JAR}"
  TERMINAL_CLASSES="${TESSARON_JAVA_CLASSES}"
  TERMINAL_CHECK_CLASSES="${_check_classes}"
  TERMINAL_JAVA="${TESSARON_JAVA}"
  TERMINAL_JAVAC="${Java_JAVAC_EXECUTABLE}"
  TERMINAL_JUNIT="/usr/share/java/junit4.jar" TERMINAL_HAMCREST="/usr/share/java/hamcrest-core.jar"
  TERMINAL_EXAMPLE="${CMAKE_SOURCE_DIR}/tools/terminal/example/CardPaymentTest.java"
  TERMINAL_README="${CMAKE_SOURCE_DIR}/README.md"
  TERMINAL_CMAKE="${CMAKE_COMMAND}" TERMINAL_BUILD="${CMAKE_BINARY_DIR}"
  TERMINAL_VERSION="${PROJECT_VERSION}" TERMINAL_ABI="${TESSARON_ABI}"
  TERMINAL_TEST_OUT="${CMAKE_BINARY_DIR}/test-out/terminal")
th_add_gtest(e2e_terminal jvm)
