# The block exchange is also checked in the unit suite (sanitizers, ARM64
# under qemu) against the simulated printer on a pty that is not placed at a
# device path.
if(TARGET unit_printer AND TARGET sim_printer)
  target_link_libraries(unit_printer PRIVATE sim_printer)
endif()
