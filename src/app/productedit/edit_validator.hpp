// The local validator of product edit parameters: the checks and safe
// corrections of one parameter object meant for one of the marketplace's
// product edit operations (an edit type), against an optional context of
// facts about the product as it is now.
//
// Nothing here fails: every finding is a message in the error, warning or
// fix list, in the order the rules meet it, and every rule runs. Fixes
// change the parameter object in place (a rounded double, an integer, a
// removed key); values that are not fixed keep their input form, numbers
// their exact decimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/productedit/edit_sets.hpp"
#include "ir/json_value.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::productedit {

using Json = jsonstrict::Value;

// Whether the value is a number (input text, or a double or integer that a
// fix wrote), and its value. Numeric strings are not numbers.
[[nodiscard]] std::optional<double> numberValue(const Json* value);

struct DecimalFixResult {
  std::string Message;  // the error when not accepted, else the fix text or ""
  bool Accepted = false;
  double Rounded = 0;
};
// A non-negative number rounded half up to `places` decimals.
[[nodiscard]] DecimalFixResult decimalFix(const Json* value, std::string_view path, int places);

struct IntFixResult {
  std::int64_t Value = 0;
  std::string Message;
  bool Accepted = false;
};
// A number rounded half up to an integer, positive (> 0) or non-negative.
[[nodiscard]] IntFixResult intFix(const Json* value, std::string_view path, bool positiveOnly);

// The lines of a text, each trimmed, empty ones dropped.
[[nodiscard]] std::vector<std::string> nonEmptyLines(std::string_view text);

struct ValidationResult {
  bool Valid = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  std::vector<std::string> Fixes;
  // The corrected parameter object; absent unless Fixes is not empty.
  ir::JSONValue FixedData;
};

// {valid, errors, warnings, fixes[, fixedData]} in this order.
[[nodiscard]] Json resultJSON(const ValidationResult& result);

// Runs the frame (product id, unknown keys) and the type's rules. `editType`
// is one of the keys of allowedFields().
[[nodiscard]] ValidationResult validateProductEditParams(std::string_view editType, Json params,
                                                                    Json context);

// One validation's state and its rules.
class Validator {
 public:
  Validator(Json params, Json context);

  // The parameter object (changed in place by the fixes) and the context.
  [[nodiscard]] Json& params() { return *params_; }
  [[nodiscard]] const Json& context() const { return *context_; }
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  std::vector<std::string> Fixes;

  // Shared checks and corrections.
  void fixDecimalField(std::string_view key, int places);
  void fixPositiveIntField(std::string_view key);
  void fixNonNegativeIntField(std::string_view key);
  void fixDecimalInMap(Json& entry, std::string_view key, std::string_view path, int places);
  void fixPositiveIntInMap(Json& entry, std::string_view key, std::string_view path);
  void fixNonNegativeIntInMap(Json& entry, std::string_view key, std::string_view path);
  // The entry's operation ("" when missing); reports a missing or foreign one.
  std::string requiredOp(const Json& entry, std::string_view path, const NameSet& allowed);
  void checkUnknownMapFields(const Json& entry, const NameSet& allowed, std::string_view path);
  // maxChars 0: no length check. perLine: the selling-point form.
  void checkMarketingText(std::string_view label, std::string_view text, std::size_t maxChars, bool perLine);
  void validateLadder(std::string_view key, std::string_view quantityKey, std::string_view valueKey, bool period);
  void validateAttrs(std::string_view key);
  void validateSKUAttrs(std::string_view path, const Json& value);
  void validateImageList(std::string_view key, const Json& value, bool imageSetRequired);
  void validateFAQList(const Json& value);

  // The frame and the per-type rules.
  void checkProductID();
  void checkUnknownFields(std::string_view editType);
  void validateQuery();
  void validateBasicInfo();
  void validateTrade();
  void validateFulfillment();
  void validateDetail();
  void validateCertificate();
  void validateCustomization();
  void validateSample();
  void validateSpecialService();
  void validateTemplateWhenEnabled(std::string_view flagKey, std::string_view templateKey);

 private:
  ir::JSONValue params_;
  ir::JSONValue context_;

  // Fixes `key` of `object` with the path given; the shared body of the six
  // fix operations.
  void fixDecimalAt(Json& object, std::string_view key, std::string_view path, int places);
  void fixIntAt(Json& object, std::string_view key, std::string_view path, bool positiveOnly);
  // An error when not accepted; a fix (the value replaced) when there is a
  // message; nothing for a value accepted as it is.
  void recordFix(Json& value, bool accepted, std::string message, Json replacement);
};

}  // namespace sellbox::app::productedit
