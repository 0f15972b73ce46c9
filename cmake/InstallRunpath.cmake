# The installed tool, library and PAM module find our libraries through an
# absolute RUNPATH to the library directory of the prefix given at install
# time (cmake --install --prefix P): a setuid program, and every library it
# loads, ignores $ORIGIN and LD_LIBRARY_PATH. A directory the loader searches
# anyway gets no RUNPATH at all.
#
# The build links a RUNPATH long enough to be rewritten in place to any
# prefix: the build tree's lib directory followed by "/." components, one
# path that works in the build tree (an empty element would mean the current
# directory).
set(VEXO_BUILD_RUNPATH "${CMAKE_BINARY_DIR}/lib")
string(LENGTH "${VEXO_BUILD_RUNPATH}" _len)
while(_len LESS 1000)
  string(APPEND VEXO_BUILD_RUNPATH "/.")
  math(EXPR _len "${_len} + 2")
endwhile()

# Directories the loader and the linker search by themselves.
set(_vexo_system_dirs ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
list(REMOVE_DUPLICATES _vexo_system_dirs)

# Defined once in the install script, before any target is installed.
install(CODE "
  function(vexo_set_installed_runpath file)
    if(NOT IS_ABSOLUTE \"\${file}\")
      set(file \"\${CMAKE_INSTALL_PREFIX}/\${file}\")
    endif()
    set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
    if(NOT IS_ABSOLUTE \"\${libdir}\")
      set(libdir \"\${CMAKE_INSTALL_PREFIX}/\${libdir}\")
    endif()
    cmake_path(SET libdir NORMALIZE \"\${libdir}\")
    string(REGEX REPLACE \"(.)/$\" \"\\\\1\" libdir \"\${libdir}\")
    list(FIND system_dirs \"\${libdir}\" at)
    if(at GREATER -1)
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${file}\")
      message(STATUS \"No RUNPATH (\${libdir} is searched anyway): \$ENV{DESTDIR}\${file}\")
    else()
      file(RPATH_SET FILE \"\$ENV{DESTDIR}\${file}\" NEW_RPATH \"\${libdir}\")
      message(STATUS \"Set RUNPATH \${libdir}: \$ENV{DESTDIR}\${file}\")
    endif()
  endfunction()
  set(system_dirs \"${_vexo_system_dirs}\")
")

# Gives target the rewritable build RUNPATH, and its installed copy in
# destination (relative to the prefix, or absolute) the install's RUNPATH.
# Call after the target's install().
function(vexo_install_runpath target destination)
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON INSTALL_RPATH "")
  target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags,-rpath,${VEXO_BUILD_RUNPATH}")
  install(CODE "vexo_set_installed_runpath(\"${destination}/$<TARGET_FILE_NAME:${target}>\")")
endfunction()
