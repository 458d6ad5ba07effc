// Test support for the object contract's users: a logical key from a text
// the test knows to be valid.
#pragma once

#include <stdexcept>
#include <string_view>

#include "objectcontract/logicalkey.hpp"

namespace sellbox::objectcontract::testsupport {

// The parsed key; a text that is no key throws, failing the test that wrote it.
inline LogicalKey MustParseLogicalKey(std::string_view text) {
  auto key = ParseLogicalKey(text);
  if (!key) throw std::runtime_error(key.error().Text());
  return *key;
}

}  // namespace sellbox::objectcontract::testsupport
