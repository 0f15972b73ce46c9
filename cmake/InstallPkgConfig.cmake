# Run by the install script: writes vexoautoblock.pc for the prefix given at
# install time. Directories relative to the prefix are written relative to
# ${prefix}, so the file stays right under a sysroot.
foreach(dir LIBDIR INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${VEXO_PC_${dir}}")
    set(VEXO_PC_${dir} "\${prefix}/${VEXO_PC_${dir}}")
  endif()
endforeach()
set(VEXO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${VEXO_PC_IN}" "${VEXO_PC_OUT}" @ONLY)
