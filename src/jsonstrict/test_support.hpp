// Test support for the tests of every package that reads JSON: a document
// the test itself wrote, decoded strictly.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict::testing {

// The document `text` holds; a failed test and null when it is not JSON.
inline Value MustDecode(std::string_view text) {
  auto value = Decode(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}

}  // namespace sellbox::jsonstrict::testing
