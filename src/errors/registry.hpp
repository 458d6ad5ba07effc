// The reason registry: every reason the program produces, with its layer,
// phase, exit code and legacy mark. Built once before main runs; read only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::errors {

struct ReasonSpec {
  std::string Reason;
  errors::Layer Layer;
  errors::Phase Phase;
  int ExitCode = 0;
  bool Legacy = false;
};

// The entry of the trimmed reason; exact and case-sensitive. nullptr when the
// reason is not registered.
[[nodiscard]] const ReasonSpec* LookupReason(std::string_view reason);

// The registered exit code of the trimmed reason, else the category default.
[[nodiscard]] int reasonExitCode(Category category, std::string_view reason);

// One of the five MCP business-failure reasons for a remote subreason word.
[[nodiscard]] std::string MCPReasonForSubreason(std::string_view subreason);

// Every registered entry, in registration order (for invariant tests and
// schema discovery).
[[nodiscard]] const std::vector<ReasonSpec>& AllReasons();

}  // namespace sellbox::errors
