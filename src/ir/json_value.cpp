/*
 * Implements an optional JSON document held through an owning pointer, where null means absent.
 * Copies duplicate the whole document, moves hand over the pointer, and both the destructor and
 * reset pass a held document to jsonstrict::Release before the pointer frees it.
 */
#include "ir/json_value.hpp"

#include <nlohmann/json.hpp>

#include "jsonstrict/release.hpp"

namespace sellbox::ir {

JSONValue::JSONValue() = default;
JSONValue::JSONValue(const nlohmann::ordered_json& value) : value_(std::make_unique<nlohmann::ordered_json>(value)) {}
JSONValue::JSONValue(nlohmann::ordered_json&& value)
    : value_(std::make_unique<nlohmann::ordered_json>(std::move(value))) {}
JSONValue::JSONValue(const JSONValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::ordered_json>(*other.value_) : nullptr) {}
JSONValue::JSONValue(JSONValue&& other) noexcept = default;
JSONValue& JSONValue::operator=(const JSONValue& other) {
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<nlohmann::ordered_json>(*other.value_) : nullptr;
  }
  return *this;
}
JSONValue& JSONValue::operator=(JSONValue&& other) noexcept = default;
// A held value may be a whole document: it is freed the cheaper way.
JSONValue::~JSONValue() {
  // Absent and moved-from values hold null, so there is nothing to release.
  if (value_) jsonstrict::Release(*value_);
}

void JSONValue::reset() {
  if (value_) jsonstrict::Release(*value_);
  value_.reset();
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  // Settles the cases with an absent side first, since the comparison below dereferences both
  // pointers.
  if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
  return *a.value_ == *b.value_;
}

}  // namespace sellbox::ir
