# The unit suite uses the track encoder of the simulator library.
if(TARGET unit_mcr AND TARGET sim_mcr)
  target_link_libraries(unit_mcr PRIVATE sim_mcr)
endif()
# The reader's type and decode flag never go back to 0 within a process: the
# tests that set them run in processes of their own, not in the suite entries.
# A sanitizer owns malloc, so the allocation failure tests cannot interpose it.
set(mcr_exclude "*.StickySkip*:*.StickySpi*")
if(TARGET jvm_mcr)
  set_property(TARGET jvm_mcr PROPERTY TH_EXCLUDE "${mcr_exclude}")
endif()
if(TESSARON_SANITIZE)
  string(APPEND mcr_exclude ":McrAlloc.*")
endif()
if(TARGET device_mcr)
  set_property(TARGET device_mcr PROPERTY TH_EXCLUDE "${mcr_exclude}")
endif()
if(TARGET device_mcr)
  add_test(NAME device_mcr_skip COMMAND device_mcr --gtest_filter=*.StickySkip*)
  add_test(NAME device_mcr_spi COMMAND device_mcr --gtest_filter=*.StickySpi*)
  set_tests_properties(device_mcr_skip PROPERTIES ENVIRONMENT MCR_STICKY_SKIP=1
                       TIMEOUT ${TH_TIMEOUT} LABELS "device")
  set_tests_properties(device_mcr_spi PROPERTIES ENVIRONMENT MCR_STICKY_SPI=1
                       TIMEOUT ${TH_TIMEOUT} LABELS "device")
endif()
if(TARGET jvm_mcr)
  add_test(NAME jvm_mcr_skip COMMAND jvm_mcr --gtest_filter=*.StickySkip*)
  add_test(NAME jvm_mcr_spi COMMAND jvm_mcr --gtest_filter=*.StickySpi*)
  set_tests_properties(jvm_mcr_skip PROPERTIES ENVIRONMENT MCR_STICKY_SKIP=1
                       TIMEOUT ${TH_TIMEOUT} LABELS "jvm")
  set_tests_properties(jvm_mcr_spi PROPERTIES ENVIRONMENT MCR_STICKY_SPI=1
                       TIMEOUT ${TH_TIMEOUT} LABELS "jvm")
endif()
