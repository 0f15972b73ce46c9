# Fails when a source file is built into two targets: each .c/.cc of ours is
# compiled once per build, and programs link the library (or an object
# library) instead of listing its sources. LIST is the file the configure
# step writes (cmake/TargetSources.cmake): one "path<TAB>target" per line.
# cmake -DLIST=<file> -P check_sources.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${LIST}" lines)
if(NOT lines)
  message(FATAL_ERROR "${LIST} lists no sources")
endif()
set(seen "")
set(problems "")
foreach(line IN LISTS lines)
  string(REPLACE "\t" ";" fields "${line}")
  list(GET fields 0 path)
  list(GET fields 1 target)
  string(MAKE_C_IDENTIFIER "${path}" key)
  if(DEFINED owner_${key})
    list(APPEND problems "${path}: in ${owner_${key}} and ${target}")
  else()
    set(owner_${key} ${target})
  endif()
endforeach()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "source files built into two targets:\n${text}")
endif()
list(LENGTH lines count)
message(STATUS "${count} sources, each in one target")
