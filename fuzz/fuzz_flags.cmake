# Instrumentation of a fuzzing build, applied to every target so the code
# under test reports coverage. Clang links libFuzzer itself; GCC (whose C++23
# library clang 14 cannot compile) uses its trace-pc/trace-cmp coverage,
# which libFuzzer's runtime understands, and links that runtime explicitly.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
  set(SELLBOX_FUZZ_LINK -fsanitize=fuzzer)
else()
  find_program(SELLBOX_FUZZ_CLANG NAMES clang++ clang++-14 REQUIRED)
  execute_process(COMMAND ${SELLBOX_FUZZ_CLANG} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE SELLBOX_LIBFUZZER OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${SELLBOX_LIBFUZZER}")
    execute_process(COMMAND ${SELLBOX_FUZZ_CLANG} -print-runtime-dir OUTPUT_VARIABLE SELLBOX_FUZZ_RTDIR
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(SELLBOX_LIBFUZZER "${SELLBOX_FUZZ_RTDIR}/libclang_rt.fuzzer-x86_64.a")
  endif()
  if(NOT EXISTS "${SELLBOX_LIBFUZZER}")
    message(FATAL_ERROR "libFuzzer runtime not found (looked for ${SELLBOX_LIBFUZZER})")
  endif()
  find_program(SELLBOX_FUZZ_OBJCOPY NAMES objcopy REQUIRED)
  set(SELLBOX_LIBFUZZER_GCC ${CMAKE_BINARY_DIR}/libfuzzer_gcc.a)
  execute_process(COMMAND ${SELLBOX_FUZZ_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${SELLBOX_LIBFUZZER}
                          ${SELLBOX_LIBFUZZER_GCC} RESULT_VARIABLE SELLBOX_FUZZ_OBJCOPY_RC)
  if(NOT SELLBOX_FUZZ_OBJCOPY_RC EQUAL 0)
    message(FATAL_ERROR "could not prepare the libFuzzer runtime for GCC")
  endif()
  add_compile_options(-fsanitize=address -fsanitize-coverage=trace-pc,trace-cmp -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
  set(SELLBOX_FUZZ_LINK ${SELLBOX_LIBFUZZER_GCC} stdc++)
  set(SELLBOX_FUZZ_EXTRA_SRCS ${CMAKE_SOURCE_DIR}/fuzz/gcc_coverage_shim.cpp)
endif()
