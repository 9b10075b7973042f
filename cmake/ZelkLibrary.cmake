# Per-target include folders: a target sees its own headers and those of the libraries it links, nothing else.
#
# zelk_add_library(<name> [STATIC|SHARED|INTERFACE] FOLDER <folder under src/>
#                  [SUBFOLDERS <sub> ...] [HEADERS <file> ...] [SOURCES <file> ...]
#                  [DEPS <lib> ...] [PRIVATE_DEPS <lib> ...])
#
# At configure time the library's headers are linked (symbolic links) into
# <build>/include/<name>/<FOLDER>/, and <build>/include/<name> becomes the library's public include folder, so
# code keeps including "core/settings/cfg.h". The headers are every *.h directly in FOLDER and in each of
# SUBFOLDERS (relative to FOLDER), or exactly HEADERS (relative to FOLDER) when given. DEPS are linked PUBLIC
# (INTERFACE for an INTERFACE library): list every library whose headers the library's headers include;
# PRIVATE_DEPS those only its sources use. No target publishes src/ itself, so including a header of a library
# the target does not link fails to build. Test-support code sits in a testing/ folder as a library of its own.
# Adding or removing a header reruns CMake on the next build (CONFIGURE_DEPENDS).
function(zelk_add_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED;INTERFACE" "FOLDER" "SUBFOLDERS;HEADERS;SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_FOLDER)
    message(FATAL_ERROR "zelk_add_library(${name}): FOLDER is required")
  endif()
  set(src_folder "${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}")
  set(include_root "${CMAKE_BINARY_DIR}/include/${name}")
  file(REMOVE_RECURSE "${include_root}")

  set(headers "")
  if(ARG_HEADERS)
    foreach(header IN LISTS ARG_HEADERS)
      if(NOT EXISTS "${src_folder}/${header}")
        message(FATAL_ERROR "zelk_add_library(${name}): no header ${ARG_FOLDER}/${header}")
      endif()
      list(APPEND headers "${header}")
    endforeach()
  else()
    foreach(sub IN ITEMS "." ${ARG_SUBFOLDERS})
      file(GLOB found CONFIGURE_DEPENDS RELATIVE "${src_folder}" "${src_folder}/${sub}/*.h")
      list(APPEND headers ${found})
    endforeach()
  endif()
  foreach(header IN LISTS headers)
    cmake_path(NORMAL_PATH header)
    cmake_path(GET header PARENT_PATH header_dir)
    file(MAKE_DIRECTORY "${include_root}/${ARG_FOLDER}/${header_dir}")
    file(CREATE_LINK "${src_folder}/${header}" "${include_root}/${ARG_FOLDER}/${header}" SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY "${include_root}")

  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${include_root}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC "${include_root}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zelk_warnings(${name})
endfunction()
