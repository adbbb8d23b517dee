# Less compiling for the same program: precompiled headers and unity batches.
# Both are off by default (a developer's build compiles every file as it is
# written). scripts/test.sh turns the unity batches on, where a clean
# build's time counts: a batch of eight takes about 0.8 of the CPU time of
# its files compiled one by one, as the templates they share are made once
# (a clean build on 2 cores: 1,701 s with only the tests in batches, 1,282 s
# with every target), and a batch of sixteen about 0.82 of two batches of
# eight (the targets with more than eight sources: 220 CPU-s against 268).
# Thirty-two a batch puts most test programs in one batch: their compiling
# took 532 CPU-s against 634 with sixteen. A compiler then needs 2.6 GB at
# most (2.2 GB with sixteen), which a small machine running two at once
# still has. The precompiled headers stay off there: at -O0 with
# the sanitizers a source's time is code generation rather than parsing,
# and g++ reads the whole 200 MB header for every source, so most sources
# took longer with it (a small one 1.7 -> 3.8 CPU-s, the stand-in's
# platform 16.9 -> 21.4).
#
# Applied after every folder has made its targets (vantora_compile_speed()
# at the end of the top CMakeLists.txt), so that no folder has to ask for it.

# The headers nearly every source pays for: the standard library's heavy
# ones, the core kit, JSON, gRPC and protobuf. Each is parsed once per build
# instead of once per source file. Kept apart from the library targets'
# own headers so that editing a library rebuilds nothing more than before.
option(VANTORA_PRECOMPILE_HEADERS "Precompile the headers most sources include" OFF)
# Each target's sources compiled a few at a time as one file.
option(VANTORA_UNITY "Compile each target's sources in unity batches" OFF)
set(VANTORA_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per unity batch")

set(VANTORA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <regex> <string> <string_view> <thread> <vector>
  <nlohmann/json.hpp> <grpcpp/grpcpp.h> <google/protobuf/message.h>
  [["commons/pkg/core/context.h"]] [["commons/pkg/core/error.h"]]
  [["commons/pkg/core/format.h"]] [["commons/pkg/core/sync.h"]])
set(VANTORA_PCH_TEST_HEADERS ${VANTORA_PCH_HEADERS}
  <gtest/gtest.h> <gmock/gmock.h> [["commons/testing/testing.h"]])

# Every target below `dir`, its subfolders' included.
function(vantora_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vantora_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A target whose sources are ours and compiled with the warnings of
# VantoraTargets.cmake: generated code and the plain (unsanitized) programs
# keep their own flags, which a shared precompiled header cannot serve.
function(vantora_compiles_our_sources target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(NOT "-Werror" IN_LIST options OR "-fno-sanitize=all" IN_LIST options)
    return()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# The target's sources from the tree, `size` at a time, each batch one
# generated file that includes them. CMake's own unity build would include
# them by absolute path; these name them from the top of the tree (which is
# on every target's include path), so that a batch is the same file in
# every clone and stays a compiler cache hit there. Generated sources stay
# as they are, and so does a batch of one.
# Writes the batch gathered in `content` and starts the next (a macro: it
# works on vantora_unity_batches()'s variables).
macro(vantora_write_unity_batch)
  if(count EQUAL 1)
    list(APPEND kept ${alone})
  else()
    list(LENGTH batches n)
    set(batch ${binary_dir}/unity/${target}_${n}.cc)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
    # g++ takes an included source for a header, and warns of a class there
    # that holds a type from the source's anonymous namespace, as it would
    # be a different type in every file including the header. The source is
    # included by this batch alone.
    set_source_files_properties(${batch} TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    list(APPEND batches ${batch})
  endif()
  set(content "")
  set(count 0)
endmacro()

function(vantora_unity_batches target size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept)
  set(batches)
  set(content "")
  set(count 0)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${target_dir} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${abs}" NORMALIZE in_build)
    if(NOT abs MATCHES "\\.cc$" OR in_build OR NOT abs MATCHES "^${PROJECT_SOURCE_DIR}/")
      list(APPEND kept ${src})
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(APPEND content "#include \"${rel}\"\n")
    set(alone ${src})
    math(EXPR count "${count} + 1")
    if(count EQUAL size)
      vantora_write_unity_batch()
    endif()
  endforeach()
  if(count GREATER 0)
    vantora_write_unity_batch()
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
endfunction()

# A target of generated code (vantora_generated_code()) compiled as one
# source: the protobuf and gRPC templates its files share are then made once
# (the contracts' 21 generated sources: 92 CPU-s one by one, 39 as one). protoc
# gives every .pb.cc the same two file-local tables, `schemas` and
# `file_default_instances`, so each source is included under names of its own
# for them. The generated headers come first, so that the renaming reaches
# only the sources: the protobuf headers name a member `schemas` too. The files
# are named from the folder the target gives its users as include directory,
# so that the batch is the same in every clone. They stay sources of the
# target, only not compiled, so that protoc still runs before the batch.
function(vantora_generated_batch target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(roots ${target} INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(headers "")
  set(batched "")
  set(bodies "")
  set(count 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.pb\\.cc$")
      continue()
    endif()
    set(rel "")
    foreach(root IN LISTS roots)
      cmake_path(IS_PREFIX root "${src}" NORMALIZE under)
      if(under)
        file(RELATIVE_PATH rel ${root} ${src})
        break()
      endif()
    endforeach()
    if(rel STREQUAL "")
      message(FATAL_ERROR "${target}: ${src} is below none of its include directories")
    endif()
    string(REGEX REPLACE "\\.cc$" ".h" header ${rel})
    string(APPEND headers "#include \"${header}\"\n")
    string(APPEND bodies
      "#define schemas vantora_generated_schemas_${count}\n"
      "#define file_default_instances vantora_generated_file_default_instances_${count}\n"
      "#include \"${rel}\"\n"
      "#undef schemas\n"
      "#undef file_default_instances\n")
    list(APPEND batched ${src})
    math(EXPR count "${count} + 1")
  endforeach()
  if(count LESS 2)
    return()
  endif()
  set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  set(batch ${binary_dir}/generated-batch/${target}.cc)
  file(CONFIGURE OUTPUT ${batch} CONTENT
       "// Made by the build: the generated sources of ${target}.\n${headers}${bodies}" @ONLY)
  target_sources(${target} PRIVATE ${batch})
endfunction()

# The same headers as plain files, for scripts/thread-safety-check.sh's own
# clang precompiled headers (made whether or not the switches are on).
function(vantora_write_pch_lists)
  foreach(list IN ITEMS sources tests)
    if(list STREQUAL "sources")
      set(headers ${VANTORA_PCH_HEADERS})
    else()
      set(headers ${VANTORA_PCH_TEST_HEADERS})
    endif()
    set(content "// Made by the build: the headers most ${list} include.\n")
    foreach(header IN LISTS headers)
      string(APPEND content "#include ${header}\n")
    endforeach()
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/${list}.h CONTENT "${content}" @ONLY)
  endforeach()
endfunction()

function(vantora_compile_speed)
  vantora_write_pch_lists()
  if(NOT VANTORA_PRECOMPILE_HEADERS AND NOT VANTORA_UNITY)
    return()
  endif()
  vantora_targets_below(${PROJECT_SOURCE_DIR} targets)
  if(VANTORA_PRECOMPILE_HEADERS)
    # One header for the libraries and programs and one for the test
    # programs, each compiled once and used by every such target; they are
    # built with the flags those targets share.
    set(pch_dir ${PROJECT_BINARY_DIR}/pch)
    file(WRITE ${pch_dir}/pch.cc "")
    add_library(vantora_pch OBJECT ${pch_dir}/pch.cc)
    target_compile_options(vantora_pch PRIVATE ${VANTORA_WARNINGS})
    target_include_directories(vantora_pch PRIVATE ${PROJECT_SOURCE_DIR}
                                                   ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(vantora_pch PRIVATE nlohmann_json::nlohmann_json gRPC::grpc++
                                              protobuf::libprotobuf)
    target_precompile_headers(vantora_pch PRIVATE ${VANTORA_PCH_HEADERS})
    if(VANTORA_BUILD_TESTS)
      add_library(vantora_test_pch OBJECT ${pch_dir}/pch.cc)
      target_compile_options(vantora_test_pch PRIVATE ${VANTORA_WARNINGS})
      target_include_directories(vantora_test_pch PRIVATE ${PROJECT_SOURCE_DIR}
                                                          ${PROJECT_BINARY_DIR}/generated)
      target_link_libraries(vantora_test_pch PRIVATE nlohmann_json::nlohmann_json gRPC::grpc++
                                                     protobuf::libprotobuf GTest::gmock)
      target_precompile_headers(vantora_test_pch PRIVATE ${VANTORA_PCH_TEST_HEADERS})
      # The build values header is made before any source of commons.
      add_dependencies(vantora_test_pch vantora_build_values)
    endif()
    add_dependencies(vantora_pch vantora_build_values)
  endif()
  foreach(target IN LISTS targets)
    get_target_property(generated ${target} VANTORA_GENERATED_CODE)
    if(generated AND VANTORA_UNITY)
      vantora_generated_batch(${target})
      continue()
    endif()
    vantora_compiles_our_sources(${target} ours)
    if(NOT ours)
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    set(is_test FALSE)
    if("GTest::gtest_main" IN_LIST libs OR "GTest::gtest" IN_LIST libs)
      set(is_test TRUE)
    endif()
    if(VANTORA_PRECOMPILE_HEADERS)
      # The header is made with -pthread (gRPC asks for it), and g++ takes
      # it only where _REENTRANT is defined alike; the code base is threaded
      # throughout, so every target that shares the header compiles so too.
      target_compile_options(${target} PRIVATE -pthread)
      if(is_test AND TARGET vantora_test_pch)
        target_precompile_headers(${target} REUSE_FROM vantora_test_pch)
      elseif(NOT is_test)
        target_precompile_headers(${target} REUSE_FROM vantora_pch)
      endif()
    endif()
    if(VANTORA_UNITY)
      vantora_unity_batches(${target} ${VANTORA_UNITY_BATCH_SIZE})
    endif()
  endforeach()
endfunction()
