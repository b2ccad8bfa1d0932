# The unit suite uses the track encoder of the simulator library.
if(TARGET unit_mcr AND TARGET sim_mcr)
  target_link_libraries(unit_mcr PRIVATE sim_mcr)
endif()
# The reader's type and decode flag never go back to 0 within a process: the
# tests that set them run again in processes of their own.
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
