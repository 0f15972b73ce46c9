# The manual pages are clean under mandoc's lint (checked once: the pages are
# the same for every build); the bash completion and the tool's manual page
# follow its usage.
if(NOT VEXO_SANITIZE)
  file(GLOB _man_pages ${PROJECT_SOURCE_DIR}/man/*.[1-9])
  add_test(NAME ManPages.LintClean COMMAND mandoc -Tlint ${_man_pages})
  set_tests_properties(ManPages.LintClean PROPERTIES LABELS install)
endif()
add_test(NAME ToolUsage.CompletionAndManPageNameEveryCommand
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-commands.sh $<TARGET_FILE:vexoautoblock_tool>
          ${PROJECT_SOURCE_DIR}/tool/vexoautoblock.bash-completion ${PROJECT_SOURCE_DIR}/man/vexoautoblock.8)
set_tests_properties(ToolUsage.CompletionAndManPageNameEveryCommand PROPERTIES LABELS install)
# cmake --install of the build tree rewrites its install manifest.
set(area_locks build-tree-install)
# The package map covers every CMake lookup and every program the scripts
# call (checked once: it configures the demos' builds in a trace).
if(NOT VEXO_SANITIZE)
  add_test(NAME PackageMap.CoversEveryLookupAndProgram
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-deps.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/check-deps)
  set_tests_properties(PackageMap.CoversEveryLookupAndProgram PROPERTIES LABELS install)
endif()
# The setuid tool and the daemons are hardened whatever the builder's flags
# (an optimized, unsanitized build only: FORTIFY needs both).
if(NOT VEXO_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_test(NAME Hardening.ProgramsKeepTheirProtections
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-hardening.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/check-hardening
            $<TARGET_FILE:vexoautoblock_tool> $<TARGET_FILE:vexoautoblock_syncd> $<TARGET_FILE:vexoautoblock_nftd>)
  set_tests_properties(Hardening.ProgramsKeepTheirProtections PROPERTIES LABELS install)
endif()
