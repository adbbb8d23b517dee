# Modules: one static library per folder with one role, declared with
# vantora_module() in its top folder's CMakeLists.txt together with its layer
# and the modules it uses. scripts/check-modules.py reads the same
# declarations and holds every #include to them. Each top folder builds its
# modules' tests (*_test.cc) into one test program with vantora_tests().

set(VANTORA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports -Wrestrict falsely for std::string concatenation at -O3,
  # and -Wmaybe-uninitialized inside std::regex and std::function when
  # optimising with the sanitizers on.
  list(APPEND VANTORA_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()

# Bottom up; a module uses only modules of its own layer or of a lower one.
set(VANTORA_LAYERS kit base contracts access framework service programs)

# vantora_module_target(<module path> <out var>): the library target of a
# module, e.g. commons/pkg/core -> vantora_commons_pkg_core.
function(vantora_module_target path out)
  string(REGEX REPLACE "[/-]" "_" name "vantora_${path}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(vantora_module_targets out)
  set(targets)
  foreach(path IN LISTS ARGN)
    vantora_module_target(${path} target)
    list(APPEND targets ${target})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# vantora_module(<path> LAYER <layer> [TESTING] [DIRS <path>...]
#                [DEPS <module path>...] [LIBS <target>...])
# <path> and DIRS are folders from the top of the tree; the sources are the
# .cc files directly in them (not in sub-folders), less tests and main.cc.
# DEPS names the modules it uses, LIBS what it uses from outside the tree.
# TESTING: test support, built only with the tests and linked only into them.
function(vantora_module path)
  cmake_parse_arguments(ARG "TESTING" "LAYER" "DIRS;DEPS;LIBS" ${ARGN})
  if(NOT ARG_LAYER IN_LIST VANTORA_LAYERS)
    message(FATAL_ERROR "module ${path}: LAYER must be one of ${VANTORA_LAYERS}")
  endif()
  if(ARG_TESTING AND NOT (VANTORA_BUILD_TESTS OR VANTORA_BUILD_BENCH))
    return()
  endif()
  vantora_module_target(${path} target)
  set(srcs)
  set(tests)
  foreach(dir IN ITEMS ${path} ${ARG_DIRS})
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cc)
    foreach(src IN LISTS dir_srcs)
      if(src MATCHES "_test\\.cc$")
        list(APPEND tests ${src})
      elseif(NOT src MATCHES "/main\\.cc$")
        list(APPEND srcs ${src})
      endif()
    endforeach()
  endforeach()
  vantora_module_targets(deps ${ARG_DEPS})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${VANTORA_WARNINGS})
    target_link_libraries(${target} PUBLIC ${deps} ${ARG_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${deps} ${ARG_LIBS})
  endif()
  set_property(DIRECTORY APPEND PROPERTY VANTORA_TEST_SOURCES ${tests})
  set_property(DIRECTORY APPEND PROPERTY VANTORA_MODULES ${path})
endfunction()

# vantora_tests(NAME <name> [DEPS <module path>...] [LIBS <target>...])
# The test program of the modules declared in this folder's CMakeLists.txt:
# their tests, linked with them (test support included) and with DEPS.
function(vantora_tests)
  if(NOT VANTORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "DEPS;LIBS" ${ARGN})
  get_property(srcs DIRECTORY PROPERTY VANTORA_TEST_SOURCES)
  if(NOT srcs)
    return()
  endif()
  get_property(modules DIRECTORY PROPERTY VANTORA_MODULES)
  vantora_module_targets(deps ${modules} ${ARG_DEPS})
  add_executable(${ARG_NAME} ${srcs})
  target_compile_options(${ARG_NAME} PRIVATE ${VANTORA_WARNINGS})
  target_compile_definitions(${ARG_NAME} PRIVATE
    VANTORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${ARG_NAME} PRIVATE ${deps} ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
