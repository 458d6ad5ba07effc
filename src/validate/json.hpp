// Decoding of JSON inputs (parameter files, standard input, execution
// files) as exactly one value, with the position of a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::validate {

// The positioned failure of DecodeSingleJSONValue; found in an error chain
// with errors::As<JSONDecodeError>.
struct JSONDecodeError {
  // The reader's error (a typed jsonstrict::DecodeError) or "multiple JSON values".
  errors::Error Cause;
  // "must contain valid JSON" or "must contain one JSON value".
  std::string Expectation;
  std::int64_t Line = 0;        // from 1
  std::int64_t Column = 0;      // in characters, from 1
  std::int64_t ByteOffset = 0;  // of the failing byte, from 1

  // The cause's text, or "invalid JSON" without one.
  [[nodiscard]] std::string Text() const;
  [[nodiscard]] errors::Error Unwrap() const { return Cause; }
};

inline constexpr std::string_view kExpectValidJSON = "must contain valid JSON";
inline constexpr std::string_view kExpectOneJSONValue = "must contain one JSON value";

// Exactly one JSON value (white space may surround it), numbers kept as
// their exact decimal text. Failure: an error whose text is the cause's and
// which carries a JSONDecodeError; never a partial value.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> DecodeSingleJSONValue(std::string_view data);

}  // namespace sellbox::validate
