// The field tables of an object's scope and window, for every file that
// stores them.
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include "jsonstrict/fields_detail.hpp"
#include "objectcontract/logicalkey.hpp"

namespace sellbox::objectcontract {

inline const auto& FieldsOf(std::type_identity<ObjectScope>) {
  namespace f = jsonstrict::fields;
  static const auto table = f::Record<ObjectScope>("scope", f::Bytes::Frozen, f::Member("domain", &ObjectScope::Domain),
                                                   f::Member("accountId", &ObjectScope::AccountID));
  return table;
}

inline const auto& FieldsOf(std::type_identity<ObjectWindow>) {
  namespace f = jsonstrict::fields;
  static const auto table =
      f::Record<ObjectWindow>("window", f::Bytes::Frozen, f::Member("start", &ObjectWindow::Start),
                              f::Member("endExclusive", &ObjectWindow::EndExclusive));
  return table;
}

}  // namespace sellbox::objectcontract
