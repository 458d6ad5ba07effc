/*
 * Reads optional members of a JSON record into typed variables and words the errors for members of
 * the wrong type. The readers share one lookup that treats null as absent, then check the type
 * before they write, so a missing member keeps the caller's default. The wording for field-table
 * mismatches sits here too, so both ways of reading a record report faults alike.
 */
#include "storeengine/shared/record_fields.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::storeengine {

// Returning std::unexpected lets a caller return this directly from a function with any expected
// value type; the codecs take just the error out of it.
std::unexpected<errors::Error> localStoreAnalyticsFieldTypeError(std::string_view field, std::string_view expected) {
  return std::unexpected(errors::New("field " + std::string(field) + ": expected " + std::string(expected)));
}

const jsonstrict::Value* localStoreAnalyticsFieldMember(const jsonstrict::Value& object, std::string_view key) {
  const jsonstrict::Value* member = jsonstrict::Member(object, key);
  return member == nullptr || member->is_null() ? nullptr : member;
}

namespace {

// One scalar member: absent and null leave `out` as it was.
template <typename T>
std::expected<void, errors::Error> safieldScalar(const jsonstrict::Value& object, std::string_view key, T& out,
                                                 bool (jsonstrict::Value::*holds)() const noexcept,
                                                 std::string_view expected) {
  const jsonstrict::Value* member = localStoreAnalyticsFieldMember(object, key);
  if (member == nullptr) return {};
  // The check must come before get, which would quietly turn 1.5 or true into the integer 1 and
  // would throw on a text.
  if (!(member->*holds)()) return localStoreAnalyticsFieldTypeError(key, expected);
  out = member->get<T>();
  return {};
}

}  // namespace

std::expected<void, errors::Error> localStoreAnalyticsFieldText(const jsonstrict::Value& object, std::string_view key,
                                                                std::string& out) {
  return safieldScalar(object, key, out, &jsonstrict::Value::is_string, "a text");
}

std::expected<void, errors::Error> localStoreAnalyticsFieldInt(const jsonstrict::Value& object, std::string_view key,
                                                               std::int64_t& out) {
  // A number written as 1.0 is held as floating point and refused, although its value is whole.
  return safieldScalar(object, key, out, &jsonstrict::Value::is_number_integer, "an integer");
}

std::expected<void, errors::Error> localStoreAnalyticsFieldBool(const jsonstrict::Value& object, std::string_view key,
                                                                bool& out) {
  return safieldScalar(object, key, out, &jsonstrict::Value::is_boolean, "a boolean");
}

std::expected<void, errors::Error> localStoreAnalyticsFieldTexts(const jsonstrict::Value& object, std::string_view key,
                                                                 std::vector<std::string>& out) {
  const jsonstrict::Value* member = localStoreAnalyticsFieldMember(object, key);
  if (member == nullptr) return {};
  if (!member->is_array()) return localStoreAnalyticsFieldTypeError(key, "a list of texts");
  // An empty list empties `out`, unlike an absent member. If a later item is no text, `out` keeps
  // the items before it: ["a", 3] fails with "a" already stored.
  out.clear();
  for (const jsonstrict::Value& item : *member) {
    if (!item.is_string()) return localStoreAnalyticsFieldTypeError(key, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return {};
}

std::string_view localStoreAnalyticsFieldWant(const jsonstrict::fields::Mismatch& m) {
  namespace f = jsonstrict::fields;
  switch (m.expected) {
    case f::Expect::Object: return "an object";
    case f::Expect::Text:
    case f::Expect::EnumName: return "a text";
    case f::Expect::Bool: return "a boolean";
    case f::Expect::Integer:
    case f::Expect::IntegerRange: return "an integer";
    case f::Expect::Number: return "a number";
    // The expectation is the same for both kinds of list; a filled item name marks a list of
    // records.
    case f::Expect::List: return m.item.empty() ? "a list of texts" : "a list of objects";
    case f::Expect::TextItem: return "a list of texts";
    case f::Expect::Map:
    case f::Expect::TextValue: return "an object";
  }
  // Reached just for an expectation the switch does not name.
  return "a value of another type";
}

jsonstrict::Value localStoreAnalyticsTextList(const std::vector<std::string>& values) {
  // A default Value would be null, so starting from an array makes an empty list come out as [].
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace sellbox::storeengine
