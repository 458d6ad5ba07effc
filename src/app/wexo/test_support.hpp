// Helpers of the finder's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "app/wexo/postprocess.hpp"

namespace sellbox::app::wexo::testsupport {

// The finder's own decoding; a text that does not parse fails the test.
inline Value parse(std::string_view text) {
  auto v = findWexoParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

}  // namespace sellbox::app::wexo::testsupport
