# Writes the version header OUT from IN: the revision and the commit date of
# the checkout at SRC when GIT can read them, else the cache values REVISION
# and BUILD_DATE. Runs at every build (cmake -P); the header is rewritten
# only when a value changes, so an unchanged checkout recompiles nothing.
#   cmake -DGIT=... -DSRC=... -DIN=... -DOUT=... -DNAME=... -DREVISION=... -DBUILD_DATE=... -P BuildValues.cmake
set(VANTORA_VERSION_NAME "${NAME}")
set(VANTORA_VERSION_REVISION "${REVISION}")
set(VANTORA_VERSION_BUILD_DATE "${BUILD_DATE}")
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SRC}" rev-parse --short=10 HEAD
                  RESULT_VARIABLE rev_failed OUTPUT_VARIABLE rev
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # The commit's date in UTC, so that a build of one commit always says the same.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC
                          "${GIT}" -C "${SRC}" show -s --format=%cd
                          --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
                  RESULT_VARIABLE date_failed OUTPUT_VARIABLE date
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rev_failed AND NOT date_failed AND rev AND date)
    set(VANTORA_VERSION_REVISION "${rev}")
    set(VANTORA_VERSION_BUILD_DATE "${date}")
  endif()
endif()
configure_file("${IN}" "${OUT}" @ONLY)
