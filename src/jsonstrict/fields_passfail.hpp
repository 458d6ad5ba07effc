// A field-table dialect for readers that only need to know whether a record
// read: every fault is `false` (see "jsonstrict/fields.hpp").
//
//   using Reading = jsonstrict::fields::PassFail<jsonstrict::fields::Rules{}>;
//   if (!jsonstrict::fields::Decode<Reading>(value, record)) ...
#pragma once

#include <string_view>

#include "jsonstrict/fields.hpp"

namespace sellbox::jsonstrict::fields {

template <Rules R>
struct PassFail {
  using Error = bool;
  static constexpr Rules kRules = R;
  static Error WrongType(const Mismatch& /*m*/) { return false; }
  static Error Missing(std::string_view /*key*/) { return false; }
  static Error Unknown(std::string_view /*record*/, std::string_view /*key*/) { return false; }
};

}  // namespace sellbox::jsonstrict::fields
