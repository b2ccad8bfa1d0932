# The unit suites build their reply frames with the simulator's frame builder.
if(TARGET unit_sam AND TARGET sim_sam)
  target_link_libraries(unit_sam PRIVATE sim_sam)
endif()
