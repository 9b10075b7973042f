# Warnings for the project's own targets (not generated code). They fail the build only where the project's own
# checks ask for it (scripts/test.sh, scripts/test-tsan.sh, .ci/run, the demo and the repeat check turn the option
# on): another compiler or a distribution's flags may raise a warning none of them saw, which must not stop a
# packager's build.
option(ZELK_WERROR "Treat the project's warnings as errors" OFF)

function(zelk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
  if(ZELK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      # g++ 12's optimiser reports overlapping copies inside libstdc++'s own std::string code that cannot happen
      # (a known false alarm of that release): in optimised builds still shown, no longer fatal.
      target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict>)
    endif()
  endif()
  if(CMAKE_UNITY_BUILD)
    # A unity build compiles several sources as one: a source's own types in an anonymous namespace then look like
    # a header's, and a helper one source defines but another uses looks unused. Separate builds still check both.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-unused-function)
  endif()
endfunction()
