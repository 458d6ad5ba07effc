// Readers of decoded parameter values that the validator's rules share,
// with the words "present", "given" and "missing" in their fixed meanings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/values.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::productedit {

// %v of a message: plainTextForm (numbers as read, fixed doubles shortest).
[[nodiscard]] inline std::string editValueText(const jsonstrict::Value& value) { return jsonstrict::plainTextForm(value); }
[[nodiscard]] inline std::string editValueText(const jsonstrict::Value* value) {
  return value == nullptr ? std::string("<nil>") : jsonstrict::plainTextForm(*value);
}
// A double as messages print it (shortest form, exponent form far from 1).
[[nodiscard]] inline std::string editValueText(double d) { return jsonstrict::plainTextForm(jsonstrict::Value(d)); }

// Present: the key exists, whatever its value (null pointer otherwise).
[[nodiscard]] inline const jsonstrict::Value* editMember(const jsonstrict::Value& object, std::string_view key) {
  return jsonstrict::Member(object, key);
}
// Given: present and not null.
[[nodiscard]] inline bool editGiven(const jsonstrict::Value& object, std::string_view key) {
  const jsonstrict::Value* m = jsonstrict::Member(object, key);
  return m != nullptr && !m->is_null();
}
// Missing text: absent, null or the empty string.
[[nodiscard]] inline bool editMissingText(const jsonstrict::Value& object, std::string_view key) {
  const jsonstrict::Value* m = jsonstrict::Member(object, key);
  return m == nullptr || m->is_null() || (m->is_string() && m->get_ref<const std::string&>().empty());
}
// "[a b]" of texts.
[[nodiscard]] inline std::string editListText(const std::vector<std::string>& items) {
  return "[" + strutil::Join(items, " ") + "]";
}

}  // namespace sellbox::app::productedit
