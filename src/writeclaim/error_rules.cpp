// The rules every remote write follows on a failed call's error: whether it
// proves nothing was written, says the outcome is unknown already, or is
// another run's claim in progress.
#include "writeclaim/claim_errors.hpp"

#include "errors/reasons.hpp"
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
  // A connection the gateway never accepted carried nothing, nor did a
  // write stopped by an interrupt before it was sent, nor one the gateway
  // turned away with a status below 500 (a rate limit, a bad request).
  const errors::ImpliedOutcome implied = errors::ImpliedOutcomeOf(s->Reason);
  if (implied == errors::ImpliedOutcome::Unknown) return false;
  if (s->Reason == errors::reasons::kGatewayUnreachable || s->Subreason == errors::reasons::kWriteNotSent) return true;
  if (s->Reason == errors::reasons::kGatewayHttpError && s->HttpStatus >= 400 && s->HttpStatus < 500) return true;
  // A tool endpoint's own 5xx (the remote registry's runner): no answer
  // of the tool's, whatever its reason implies.
  if (s->Reason == "mcp_upstream_internal_error" && s->Subreason == "upstream_unavailable") return false;
  return implied == errors::ImpliedOutcome::Refused;
}

}  // namespace sellbox::writeclaim
