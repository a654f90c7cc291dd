# The three build-time values of the version line. In a git checkout they come
# from the repository (project version, commit time, short hash); otherwise a
# build carries the literal words "version", "buildstamp" and "githash".
find_package(Git QUIET)
set(TARVIC_BUILD_VERSION "version")
set(TARVIC_BUILD_STAMP "buildstamp")
set(TARVIC_BUILD_HASH "githash")
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _hash
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _hash)
    execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%cd --date=format-local:%Y%m%d%H%M%S HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _stamp
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(TARVIC_BUILD_VERSION ${PROJECT_VERSION})
    set(TARVIC_BUILD_STAMP ${_stamp})
    set(TARVIC_BUILD_HASH ${_hash})
  endif()
endif()
set(TARVIC_VERSION_SOURCE ${PROJECT_BINARY_DIR}/generated/version.cpp)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.cpp.in ${TARVIC_VERSION_SOURCE} @ONLY)
