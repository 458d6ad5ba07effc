/*
 * Builds the structured errors of the competitor commands, either from a message with an optional
 * hint or around a cause from a lower layer. The cause forms share one path: a state held by
 * another run is wrapped and returned at once, otherwise a step is chosen and causeOptions
 * attaches the reason, step, cause text and cause. Saving and output failures write their own step
 * around the path concerned. Rate limits take their options from the cause instead of a step.
 */
#include "app/competitor/shared/command_errors.hpp"

#include <fmt/format.h>

#include "app/competitor/shared/reasons.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::app::competitor {

// A call with two arguments lands here, because the overload that takes a cause has no default for
// it. An empty hint adds no option at all.
errors::Error analysisValidationError(std::string message, std::string_view reason, std::string hint) {
  errors::Options options{errors::WithReason(std::string(reason))};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), options);
}

errors::Error analysisInternalError(std::string message, std::string_view reason, std::string hint) {
  errors::Options options{errors::WithReason(std::string(reason))};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewInternal(std::move(message), options);
}

namespace {

// The cause's own step when it names one; otherwise a step for what kind of
// thing failed, pointing at details.cause for which file or value it was.
std::string causeStep(std::string_view reason, const errors::Error& cause) {
  // A hint equal to the cause's message or full text is passed over, as it would only repeat the
  // failure. With message "bad record", the hint "Remove /run/r.json." is kept.
  if (const errors::Structured* s = cause.Find(); s != nullptr && !s->Hint.empty() && s->Hint != s->Message &&
                                                  s->Hint != cause.Text()) {
    return s->Hint;
  }
  // This is the reason the caller is about to report, which may differ from the one the cause
  // carries.
  if (reason == reasons::kWriteOutputFailed) {
    return "error.details.cause says which file could not be written and why: mend that (a writable directory with "
           "free space), then run the command again.";
  }
  if (reason == reasons::kInvalidData) {
    return "Restore or regenerate the file error.details.cause names (rerun the step that wrote it), then run the "
           "command again.";
  }
  // A refused flag or value: its own words say what to change.
  return fmt::format("Mend what was refused ({}), then run the command again.", cause.Text());
}

// The cause goes in twice: as text in the details for whoever reads the reply, and as an error
// object for code that inspects the chain.
errors::Options causeOptions(std::string_view reason, const errors::Error& cause, std::string step) {
  return {errors::WithReason(std::string(reason)), errors::WithHint(std::move(step)),
          errors::WithDetails(nlohmann::ordered_json{{"cause", cause.Text()}}), errors::WithCause(cause)};
}

// A state another live run is updating is no fault of this run's: its own
// answer (retry once that run ends) is kept, whatever step met it.
bool heldByAnotherRun(const errors::Error& cause) {
  const errors::Structured* s = cause.Find();
  // A plain error has no structured part and so counts as not held.
  return s != nullptr && s->Reason == writeclaim::kReasonInProgress;
}

}  // namespace

errors::Error analysisValidationError(std::string message, std::string_view reason,
                                                const errors::Error& cause, std::string step) {
  // This check must come first: building a new validation error would replace the in-progress
  // reason with the caller's and advise a repair. A step the caller passed is dropped here too.
  if (heldByAnotherRun(cause)) return errors::Wrapf(message, cause);
  if (step.empty()) step = causeStep(reason, cause);
  return errors::NewValidation(std::move(message), causeOptions(reason, cause, std::move(step)));
}

errors::Error analysisInternalError(std::string message, std::string_view reason,
                                              const errors::Error& cause, std::string step) {
  if (heldByAnotherRun(cause)) return errors::Wrapf(message, cause);
  // An explicit step wins, and the cause is consulted only when there is none.
  if (step.empty()) step = causeStep(reason, cause);
  return errors::NewInternal(std::move(message), causeOptions(reason, cause, std::move(step)));
}

errors::Error runSaveError(std::string message, const errors::Error& cause, std::string_view runDir) {
  if (heldByAnotherRun(cause)) return errors::Wrapf(message, cause);
  // The directory appears twice, once as the place to check and once as the argument of the resume
  // command, so the step can be followed as printed.
  std::string step = fmt::format(
      "Check that the run directory {} is writable and has free space, then run `sellbox workflow "
      "competitor-analysis resume --run-dir {}`.",
      runDir, runDir);
  return errors::NewInternal(std::move(message), causeOptions(reasons::kWriteOutputFailed, cause, std::move(step)));
}

errors::Error outputWriteError(std::string message, const errors::Error& cause, std::string_view output) {
  std::string step = fmt::format(
      "Check that the directory of --output {} is writable and has free space, or pass --output another file, then "
      "run the command again.",
      output);
  // The step comes from the output path alone; a hint on the cause stays on the attached cause.
  return errors::NewInternal(std::move(message), causeOptions(reasons::kWriteOutputFailed, cause, std::move(step)));
}

errors::Error rateLimitedError(std::string_view what, const errors::Error& cause) {
  errors::Options options{errors::WithReason(errors::reasons::kMcpRateLimited), errors::WithCause(cause)};
  // Limits found in the cause supply the options. Otherwise a default limit is used, so the error
  // carries rate-limit options either way.
  if (auto limit = errors::FindRateLimit(cause)) {
    for (errors::Option& o : errors::RateLimitOptions(*limit)) options.push_back(std::move(o));
  } else {
    for (errors::Option& o : errors::RateLimitOptions({})) options.push_back(std::move(o));
  }
  return errors::NewAPI(fmt::format("{}: the service rate limited the request", what), options);
}

}  // namespace sellbox::app::competitor
