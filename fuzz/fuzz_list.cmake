# Included after fuzz/ is added, so it sees all of that folder's targets.
# The list `make fuzz` runs: every target of fuzz/ whose name ends in
# _fuzz, however it was added, with its built path.
get_directory_property(sellbox_fuzz_dir_targets DIRECTORY ${CMAKE_SOURCE_DIR}/fuzz BUILDSYSTEM_TARGETS)
list(FILTER sellbox_fuzz_dir_targets INCLUDE REGEX "_fuzz$")
add_custom_target(fuzz_all DEPENDS ${sellbox_fuzz_dir_targets})
set(sellbox_fuzz_list "")
foreach(target IN LISTS sellbox_fuzz_dir_targets)
  string(APPEND sellbox_fuzz_list "${target} $<TARGET_FILE:${target}>\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/fuzz_targets.txt CONTENT "${sellbox_fuzz_list}")
