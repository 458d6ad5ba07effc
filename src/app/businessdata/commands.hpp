// The constructors of the business-data subcommands that the group attaches
// beside catalog, plan and prepare (group_cmd.hpp).
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::businessdata {

struct GroupDeps;

// The last steps of every business-data command: JSON output by default, its
// contract, and `run` as what it does.
[[nodiscard]] std::unique_ptr<cobracmd::Command> finishBusinessDataCommand(
    std::unique_ptr<cobracmd::Command> cmd, StaticContractFunc contract,
    std::function<std::expected<void, errors::Error>(cobracmd::Command&)> run);

// Question routing and the fixed documents.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataResolveQueryCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataCapabilitiesCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataTranslationContractCommand();

// The focused road: start-query, compile-query, collect-query.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataStartQueryCommand(const GroupDeps& deps);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataCompileQueryCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataCollectQueryCommand();

// The report road: plan-report, prepare-report, compile-report, format-brief.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataPlanReportCommand(const GroupDeps& deps);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataPrepareReportCommand(const GroupDeps& deps);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataCompileReportCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataFormatBriefCommand();

}  // namespace sellbox::app::businessdata
