find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread)
# ICU: Unicode character properties (the runtime's text checks), grapheme clusters and canonical equivalence of
# the client text helpers.
find_package(ICU REQUIRED COMPONENTS uc)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Targets link spdlog through zelk_spdlog. Release builds (what ships) compile it in from its headers, so only the
# parts in use end up in the daemon: about half a megabyte less resident than the shared library. Other builds link
# the shared library, since the header-only form nearly doubles the compile time of every file that logs. One
# program must use one form throughout: two would give two logger registries.
add_library(zelk_spdlog INTERFACE)
target_link_libraries(zelk_spdlog INTERFACE $<IF:$<CONFIG:Release>,spdlog::spdlog_header_only,spdlog::spdlog>)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
if(ZELK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZELK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_program(ZELK_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZELK_PYTHON3)
  find_program(ZELK_PYTHON3 NAMES python3 REQUIRED)
endif()
