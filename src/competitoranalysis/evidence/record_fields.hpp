// Reading records back from decoded JSON member by member: an absent or
// null member reads as empty, a member of another JSON type throws
// RecordTypeError naming it, which the record's decoder turns into its error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// A member of the wrong JSON type while reading a record back.
struct RecordTypeError {
  std::string field;
};

// What `read` gives, or, when it meets a member of the wrong type, the error
// naming that member.
template <class Read>
auto readRecord(Read&& read) -> std::expected<decltype(read()), errors::Error> {
  try {
    return read();
  } catch (const RecordTypeError& e) {
    return std::unexpected(errors::New("wrong type for field " + e.field));
  }
}

inline std::string textField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw RecordTypeError{key};
  return it->get<std::string>();
}

inline std::int64_t intField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
  }
  throw RecordTypeError{key};
}

inline std::vector<std::string> textListField(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) throw RecordTypeError{key};
  for (const nlohmann::json& e : *it) {
    if (!e.is_string()) throw RecordTypeError{key};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Each element of the array under `key` (absent or null: none) handed to `f`.
template <class F>
void eachElement(const nlohmann::json& obj, const char* key, F&& f) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_array()) throw RecordTypeError{key};
  for (const nlohmann::json& e : *it) f(e);
}

inline nlohmann::json anyField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nlohmann::json() : *it;
}

inline const nlohmann::json& objectOrThrow(const nlohmann::json& v, const char* what) {
  if (!v.is_object()) throw RecordTypeError{what};
  return v;
}

}  // namespace sellbox::competitoranalysis
