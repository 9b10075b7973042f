# Warnings for the project's own targets (not generated code); any warning fails the build.
function(zelk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Werror)
endfunction()
