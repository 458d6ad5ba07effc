# One helper per package so the layering is visible in the link graph.
#   sellbox_library(NAME errors SRCS a.cpp b.cpp DEPS sellbox::jsonstrict PRIVATE_DEPS fmt::fmt)
#   sellbox_test(NAME errors SRCS error_test.cpp DEPS sellbox::errors)

# fmt's compiled part, built from the installed headers (see fmt.cpp).
add_library(sellbox_fmt STATIC ${CMAKE_SOURCE_DIR}/cmake/fmt.cpp)
add_library(sellbox::fmt ALIAS sellbox_fmt)

function(sellbox_library)
  cmake_parse_arguments(L "" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(sellbox_${L_NAME} STATIC ${L_SRCS})
  add_library(sellbox::${L_NAME} ALIAS sellbox_${L_NAME})
  target_include_directories(sellbox_${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(sellbox_${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

function(sellbox_test)
  cmake_parse_arguments(T "" "NAME" "SRCS;DEPS;ARGS" ${ARGN})
  add_executable(${T_NAME}_test ${T_SRCS})
  target_link_libraries(${T_NAME}_test PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gmock_main Threads::Threads)
  # Tests are built without optimisation: they run in seconds either way,
  # and optimising them costs a third of a cold build. Batched sources make a
  # precompiled header a loss.
  target_compile_options(${T_NAME}_test PRIVATE -O0)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME}_test ${T_ARGS})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "SELLBOX_TEST_SRCDIR=${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()
