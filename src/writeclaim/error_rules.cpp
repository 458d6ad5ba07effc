// The rules every remote write follows on a failed call's error: whether it
// proves nothing was written, says the outcome is unknown already, or is
// another run's claim in progress.
#include "writeclaim/claim_errors.hpp"

#include "errors/registry.hpp"

namespace sellbox::writeclaim {

bool IsInProgress(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s != nullptr && s->Reason == kReasonInProgress;
}

bool IsOutcomeUnknown(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s != nullptr && errors::ImpliedOutcomeOf(s->Reason) == errors::ImpliedOutcome::Unknown;
}

bool RefusedOutright(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr) return false;  // a plain error is an internal fault: it proves nothing
  // The reason's row says it, as the error's subreason and HTTP status
  // change it (an interrupt before sending, a status below 500).
  return errors::ImpliedOutcomeOf(*s) == errors::ImpliedOutcome::Refused;
}

}  // namespace sellbox::writeclaim
