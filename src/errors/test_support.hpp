// Test matchers for the error type, for the tests of every package:
//
//   EXPECT_THAT(Parse(text), errors::IsOk());
//   EXPECT_THAT(Parse(bad), errors::HasReason("invalid_parameter_value"));
//
// HasReason takes an errors::Error or a std::expected<T, errors::Error> and
// compares the reason of the first structured record of the chain. A failed
// match names what was there: the error's text and reason, or the value.
// ReasonOf, SubreasonOf, HintOf and MessageOf give those texts of an error,
// StructuredOf its whole first record.
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <string>

#include "errors/error.hpp"

namespace sellbox::errors {

namespace test_internal {

inline std::string Describe(const Error& error) {
  const Structured* record = error.Find();
  return ::testing::PrintToString(error.Text()) +
         (record ? " (reason " + ::testing::PrintToString(record->Reason) + ")" : " (no structured record)");
}

inline const Error* ErrorOf(const Error& error) { return error ? &error : nullptr; }

template <class T>
const Error* ErrorOf(const std::expected<T, Error>& result) {
  return result.has_value() ? nullptr : &result.error();
}

}  // namespace test_internal

// The reason, subreason, hint and message of the first structured record of
// the chain; "" when it has none. For tables that compare them as text.
inline std::string ReasonOf(const Error& error) {
  const Structured* record = error.Find();
  return record ? record->Reason : "";
}
inline std::string SubreasonOf(const Error& error) {
  const Structured* record = error.Find();
  return record ? WrittenSubreason(*record) : "";
}
inline std::string HintOf(const Error& error) {
  const Structured* record = error.Find();
  return record ? record->Hint : "";
}
inline std::string MessageOf(const Error& error) {
  const Structured* record = error.Find();
  return record ? record->Message : "";
}

// The first structured record of the chain; a failed test and an empty
// record when it has none.
inline const Structured& StructuredOf(const Error& error) {
  const Structured* record = error.Find();
  EXPECT_NE(record, nullptr) << error.Text();
  static const Structured none;
  return record != nullptr ? *record : none;
}

MATCHER(IsOk, negation ? "holds an error" : "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "holds the error " << test_internal::Describe(arg.error());
  return false;
}

MATCHER_P(HasReason, reason,
          std::string(negation ? "does not hold" : "holds") + " an error with reason " +
              ::testing::PrintToString(std::string(reason))) {
  const Error* error = test_internal::ErrorOf(arg);
  if (error == nullptr) {
    *result_listener << "holds no error";
    return false;
  }
  const Structured* record = error->Find();
  *result_listener << "holds the error " << test_internal::Describe(*error);
  return record != nullptr && record->Reason == reason;
}

}  // namespace sellbox::errors
