// The compatibility decision of a repaired command line, carried through one
// call: an intent before the call, a receipt on the root afterwards when
// what ran is what the repair resolved.
#pragma once

#include "cli/shared/annotations.hpp"

#include <optional>
#include <string>

#include "agentcontract/contract.hpp"
#include "cobracmd/command.hpp"
#include "executor/invocation.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {


// ServiceName, DomainName or ServerKey: the first that is not blank, trimmed.
[[nodiscard]] std::string compatibilityServiceIdentity(const ir::Product& product);
// Command (or ID), Group and CLIName joined by ".", empty parts left out.
[[nodiscard]] std::string executedInvocationPath(const executor::Invocation& invocation);

[[nodiscard]] std::optional<executor::CompatibilityIntent> executionCompatibilityIntent(
    cobracmd::Command* command, const executor::Invocation& invocation);
void recordExecutionCompatibilityReceipt(cobracmd::Command* command, const executor::Invocation& executed,
                                         const executor::Invocation& sent);
[[nodiscard]] std::optional<agentcontract::CompatibilityReceipt> executionCompatibilityReceipt(
    cobracmd::Command* command);
void clearExecutionCompatibilityReceipt(cobracmd::Command* command);

}  // namespace sellbox::cli
