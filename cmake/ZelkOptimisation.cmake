# Release builds are built for size. The daemon idles almost all the time and its heavy work runs inside the
# engine, SQLite, OpenSSL and zlib, so its own code gains little from -O3 while every page of it the kernel maps
# counts in the resident memory of an always-running process. Link-time optimisation and section garbage
# collection drop what no caller reaches.
add_compile_options($<$<CONFIG:Release>:-Os> $<$<CONFIG:Release>:-ffunction-sections> $<$<CONFIG:Release>:-fdata-sections>)
add_link_options($<$<CONFIG:Release>:LINKER:--gc-sections>)
# A library is loaded only where a program calls it: each one mapped costs the pages its loading touches (its
# symbol and relocation tables) for the life of the process. Relative relocations packed (DT_RELR) keep a
# position-independent program's relocation table a few pages, not a page per 170 pointers.
add_link_options($<$<CONFIG:Release>:LINKER:--as-needed> $<$<CONFIG:Release>:LINKER:-z,pack-relative-relocs>)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT DEFINED CMAKE_INTERPROCEDURAL_OPTIMIZATION)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT ZELK_IPO_SUPPORTED OUTPUT ZELK_IPO_OUTPUT LANGUAGES C CXX)
  if(ZELK_IPO_SUPPORTED)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
endif()

# Builds without link-time optimisation link with LLD where it is installed: linking the test programs of a
# sanitizer build with the default linker takes about a sixth of the whole build. Release keeps the default
# linker, which runs GCC's link-time optimisation.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  find_program(ZELK_LLD ld.lld)
  if(ZELK_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
