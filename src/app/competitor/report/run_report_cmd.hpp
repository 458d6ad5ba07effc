// `run-report`: the internal renderer of a full_report workflow run. Not a
// listed command: `finish` builds a fresh instance, sets its flags, runs it
// in-process and reads the delivery payload it prints. It binds the report's
// file names to the collect snapshot, checks the evidence, normalises the
// authored Markdown in place, gates its quality, renders the HTML and
// publishes the workbook beside it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/competitor/report/render_report_cmd.hpp"
#include "cobracmd/fwd.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisRunReportCommand();

// The full-report renderer and the canonical-table injection run-report
// calls; tests put fakes in their place.
[[nodiscard]] AnalysisRenderFunc& renderCompetitorAnalysisWorkflowReport();
using AnalysisCanonicalTablesFunc = std::function<std::expected<std::vector<std::string>, errors::Error>(
    const ctx::Context&, const std::string& markdownPath, const competitoranalysis::ReportFacts&)>;
[[nodiscard]] AnalysisCanonicalTablesFunc& ensureCompetitorAnalysisCanonicalTables();

}  // namespace sellbox::app::competitor
