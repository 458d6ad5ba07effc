/*
 * Tries the error matchers and the record accessor on results that hold a value, a structured
 * error, a wrapped one or a plain one, and pins both the verdict and the words a mismatch prints.
 * One helper makes the structured error; the other captures what a matcher writes to its listener,
 * so that the wording can be compared as text.
 */
#include "errors/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace sellbox::errors {
namespace {

using ::testing::Not;

std::expected<int, Error> failed(std::string reason) {
  return std::unexpected(NewValidation("bad value", {WithReason(std::move(reason))}));
}

// Returns the listener's text alone and drops the verdict. A matcher that writes nothing, as IsOk
// does on a value, gives "".
template <class M, class T>
std::string explain(const M& matcher, const T& value) {
  ::testing::StringMatchResultListener listener;
  ::testing::ExplainMatchResult(matcher, value, &listener);
  return listener.str();
}

TEST(ErrorMatchers, MatchOnTheReasonOfTheFirstRecord) {
  const std::expected<int, Error> ok = 7;
  const std::expected<void, Error> done;
  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(done, IsOk());
  EXPECT_THAT(failed("invalid_parameter_value"), Not(IsOk()));

  EXPECT_THAT(failed("invalid_parameter_value"), HasReason("invalid_parameter_value"));
  EXPECT_THAT(failed("invalid_parameter_value"), Not(HasReason("desktop_not_attached")));
  EXPECT_THAT(ok, Not(HasReason("invalid_parameter_value")));
  // A plain error wrapping a structured one: the record found down the chain counts.
  const Error wrapped = Wrap("resolving --time", failed("invalid_parameter_value").error());
  EXPECT_THAT(wrapped, HasReason("invalid_parameter_value"));
  // An empty reason does not stand for a missing one: an empty Error counts as no error, and a
  // plain error has no record to compare.
  EXPECT_THAT(Error{}, Not(HasReason("")));
  EXPECT_THAT(New("plain"), Not(HasReason("")));
}

TEST(ErrorMatchers, ExplainWhatWasThere) {
  EXPECT_EQ(explain(IsOk(), failed("invalid_parameter_value")),
            "holds the error \"bad value\" (reason \"invalid_parameter_value\")");
  EXPECT_EQ(explain(HasReason("x"), std::expected<int, Error>(1)), "holds no error");
  EXPECT_EQ(explain(HasReason("x"), New("plain")), "holds the error \"plain\" (no structured record)");
}

// The whole first record, found down the chain; none fails the test and
// gives an empty record.
TEST(ErrorMatchers, StructuredOfGivesTheFirstRecord) {
  const Error wrapped = Wrap("resolving --time", failed("invalid_parameter_value").error());
  EXPECT_EQ(StructuredOf(wrapped).Reason, "invalid_parameter_value");
  EXPECT_EQ(StructuredOf(wrapped).Message, "bad value");
  // The inner comparison passes on the empty record, so the one failure caught is StructuredOf's
  // own, which prints the error's text.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(StructuredOf(New("plain")).Reason, ""), "plain");
}

}  // namespace
}  // namespace sellbox::errors
