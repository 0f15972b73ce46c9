# A daemon of the tree: the program NAME from target, which links core (its
# parts, shared with its tests), hardened (cmake/Hardening.cmake), installed
# in sbin/ with the RUNPATH of the install, and its systemd unit NAME.service
# made from NAME.service.in in the calling folder, @VEXO_DAEMON_PATH@ naming
# the program at the prefix given at install time.
set(VEXO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd units are installed, below the prefix")

function(vexo_daemon target name core)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  target_link_libraries(${target} PRIVATE ${core})
  vexo_harden(${target} ${core})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  vexo_install_runpath(${target} "${CMAKE_INSTALL_SBINDIR}")
  install(CODE "
    set(VEXO_DAEMON_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/${name}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${name}.service.in\" \"${CMAKE_BINARY_DIR}/${name}.service\" @ONLY)
  ")
  install(FILES ${CMAKE_BINARY_DIR}/${name}.service DESTINATION ${VEXO_SYSTEMD_UNIT_DIR})
endfunction()
