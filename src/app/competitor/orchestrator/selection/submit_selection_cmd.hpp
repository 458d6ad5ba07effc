// `workflow competitor-analysis submit-selection`: the agent hands the run
// the suppliers it chose with an outside tool, written into the input file
// the run prepared. The submission is frozen into the run's supplier
// selection, or, once, sent back to have missing reasons filled in.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {
struct AgentSupplierSelectionInput;
}

namespace sellbox::app::competitor {

// The 64 lower-case hex digits that bind a submission apart from the
// reasons at `indexes` (each 0 <= i < suppliers, none twice): the SHA-256
// of the input's compact JSON with those reasons emptied.
[[nodiscard]] std::expected<std::string, errors::Error> workflowSelectionRepairSHA256(
    const competitoranalysis::AgentSupplierSelectionInput& input, const std::vector<std::int64_t>& indexes);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorWorkflowSubmitSelectionCommand();

}  // namespace sellbox::app::competitor
