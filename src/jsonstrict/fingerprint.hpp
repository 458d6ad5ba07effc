// The fingerprint form of JSON that action versions are taken over: keys
// sorted, ", " and ": " separators, doubles in their shortest round-trip
// digits with the exponent written as "e+06", exact number literals as their
// text, and only quotes, backslashes and control characters escaped. The
// versions a catalog names were taken over these bytes, so they never
// change; the canonical forms of stored documents are in canonical.hpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {

// A JSON string of `text`, escaped as above.
void AppendFingerprintString(std::string& out, std::string_view text);
// Why a value has no fingerprint text.
struct FingerprintError {
  std::string text;
};
// The fingerprint text of `value`. With `plainNumbers` every number is
// written as the double a decoder without exact numbers would yield (20.0
// and 20 alike). Fails on a type JSON text cannot hold, with the reason.
[[nodiscard]] std::expected<void, FingerprintError> AppendFingerprintJSON(std::string& out, const Value& value,
                                                                          bool plainNumbers = false);

}  // namespace sellbox::jsonstrict
