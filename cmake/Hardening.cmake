# The setuid tool and the daemons are built hardened whatever flags the
# builder passes: a target's own options come after CMAKE_<LANG>_FLAGS on
# the compiler's command line, so they win over a -fno-stack-protector or a
# different _FORTIFY_SOURCE given there (-U first: a builder's own definition
# must not clash with ours). FORTIFY needs an optimized build, so a Debug
# build goes without it; the sanitizers check the same calls themselves.
# Linked position independent, every symbol bound at start-up and the
# relocated data read-only after it (BIND_NOW with full RELRO).
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fstack-protector-strong VEXO_HAVE_STACK_PROTECTOR)
check_cxx_compiler_flag(-fcf-protection VEXO_HAVE_CF_PROTECTION)

function(vexo_harden)
  foreach(target IN LISTS ARGN)
    if(VEXO_HAVE_STACK_PROTECTOR)
      target_compile_options(${target} PRIVATE -fstack-protector-strong)
    endif()
    if(VEXO_HAVE_CF_PROTECTION)
      target_compile_options(${target} PRIVATE -fcf-protection)
    endif()
    if(NOT VEXO_SANITIZE AND NOT VEXO_FUZZ)
      target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    endif()
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endforeach()
endfunction()
