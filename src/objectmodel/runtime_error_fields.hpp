// The field table of the runtime error the state records carry.
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include "jsonstrict/fields_detail.hpp"
#include "objectmodel/runtime_error.hpp"

namespace sellbox::objectmodel {

// The members {code, message, retryable}, in that order; retryable written
// also when false.
inline const auto& FieldsOf(std::type_identity<RuntimeError>) {
  namespace f = jsonstrict::fields;
  static const auto table =
      f::Record<RuntimeError>("runtime error", f::Bytes::Frozen, f::Member("code", &RuntimeError::Code),
                              f::Member("message", &RuntimeError::Message),
                              f::Member("retryable", &RuntimeError::Retryable));
  return table;
}

}  // namespace sellbox::objectmodel
