# A program that links the library but not libsqlite3, as a PAM host does.
add_executable(vexotest_sqlite_on_demand ${CMAKE_CURRENT_LIST_DIR}/on_demand/sqlite_on_demand.cc)
target_link_libraries(vexotest_sqlite_on_demand PRIVATE vexo_options vexoautoblock vexocore Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(vexotest_sqlite_on_demand PROPERTIES ENABLE_EXPORTS ON) # its dlopen and syslog come first
add_dependencies(test_db vexotest_sqlite_on_demand)
target_compile_definitions(test_db PRIVATE VEXOTEST_SQLITE_ON_DEMAND="$<TARGET_FILE:vexotest_sqlite_on_demand>")
