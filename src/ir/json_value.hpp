// An optional JSON value with value semantics, so catalog records can be
// copied freely without sharing a mutable document.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace sellbox::ir {

class JSONValue {
 public:
  JSONValue();  // absent
  JSONValue(const nlohmann::ordered_json& value);  // NOLINT: implicit by design
  JSONValue(nlohmann::ordered_json&& value);       // NOLINT
  JSONValue(const JSONValue& other);
  JSONValue(JSONValue&& other) noexcept;
  JSONValue& operator=(const JSONValue& other);
  JSONValue& operator=(JSONValue&& other) noexcept;
  ~JSONValue();

  [[nodiscard]] bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return value_ != nullptr; }
  // Precondition: has_value().
  [[nodiscard]] const nlohmann::ordered_json& operator*() const { return *value_; }
  [[nodiscard]] nlohmann::ordered_json& operator*() { return *value_; }
  [[nodiscard]] const nlohmann::ordered_json* operator->() const { return value_.get(); }
  [[nodiscard]] nlohmann::ordered_json* operator->() { return value_.get(); }
  // nullptr when absent.
  [[nodiscard]] const nlohmann::ordered_json* get() const { return value_.get(); }
  void reset();

  // Absent equals only absent; present values compare as JSON.
  friend bool operator==(const JSONValue& a, const JSONValue& b);

 private:
  std::unique_ptr<nlohmann::ordered_json> value_;
};

}  // namespace sellbox::ir
