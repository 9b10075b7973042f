# Per-target include folders: a target sees its own headers and those of the libraries it links, nothing else.
#
# zelk_add_library(<name> [STATIC|SHARED|INTERFACE] FOLDER <folder under src/>
#                  [SUBFOLDERS <sub> ...] [HEADERS <file> ...] [PRIVATE_HEADERS <file> ...]
#                  [SOURCES <file> ...] [DEPS <lib> ...] [PRIVATE_DEPS <lib> ...])
#
# At configure time the library's headers are linked (symbolic links) into
# <build>/include/<name>/<FOLDER>/, and <build>/include/<name> becomes the library's public include folder, so
# code keeps including "core/settings/cfg.h". The headers are every *.h directly in FOLDER and in each of
# SUBFOLDERS (relative to FOLDER), or exactly HEADERS (relative to FOLDER) when given. DEPS are linked PUBLIC
# (INTERFACE for an INTERFACE library): list every library whose headers the library's headers include;
# PRIVATE_DEPS those only its sources use. No target publishes src/ itself, so including a header of a library
# the target does not link fails to build. Test-support code sits in a testing/ folder as a library of its own.
# PRIVATE_HEADERS (relative to FOLDER) are the library's own: never published, they are linked into
# <build>/include/<name>.private/<FOLDER>/, which only the library's sources see, and the library's own tests
# through zelk_use_private_headers(<test target> <name>).
# Adding or removing a header reruns CMake on the next build (CONFIGURE_DEPENDS).
function(zelk_add_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED;INTERFACE" "FOLDER"
    "SUBFOLDERS;HEADERS;PRIVATE_HEADERS;SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_FOLDER)
    message(FATAL_ERROR "zelk_add_library(${name}): FOLDER is required")
  endif()
  set(src_folder "${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}")
  set(include_root "${CMAKE_BINARY_DIR}/include/${name}")
  set(private_root "${CMAKE_BINARY_DIR}/include/${name}.private")
  file(REMOVE_RECURSE "${include_root}" "${private_root}")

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
      foreach(header IN LISTS found)
        cmake_path(NORMAL_PATH header)
        list(APPEND headers "${header}")
      endforeach()
    endforeach()
    if(ARG_PRIVATE_HEADERS)
      list(REMOVE_ITEM headers ${ARG_PRIVATE_HEADERS})
    endif()
  endif()
  foreach(header IN LISTS ARG_PRIVATE_HEADERS)
    if(NOT EXISTS "${src_folder}/${header}")
      message(FATAL_ERROR "zelk_add_library(${name}): no header ${ARG_FOLDER}/${header}")
    endif()
    if(header IN_LIST headers)
      message(FATAL_ERROR "zelk_add_library(${name}): ${ARG_FOLDER}/${header} is both published and private")
    endif()
  endforeach()
  _zelk_link_headers("${src_folder}" "${include_root}/${ARG_FOLDER}" ${headers})
  _zelk_link_headers("${src_folder}" "${private_root}/${ARG_FOLDER}" ${ARG_PRIVATE_HEADERS})
  file(MAKE_DIRECTORY "${include_root}")

  if(ARG_INTERFACE)
    if(ARG_PRIVATE_HEADERS)
      message(FATAL_ERROR "zelk_add_library(${name}): an INTERFACE library has no sources to keep headers for")
    endif()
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
  if(ARG_PRIVATE_HEADERS)
    target_include_directories(${name} PRIVATE "${private_root}")
    set_target_properties(${name} PROPERTIES ZELK_PRIVATE_INCLUDE "${private_root}")
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zelk_warnings(${name})
endfunction()

# Links each header (relative to src_folder) into the same place under link_folder.
function(_zelk_link_headers src_folder link_folder)
  foreach(header IN LISTS ARGN)
    cmake_path(NORMAL_PATH header)
    cmake_path(GET header PARENT_PATH header_dir)
    file(MAKE_DIRECTORY "${link_folder}/${header_dir}")
    file(CREATE_LINK "${src_folder}/${header}" "${link_folder}/${header}" SYMBOLIC)
  endforeach()
endfunction()

# Lets a test target (or a test-support library of the library's own tests) see the private headers of `library`.
function(zelk_use_private_headers target library)
  get_target_property(private_root ${library} ZELK_PRIVATE_INCLUDE)
  if(NOT private_root)
    message(FATAL_ERROR "zelk_use_private_headers(${target}): ${library} has no private headers")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${private_root}")
  else()
    target_include_directories(${target} PRIVATE "${private_root}")
  endif()
endfunction()

# Lets the targets of a folder outside src/ (app/, bench/, proto/) include their own headers by the path from the
# project's top ("app/testing/daemon_process.h"), as every other include names its folder: the headers of
# FOLDER and its SUBFOLDERS are linked into <build>/include/<FOLDER>.own/<FOLDER>/. Without TARGETS, every
# executable defined so far in the calling folder gets it.
#   zelk_own_headers(FOLDER <path from the top> [SUBFOLDERS <sub> ...] [TARGETS <target> ...])
function(zelk_own_headers)
  cmake_parse_arguments(ARG "" "FOLDER" "SUBFOLDERS;TARGETS" ${ARGN})
  set(src_folder "${PROJECT_SOURCE_DIR}/${ARG_FOLDER}")
  string(REPLACE "/" "_" root_name "${ARG_FOLDER}")
  set(include_root "${CMAKE_BINARY_DIR}/include/${root_name}.own")
  file(REMOVE_RECURSE "${include_root}")
  set(headers "")
  foreach(sub IN ITEMS "." ${ARG_SUBFOLDERS})
    file(GLOB found CONFIGURE_DEPENDS RELATIVE "${src_folder}" "${src_folder}/${sub}/*.h")
    list(APPEND headers ${found})
  endforeach()
  _zelk_link_headers("${src_folder}" "${include_root}/${ARG_FOLDER}" ${headers})
  file(MAKE_DIRECTORY "${include_root}")
  set(targets ${ARG_TARGETS})
  if(NOT targets)
    get_directory_property(defined BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS defined)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND targets ${target})
      endif()
    endforeach()
  endif()
  foreach(target IN LISTS targets)
    target_include_directories(${target} PRIVATE "${include_root}")
  endforeach()
endfunction()
