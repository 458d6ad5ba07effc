// The reason registry: every reason the program produces, one row each, with
// its layer, phase, exit code, legacy mark, what it implies of a remote write
// and the retry it advises by default. Built once before main runs; read only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::errors {

// What an error of a reason says of a remote write it ended.
enum class ImpliedOutcome {
  None,     // nothing: the write may have reached the service (no answer, a torn one, an internal fault)
  Refused,  // it was turned away or never sent: nothing happened
  Unknown,  // its outcome was already found unknown
};

// The retry an error of a reason advises when nothing else about it decides.
enum class RetryDefault {
  Unset,            // the reason says nothing; the error's own flag and subreason decide
  WithBackoff,      // retry_with_backoff, unless the error is marked not retryable
  FixInputOrState,  // fix_input_or_state: the service turned the request down
  FixEnvironment,   // fix_environment: the machine's to mend before any retry
};

struct ReasonSpec {
  std::string Reason;
  errors::Layer Layer;
  errors::Phase Phase;
  int ExitCode = 0;
  bool Legacy = false;
  errors::ImpliedOutcome Outcome = errors::ImpliedOutcome::None;
  bool RateLimit = false;  // the service turned the call away for its rate
  errors::RetryDefault Retry = errors::RetryDefault::Unset;
  // An HTTP status from 400 to 499 on the error proves the write was turned
  // away, whatever Outcome says.
  bool RefusedOnClientStatus = false;
  // A subreason that says otherwise of a write than Outcome, and what it says.
  std::string OutcomeSubreason;
  errors::ImpliedOutcome SubreasonOutcome = errors::ImpliedOutcome::None;
};

// The entry of the trimmed reason; exact and case-sensitive. nullptr when the
// reason is not registered.
[[nodiscard]] const ReasonSpec* LookupReason(std::string_view reason);

// The registered exit code of the trimmed reason, else the category default.
[[nodiscard]] int reasonExitCode(Category category, std::string_view reason);

// What the trimmed reason implies of a write; None when it is not registered.
[[nodiscard]] ImpliedOutcome ImpliedOutcomeOf(std::string_view reason);
// What an error record implies of a write: its reason's, as its subreason and
// HTTP status change it by the reason's row.
[[nodiscard]] ImpliedOutcome ImpliedOutcomeOf(const Structured& record);

// One of the five MCP business-failure reasons for a remote subreason word.
[[nodiscard]] std::string MCPReasonForSubreason(std::string_view subreason);

// Every registered entry, in registration order (for invariant tests and
// schema discovery).
[[nodiscard]] const std::vector<ReasonSpec>& AllReasons();

}  // namespace sellbox::errors
