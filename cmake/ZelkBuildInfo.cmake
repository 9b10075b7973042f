# Writes core/build_info.h: the version, the revision and the build's time. Run in script mode (cmake -P) at
# configure time and again by the build whenever git's HEAD moves (src/core/CMakeLists.txt), so `--version` never
# names an older commit than the one built. The file is rewritten only when its text changes.
#
# The build's time is the sources' time, never the build's own: two builds of one commit are the same programs.
# SOURCE_DATE_EPOCH when set (reproducible-builds.org), else the commit's time, else (no git checkout) the time of
# the project's top CMakeLists.txt.
#
# Inputs: SOURCE_DIR, TEMPLATE, OUTPUT, PROJECT_VERSION, ZELK_BUILD_NUMBER, GIT_EXECUTABLE (may be empty).
set(ZELK_GIT_REVISION "unknown")
set(ZELK_BUILD_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND rev)
    set(ZELK_GIT_REVISION "${rev}")
  endif()
  if(NOT ZELK_BUILD_EPOCH)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(ZELK_BUILD_EPOCH "${commit_time}")
    endif()
  endif()
endif()
if(NOT ZELK_BUILD_EPOCH MATCHES "^[0-9]+$")
  file(TIMESTAMP ${SOURCE_DIR}/CMakeLists.txt ZELK_BUILD_EPOCH "%s" UTC)
endif()
# string(TIMESTAMP) formats the time in SOURCE_DATE_EPOCH when that is set: the only way CMake formats a given time.
set(ENV{SOURCE_DATE_EPOCH} "${ZELK_BUILD_EPOCH}")
# The compiler's __DATE__ form: "Mmm dd yyyy", the day padded with a blank.
string(TIMESTAMP ZELK_BUILD_MONTH "%m" UTC)
string(TIMESTAMP ZELK_BUILD_DAY "%d" UTC)
string(TIMESTAMP ZELK_BUILD_YEAR "%Y" UTC)
string(TIMESTAMP ZELK_BUILD_TIME "%H:%M:%S" UTC)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR month_index "${ZELK_BUILD_MONTH} - 1")
list(GET months ${month_index} month_name)
string(REGEX REPLACE "^0" " " day_padded "${ZELK_BUILD_DAY}")
set(ZELK_BUILD_DATE "${month_name} ${day_padded} ${ZELK_BUILD_YEAR}")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
