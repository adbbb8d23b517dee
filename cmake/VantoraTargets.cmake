# One library per top folder: its sources are every .cc below the folder except
# tests and files of a nested folder that is a library of its own; its tests
# (*_test.cc) build into one test program.

set(VANTORA_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports -Wrestrict falsely for std::string concatenation at -O3,
  # and -Wmaybe-uninitialized inside std::regex and std::function when
  # optimising with the sanitizers on.
  list(APPEND VANTORA_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()

# vantora_library(NAME <name> [EXCLUDE_DIRS dir...] [DEPS target...])
function(vantora_library)
  cmake_parse_arguments(ARG "" "NAME" "EXCLUDE_DIRS;DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "/testdata/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  foreach(dir IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  if(srcs)
    add_library(${ARG_NAME} STATIC ${srcs})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${ARG_NAME} PRIVATE ${VANTORA_WARNINGS})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vantora_tests(NAME <name> [EXCLUDE_DIRS dir...] [DEPS target...])
function(vantora_tests)
  if(NOT VANTORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "EXCLUDE_DIRS;DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(dir IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${ARG_NAME} ${srcs})
  target_compile_options(${ARG_NAME} PRIVATE ${VANTORA_WARNINGS})
  target_compile_definitions(${ARG_NAME} PRIVATE
    VANTORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} vantora_testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
