# The unit suite uses the track encoder of the simulator library.
if(TARGET unit_mcr AND TARGET sim_mcr)
  target_link_libraries(unit_mcr PRIVATE sim_mcr)
endif()
