# The quality suites drive every subsystem, so they use the simulators of the
# other folders too, each once it exists in the tree. Folders after this one
# are not configured yet here, hence the link by name at generation time.
foreach(t jvm_quality device_quality)
  if(TARGET ${t})
    foreach(s sim_printer sim_sam sim_mcr)
      target_link_libraries(${t} PRIVATE $<TARGET_NAME_IF_EXISTS:${s}>)
    endforeach()
  endif()
endforeach()
