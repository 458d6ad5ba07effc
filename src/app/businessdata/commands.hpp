// The constructors of the business-data subcommands that the group attaches
// beside catalog, plan and prepare (group_cmd.hpp).
#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::businessdata {

struct GroupDeps;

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
