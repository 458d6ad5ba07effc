// Test support for the tests of every package that reads JSON: a document
// the test itself wrote, decoded strictly (its numbers as doubles or exact),
// and a value's compact text with its keys sorted, so expectations read the
// same whatever order a writer used.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict::testing {

// The document `text` holds; a failed test and null when it is not JSON.
inline Value MustDecode(std::string_view text) {
  auto value = Decode(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}

// The same, with numbers kept as written (Exact), for tests of readers that
// keep a number's digits or tell 1 from 1.0.
inline Value MustDecodeExact(std::string_view text) {
  DecodeOptions options;
  options.numbers = NumberMode::Exact;
  auto value = Decode(text, options);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}

inline std::string SortedText(const Value& v) {
  EncodeOptions options;
  options.sort_keys = true;
  return Encode(v, options);
}

}  // namespace sellbox::jsonstrict::testing
