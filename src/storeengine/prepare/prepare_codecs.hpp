// The reading rules of the prepare state and of the coverage result: unknown
// keys refused as "json: unknown field \"<key>\"", null read as absent, a
// wrong type as "field <key>: expected <kind>".
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include <string>
#include <string_view>

#include "storeengine/shared/record_fields.hpp"
#include "errors/error.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsPrepareFileDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules = jsonstrict::fields::kStrict;

  // A misplaced record is named by the key it sits under (the list's key for
  // an element), or by its own name at the top.
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    if (m.expected == f::Expect::Object) {
      return localStoreAnalyticsFieldTypeError(m.member.empty() ? m.field : m.member, "object").error();
    }
    if (m.expected == f::Expect::List && !m.item.empty()) return localStoreAnalyticsFieldTypeError(m.field, "list").error();
    return localStoreAnalyticsFieldTypeError(m.field, localStoreAnalyticsFieldWant(m)).error();
  }
  static Error Missing(std::string_view key) { return errors::New("field " + std::string(key) + ": missing"); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::New("json: unknown field " + strutil::Quote(key));
  }
};

}  // namespace sellbox::storeengine
