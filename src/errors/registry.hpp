// The reason registry: every reason the program produces, with its layer,
// phase, exit code, legacy mark and what it implies of a remote write. Built
// once before main runs; read only.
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

struct ReasonSpec {
  std::string Reason;
  errors::Layer Layer;
  errors::Phase Phase;
  int ExitCode = 0;
  bool Legacy = false;
  errors::ImpliedOutcome Outcome = errors::ImpliedOutcome::None;
  bool RateLimit = false;  // the service turned the call away for its rate
};

// The entry of the trimmed reason; exact and case-sensitive. nullptr when the
// reason is not registered.
[[nodiscard]] const ReasonSpec* LookupReason(std::string_view reason);

// The registered exit code of the trimmed reason, else the category default.
[[nodiscard]] int reasonExitCode(Category category, std::string_view reason);

// What the trimmed reason implies of a write; None when it is not registered.
[[nodiscard]] ImpliedOutcome ImpliedOutcomeOf(std::string_view reason);

// One of the five MCP business-failure reasons for a remote subreason word.
[[nodiscard]] std::string MCPReasonForSubreason(std::string_view subreason);

// Every registered entry, in registration order (for invariant tests and
// schema discovery).
[[nodiscard]] const std::vector<ReasonSpec>& AllReasons();

}  // namespace sellbox::errors
