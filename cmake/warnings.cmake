# Warnings as every build of the project has them; QF_WERROR makes them errors.
option(QF_WERROR "Treat warnings as errors" OFF)

function(qf_warnings target)  # an INTERFACE library that carries them
  target_compile_options(${target} INTERFACE -Wall -Wextra)
  if(QF_WERROR)
    target_compile_options(${target} INTERFACE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # When optimising, GCC 12 reports impossible overlaps and uninitialised reads
    # inside the standard library's own strings, variants and regexes.
    target_compile_options(${target} INTERFACE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
endfunction()
