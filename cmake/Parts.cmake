# The daemons and the PAM module are parts that need packages of their own.
# VEXO_PARTS names the parts whose lookups are REQUIRED: "all", or a list
# ("sync;nft"). Any other part whose packages are missing is left out, and the
# configure says so. The default: all parts in a test build (the suite tests
# every part), none in a plain one. A part's folder starts with
#   vexo_part(sync)
#   find_package(CURL ${VEXO_PART_REQUIRED})
#   if(NOT CURL_FOUND)
#     vexo_part_missing("the fleet daemon" libcurl4-openssl-dev)
#     return()
#   endif()
set(_vexo_parts "")
if(VEXO_BUILD_TESTS AND NOT VEXO_ROOT STREQUAL "")
  set(_vexo_parts all)
endif()
set(VEXO_PARTS "${_vexo_parts}" CACHE STRING "Parts that must be built: all, or a list such as sync;nft;pam")

# Sets VEXO_PART_REQUIRED in the caller to REQUIRED when part must be built.
macro(vexo_part part)
  set(VEXO_PART_REQUIRED "")
  if(VEXO_PARTS STREQUAL "all" OR "${part}" IN_LIST VEXO_PARTS)
    set(VEXO_PART_REQUIRED REQUIRED)
  endif()
endmacro()

# Says that part cannot be built without the Debian package; the caller then
# returns from its folder.
function(vexo_part_missing part package)
  message(STATUS "${package} not found: ${part} is not built")
endfunction()
