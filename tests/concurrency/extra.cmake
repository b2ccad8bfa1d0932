# The simulators of every peripheral that takes part.
if(TARGET device_concurrency)
  foreach(sim sim_mcr sim_sam sim_printer sim_fingerprint)
    if(TARGET ${sim})
      target_link_libraries(device_concurrency PRIVATE ${sim})
    endif()
  endforeach()
endif()
