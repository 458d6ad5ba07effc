// Shared fixtures of the render tests; not part of the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sellbox::render::testing {

inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace sellbox::render::testing
