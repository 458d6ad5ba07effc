// libjq, loaded on first use. Only invocations that run a --jq filter pay for
// mapping libjq and its regular-expression library; every other start of the
// program skips them.
#pragma once

extern "C" {
#include <jq.h>
}

#include <string>

namespace sellbox::output_internal {

#define SELLBOX_JQ_FUNCTIONS(X) \
  X(jq_compile) \
  X(jq_compile_args) \
  X(jq_init) \
  X(jq_next) \
  X(jq_set_attr) \
  X(jq_set_debug_cb) \
  X(jq_set_error_cb) \
  X(jq_set_input_cb) \
  X(jq_set_nomem_handler) \
  X(jq_start) \
  X(jq_teardown) \
  X(jv_array) \
  X(jv_array_append) \
  X(jv_array_get) \
  X(jv_array_length) \
  X(jv_array_set) \
  X(jv_array_sized) \
  X(jv_bool) \
  X(jv_copy) \
  X(jv_dump_string) \
  X(jv_free) \
  X(jv_get_kind) \
  X(jv_invalid_get_msg) \
  X(jv_invalid_has_msg) \
  X(jv_null) \
  X(jv_number) \
  X(jv_number_value) \
  X(jv_object) \
  X(jv_object_iter) \
  X(jv_object_iter_key) \
  X(jv_object_iter_next) \
  X(jv_object_iter_valid) \
  X(jv_object_iter_value) \
  X(jv_object_length) \
  X(jv_object_set) \
  X(jv_string) \
  X(jv_string_length_bytes) \
  X(jv_string_sized) \
  X(jv_string_value)

struct JQLib {
#define SELLBOX_JQ_MEMBER(name) decltype(&::name) name = nullptr;
  SELLBOX_JQ_FUNCTIONS(SELLBOX_JQ_MEMBER)
#undef SELLBOX_JQ_MEMBER
  bool loaded = false;
  std::string error;  // why loading failed
};

// The library, loaded once (thread-safe); `loaded` false when it is missing.
[[nodiscard]] const JQLib& jqlib();

}  // namespace sellbox::output_internal
