// Fixed failures compared by identity (SameValue): Sentinel<"text">() is one
// error made once, the same handle at every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::errors {

// A string literal as a template argument.
template <std::size_t N>
struct SentinelText {
  char text[N];
  consteval SentinelText(const char (&s)[N]) { std::copy_n(s, N, text); }
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

template <SentinelText Text>
[[nodiscard]] const Error& Sentinel() {
  static const Error sentinel = New(std::string(Text.view()));
  return sentinel;
}

}  // namespace sellbox::errors
