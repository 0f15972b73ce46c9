# The daemons and the PAM module are parts that need packages of their own.
# A plain build leaves out a part whose packages are missing, and says so;
# where every part is expected (a test build, a release, a package build)
# VEXO_ALL_PARTS makes that an error naming the Debian package.
set(_vexo_all_parts OFF)
if(VEXO_BUILD_TESTS AND NOT VEXO_ROOT STREQUAL "")
  set(_vexo_all_parts ON) # the suite tests every part
endif()
option(VEXO_ALL_PARTS "Fail the configure when a part's packages are missing" ${_vexo_all_parts})

# Reports that part (a sentence's subject) cannot be built without the
# Debian package; the caller then returns from its folder.
function(vexo_part_missing part package)
  if(VEXO_ALL_PARTS)
    message(FATAL_ERROR "${part} needs the Debian package ${package} (scripts/deps installs it)")
  endif()
  message(STATUS "${package} not found: ${part} is not built")
endfunction()
