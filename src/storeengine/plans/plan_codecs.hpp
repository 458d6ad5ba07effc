// The reading rules of the requirement and data-plan files, shared by their
// field tables: unknown keys refused, null read as absent, and each fault
// worded as "json: cannot unmarshal <kind> into field <key> of type <type>"
// or "json: unknown field \"<key>\"".
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include <string>
#include <string_view>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsPlanFileDialect {
  using Error = std::string;
  static constexpr jsonstrict::fields::Rules kRules{.unknown = jsonstrict::fields::UnknownKeys::Refuse,
                                                    .null_record_empty = false};

  static std::string Into(const jsonstrict::fields::Mismatch& m, std::string_view field, std::string_view type) {
    return "json: cannot unmarshal " + std::string(jsonstrict::fields::TypeWord(m.found)) + " into field " +
           std::string(field) + " of type " + std::string(type);
  }
  // A record in the wrong place is named by the key it sits under, or by its
  // own name at the top.
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    switch (m.expected) {
      case f::Expect::Object: return Into(m, m.member.empty() ? m.field : m.member, "object");
      case f::Expect::Bool: return Into(m, m.field, "bool");
      case f::Expect::List: return Into(m, m.field, "list");
      case f::Expect::Map:
      case f::Expect::TextValue: return Into(m, m.field, "object");
      case f::Expect::Integer:
      case f::Expect::IntegerRange: {
        const std::string shown = jsonstrict::IsNumber(m.found) ? "number " + jsonstrict::NumberText(m.found)
                                                                 : std::string(f::TypeWord(m.found));
        return "json: cannot unmarshal " + shown + " into field " + std::string(m.field) + " of type int";
      }
      case f::Expect::Number: return Into(m, m.field, "float64");
      case f::Expect::Text:
      case f::Expect::TextItem:
      case f::Expect::EnumName: break;
    }
    return Into(m, m.field, "string");
  }
  static Error Missing(std::string_view key) { return "json: missing field " + strutil::Quote(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return "json: unknown field " + strutil::Quote(key);
  }
};

// The requirement file names a misplaced record without "field ... of type":
// "json: cannot unmarshal <kind> into need" (an element of needs) or "into
// period" (the key it sits under).
struct LocalStoreAnalyticsRequirementDialect : LocalStoreAnalyticsPlanFileDialect {
  // Members are read in the file's order, so the first fault met is the one named.
  static constexpr jsonstrict::fields::Rules kRules{.order = jsonstrict::fields::Order::Document,
                                                    .unknown = jsonstrict::fields::UnknownKeys::Refuse,
                                                    .null_record_empty = false};
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    if (m.expected != jsonstrict::fields::Expect::Object) return LocalStoreAnalyticsPlanFileDialect::WrongType(m);
    const std::string_view where = m.member.empty() || m.member == "needs" ? m.field : m.member;
    return "json: cannot unmarshal " + std::string(jsonstrict::fields::TypeWord(m.found)) + " into " +
           std::string(where);
  }
};

}  // namespace sellbox::storeengine
