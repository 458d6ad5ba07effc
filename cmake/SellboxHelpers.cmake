# One helper per package so the layering is visible in the link graph.
#   sellbox_library(NAME errors SRCS a.cpp b.cpp DEPS sellbox::jsonstrict PRIVATE_DEPS fmt::fmt)
#   sellbox_test(NAME errors SRCS error_test.cpp DEPS sellbox::errors)
# ALONE lists sources of a library that must not share a batch with others.

# fmt's compiled part, built from the installed headers (see fmt.cpp).
add_library(sellbox_fmt STATIC ${CMAKE_SOURCE_DIR}/cmake/fmt.cpp)
add_library(sellbox::fmt ALIAS sellbox_fmt)

# Each target compiles its sources in batches: one generated file includes
# several of them, so the heavy headers (the JSON layer above all) are parsed
# and their templates instantiated once a batch rather than once a file. The
# batch files include the sources by their path under src/, so the compiler
# cache, keyed on paths relative to the project root, serves every clone.
# Sources are taken folder by folder, and a batch may run on into the next
# folder of the same target, so a file-local name needs to be unique within
# its target (scripts/check_batch_names.py reads the batches for names that
# would clash or silently overload).
set(SELLBOX_BATCH_SIZE 16 CACHE STRING "sources compiled together; 1 compiles each file on its own")

function(sellbox_batches out target)
  set(single "")
  set(batched "")
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${abs})
    if(SELLBOX_BATCH_SIZE GREATER 1 AND abs MATCHES "\\.cpp$" AND NOT rel MATCHES "^\\.\\.")
      list(APPEND batched ${rel})
    else()
      list(APPEND single ${abs})
    endif()
  endforeach()
  # Folder by folder, so that a batch holds neighbours.
  set(dirs "")
  foreach(rel IN LISTS batched)
    get_filename_component(dir ${rel} DIRECTORY)
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(ordered "")
  foreach(dir IN LISTS dirs)
    foreach(rel IN LISTS batched)
      get_filename_component(d ${rel} DIRECTORY)
      if(d STREQUAL dir)
        list(APPEND ordered ${rel})
      endif()
    endforeach()
  endforeach()
  set(batched ${ordered})
  list(LENGTH batched count)
  set(index 0)
  set(batch 0)
  while(index LESS count)
    set(content "// Generated: sources of ${target} compiled together.\n")
    set(taken 0)
    while(index LESS count AND taken LESS SELLBOX_BATCH_SIZE)
      list(GET batched ${index} rel)
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR index "${index} + 1")
      math(EXPR taken "${taken} + 1")
    endwhile()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${batch}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    list(APPEND single ${file})
    math(EXPR batch "${batch} + 1")
  endwhile()
  set(${out} ${single} PARENT_SCOPE)
endfunction()

# One precompiled header of the outside headers nearly every library parses
# (the standard containers, the JSON library, fmt), built once with the
# libraries' own options and reused by all of them: parsing them is a tenth
# of a library batch's compile. Only outside headers go in, so a change to
# the project's headers never rebuilds it.
option(SELLBOX_LIBRARY_PCH "libraries reuse one precompiled header of the outside headers" ON)
if(SELLBOX_LIBRARY_PCH)
  add_library(sellbox_library_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/lib_pch.cpp)
  target_link_libraries(sellbox_library_pch PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(sellbox_library_pch PRIVATE ${SELLBOX_WERROR})
  target_precompile_headers(sellbox_library_pch PRIVATE <algorithm> <chrono> <cstdint> <expected> <functional>
                            <map> <memory> <optional> <set> <string> <string_view> <unordered_map> <utility>
                            <vector> <nlohmann/json.hpp> <fmt/format.h>)
endif()

function(sellbox_library)
  cmake_parse_arguments(L "" "NAME" "SRCS;ALONE;DEPS;PRIVATE_DEPS" ${ARGN})
  sellbox_batches(srcs sellbox_${L_NAME} ${L_SRCS})
  add_library(sellbox_${L_NAME} STATIC ${srcs} ${L_ALONE})
  add_library(sellbox::${L_NAME} ALIAS sellbox_${L_NAME})
  target_include_directories(sellbox_${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(sellbox_${L_NAME} PRIVATE ${SELLBOX_WERROR})
  target_link_libraries(sellbox_${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  if(SELLBOX_LIBRARY_PCH)
    target_precompile_headers(sellbox_${L_NAME} REUSE_FROM sellbox_library_pch)
  endif()
endfunction()

# One precompiled header of what every test program includes (GoogleTest,
# the JSON library, fmt), built once and reused by all of them: parsing those
# headers is about a quarter of a test batch's compile. The host compiles with
# the tests' own options; a program whose options differ compiles the headers
# itself, as GCC refuses a header built otherwise.
add_library(sellbox_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
target_link_libraries(sellbox_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
target_compile_options(sellbox_test_pch PRIVATE -O0 ${SELLBOX_WERROR})
target_precompile_headers(sellbox_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
                          <fmt/format.h>)

function(sellbox_test)
  cmake_parse_arguments(T "" "NAME" "SRCS;DEPS;ARGS" ${ARGN})
  sellbox_batches(srcs ${T_NAME}_test ${T_SRCS})
  add_executable(${T_NAME}_test ${srcs})
  target_link_libraries(${T_NAME}_test PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gmock_main Threads::Threads)
  # Tests are built without optimisation: they run in seconds either way,
  # and optimising them costs a third of a cold build. A header of each
  # program costs more than it saves; the shared one saves.
  target_compile_options(${T_NAME}_test PRIVATE -O0 ${SELLBOX_WERROR})
  target_precompile_headers(${T_NAME}_test REUSE_FROM sellbox_test_pch)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME}_test ${T_ARGS})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "SELLBOX_TEST_SRCDIR=${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()
