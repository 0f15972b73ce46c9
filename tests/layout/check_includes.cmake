# Reads every #include line of the library (src/), the stand-in (vexocore/)
# and the programs (tool/, sync/, nft/, pam/) under SOURCE_DIR and fails on
# one against the layer order or across the boundary (README "Layout"):
#  - a layer folder of src/ includes its own layer and the layers below it,
#    the internal calls (calls/, not from the base), the platform header and
#    the public header;
#  - src/calls includes the public header, platform/, core/ and calls/;
#    src/platform the public header only;
#  - vexocore/ includes the public header, platform/ and core/;
#  - a program includes the public header, platform/, core/, calls/ and the
#    headers of its own folder;
#  - the base layer and the stand-in include no SQLite.
# cmake -DSOURCE_DIR=<tree> -P check_includes.cmake
cmake_minimum_required(VERSION 3.25)
set(layers core addr attempt net db list decide)
set(programs tool sync nft pam)
set(problems "")

function(layer_rank folder out)
  list(FIND layers "${folder}" rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# The verdict on one include of a file in folder (a layer, calls, platform,
# vexocore or a program); empty when allowed.
function(judge folder file included out)
  set(why "")
  string(REGEX MATCH "^([a-z_]+)/[A-Za-z0-9_.]+$" _ "${included}")
  set(top "${CMAKE_MATCH_1}")
  if(included STREQUAL "vexoautoblock.h")
  elseif(folder IN_LIST programs)
    if(top STREQUAL "" AND EXISTS "${SOURCE_DIR}/${folder}/${included}")
    elseif(NOT top MATCHES "^(platform|core|calls)$")
      set(why "a program includes the public header, platform/, core/, calls/ and its own headers only")
    endif()
  elseif(folder STREQUAL "vexocore")
    if(NOT top MATCHES "^(platform|core)$")
      set(why "the stand-in includes the public header, platform/ and core/ only")
    endif()
  elseif(folder STREQUAL "calls")
    if(NOT top MATCHES "^(platform|core|calls)$")
      set(why "an internal calls header includes the public header, platform/, core/ and calls/ only")
    endif()
  elseif(folder STREQUAL "platform")
    set(why "the platform header includes the public header only")
  else()
    layer_rank(${folder} own)
    layer_rank("${top}" theirs)
    if(top STREQUAL "platform")
    elseif(top STREQUAL "calls")
      if(folder STREQUAL "core")
        set(why "the base layer includes no internal calls")
      endif()
    elseif(theirs LESS 0)
      set(why "not a header of the library's layers")
    elseif(theirs GREATER own)
      set(why "${top} is above ${folder} in the layer order")
    endif()
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cc" "${SOURCE_DIR}/src/*.def"
  "${SOURCE_DIR}/vexocore/*.h" "${SOURCE_DIR}/vexocore/*.cc")
foreach(program IN LISTS programs)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
    "${SOURCE_DIR}/${program}/*.h" "${SOURCE_DIR}/${program}/*.cc" "${SOURCE_DIR}/${program}/*.c")
  list(APPEND files ${found})
endforeach()
if(NOT files)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()

foreach(file IN LISTS files)
  if(file MATCHES "^src/([a-z_]+)/")
    set(folder "${CMAKE_MATCH_1}")
    set(in_src TRUE)
  else()
    string(REGEX MATCH "^([a-z]+)/" _ "${file}")
    set(folder "${CMAKE_MATCH_1}")
    set(in_src FALSE)
  endif()
  if(in_src AND NOT folder IN_LIST layers AND NOT folder MATCHES "^(calls|platform)$")
    list(APPEND problems "${file}: src/${folder} is not in the layer table")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      judge(${folder} ${file} "${CMAKE_MATCH_1}" why)
      if(why)
        list(APPEND problems "${file}: #include \"${CMAKE_MATCH_1}\": ${why}")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(included "${CMAKE_MATCH_1}")
      if(included MATCHES "^(core|addr|attempt|net|db|list|decide|calls|platform)/")
        list(APPEND problems "${file}: #include <${included}>: the library's headers are included in quotes")
      elseif(included STREQUAL "sqlite3.h" AND (folder STREQUAL "core" OR folder STREQUAL "vexocore"))
        list(APPEND problems "${file}: #include <sqlite3.h>: the base layer and the stand-in use no SQLite")
      endif()
    else()
      list(APPEND problems "${file}: ${line}: an include of no plain name")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "includes against the layers:\n${text}")
endif()
list(LENGTH files count)
message(STATUS "${count} files follow the layers")
