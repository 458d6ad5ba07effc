#include "app/competitor/shared/command_errors.hpp"

#include <gtest/gtest.h>

#include "errors/test_support.hpp"

namespace sellbox::app::competitor {
namespace {

// A failure under a lower layer never hands the agent that layer's words as
// the step: they ride as details.cause, and the step is the cause's own, the
// one the caller named, or one for the reason.
TEST(CompetitorCauseErrors, TheStepIsNeverTheLowerErrorsWords) {
  const errors::Error plain = errors::New("open /run/x.json: permission denied");
  const errors::Error stepped =
      errors::NewValidation("bad record", {errors::WithReason("invalid_data"), errors::WithHint("Remove /run/r.json.")});
  struct Case {
    const char* name;
    errors::Error made;
    std::string holds;
  } cases[] = {
      {"write, no step of its own", analysisInternalError("persist", "write_output_failed", plain), "writable"},
      {"damaged file", analysisValidationError("load", "invalid_data", plain), "Restore or regenerate"},
      {"refused value", analysisValidationError("bind", "invalid_parameter_value", plain), "Mend what was refused"},
      {"the cause's own step", analysisInternalError("recover", "write_output_failed", stepped),
       "Remove /run/r.json."},
      {"the caller's step", analysisValidationError("select", "invalid_data", plain, "Pass --count 3."),
       "Pass --count 3."},
      {"a run that could not be saved", runSaveError("persist", plain, "/run"), "resume --run-dir /run"},
      {"an output that could not be written", outputWriteError("write", plain, "/o/a.json"),
       "--output /o/a.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Structured* s = c.made.Find();
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->Hint.find(c.holds), std::string::npos) << s->Hint;
    EXPECT_NE(s->Hint, s->Message);
    ASSERT_TRUE(s->Details);
    const std::string cause = (*s->Details)["cause"].get<std::string>();
    EXPECT_EQ(cause, c.holds == "Remove /run/r.json." ? stepped.Text() : plain.Text());
    EXPECT_NE(s->Hint, cause);
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
