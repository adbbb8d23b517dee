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

# vantora_generated_code(<target>): a library of the code protoc writes. In
# the sanitized build it is compiled without the undefined-behaviour checks:
# with them each generated source took twice as long (a twelfth of a clean
# sanitized build), and what they find there is the generator's fault, not
# ours. AddressSanitizer stays on, as our buffers pass through that code.
# Marked for cmake/VantoraCompileSpeed.cmake, which compiles its sources as one
# where the build asks for unity batches.
function(vantora_generated_code target)
  if(VANTORA_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  set_target_properties(${target} PROPERTIES VANTORA_GENERATED_CODE ON)
endfunction()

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

# vantora_tests(NAME <name> [SUITES_PER_RUN <n>] [DEPS <module path>...]
#               [LIBS <target>...])
# The test program of the modules declared in this folder's CMakeLists.txt:
# their tests, linked with them (test support included) and with DEPS.
# SUITES_PER_RUN: as in vantora_test_suites (6 unless given).
function(vantora_tests)
  if(NOT VANTORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;SUITES_PER_RUN" "DEPS;LIBS" ${ARGN})
  if(NOT ARG_SUITES_PER_RUN)
    set(ARG_SUITES_PER_RUN 6)
  endif()
  get_property(srcs DIRECTORY PROPERTY VANTORA_TEST_SOURCES)
  if(NOT srcs)
    return()
  endif()
  get_property(modules DIRECTORY PROPERTY VANTORA_MODULES)
  vantora_module_targets(deps ${modules} ${ARG_DEPS})
  add_executable(${ARG_NAME} ${srcs})
  target_compile_options(${ARG_NAME} PRIVATE ${VANTORA_WARNINGS})
  vantora_test_paths(${ARG_NAME} SourceDir "${PROJECT_SOURCE_DIR}"
                                 BinaryDir "${PROJECT_BINARY_DIR}")
  # At the end of the folder, once its CMakeLists.txt has added its paths
  # (a deferred call's arguments are read when it runs: the name goes in now).
  cmake_language(EVAL CODE "cmake_language(DEFER CALL vantora_write_test_paths [[${ARG_NAME}]])")
  target_link_libraries(${ARG_NAME} PRIVATE ${deps} ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  vantora_test_suites(${ARG_NAME} SUITES_PER_RUN ${ARG_SUITES_PER_RUN})
endfunction()

# vantora_test_suites(<test program> [PREFIX <name prefix>]
#                     [SUITES_PER_RUN <n>]): one CTest test per n test suites
# of the program (1 unless given), which runs their tests in one run of it;
# the suites are listed when ctest starts (cmake/VantoraTestSuites.cmake).
# Each run costs 0.3-0.5 CPU-s of start and exit (the loader, the
# sanitizers' set-up, the leak check at exit): the commons program's 302
# tests took 267 CPU-s one by one and 149 CPU-s as its 99 suites. Programs
# whose suites each start whole systems and hold time budgets keep one
# suite a run.
function(vantora_test_suites target)
  cmake_parse_arguments(ARG "" "PREFIX;SUITES_PER_RUN" "" ${ARGN})
  if(NOT ARG_SUITES_PER_RUN)
    set(ARG_SUITES_PER_RUN 1)
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"set(VANTORA_TEST_PROGRAM [[$<TARGET_FILE:${target}>]])
set(VANTORA_TEST_PREFIX [[${ARG_PREFIX}]])
set(VANTORA_TEST_SUITES_PER_RUN ${ARG_SUITES_PER_RUN})
include([[${PROJECT_SOURCE_DIR}/cmake/VantoraTestSuites.cmake]])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# vantora_test_paths(<test program> <name> <value> [<name> <value>...]):
# paths the test program reads as vantora::testing::k<name>
# (commons/testing/build_paths.h); a value may be a generator expression.
# They reach the program through one generated source, not as compile
# definitions: a clone in another folder then changes that source alone,
# and the program's other sources stay compiler cache hits.
function(vantora_test_paths target)
  set_property(TARGET ${target} APPEND PROPERTY VANTORA_TEST_PATHS ${ARGN})
endfunction()

function(vantora_write_test_paths target)
  get_target_property(paths ${target} VANTORA_TEST_PATHS)
  set(content "// Made by the build: where ${target}'s tree and programs are.\n")
  string(APPEND content "#include \"commons/testing/build_paths.h\"\n\n")
  string(APPEND content "namespace vantora::testing {\n\n")
  while(paths)
    list(POP_FRONT paths name value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND content "const char* const k${name} = \"${value}\";\n")
  endwhile()
  string(APPEND content "\n}  // namespace vantora::testing\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cc)
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
  # Outside the unity batches, so that the batches are the same in every clone.
  set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${file})
endfunction()
