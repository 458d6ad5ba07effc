// A writer of many JSON values one after another (the rows of a file),
// apart from json.hpp so that the many users of that header do not carry it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {

// Encodes value after value onto the end of the caller's string, each with
// the very bytes of Encode(value, options), for writers of many values of
// one shape such as the rows of a file: an object whose keys come in the
// order of the last object met at its depth reuses that object's sorted
// order and written keys instead of sorting and escaping them again. With a
// `redact` test, the value of every member whose key it accepts is written
// as the string `redacted` (the test runs once per shape, not per object).
class Encoder {
 public:
  using KeyTest = bool (*)(std::string_view key);
  explicit Encoder(const EncodeOptions& options, KeyTest redact = nullptr, std::string_view redacted = {});
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // Returns how many non-finite doubles the value holds (each written as
  // null), those under redacted keys included, so that a caller who must
  // refuse them needs no second walk.
  std::size_t Append(std::string& out, const Value& value);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sellbox::jsonstrict
