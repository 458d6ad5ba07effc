// The files of one full-report delivery (stem + ".md", ".html", ".xlsx" in
// one directory): the name check, the check that the workflow wrote the
// authored Markdown, the option check of an offline run, and the workbook
// published beside the report.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/competitor/shared/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// While the authored Markdown holds this, the author has not written it yet.
inline constexpr std::string_view kReportPendingMarker =
    "<!-- competitor-analysis-authored-content: pending -->";

// The text from the last "." of the final element ("/" and "\" end an
// element), empty when there is none; the stem is the path without it.
[[nodiscard]] std::string_view analysisPathExtension(std::string_view path);
[[nodiscard]] std::string_view analysisPathStem(std::string_view path);

[[nodiscard]] std::expected<void, errors::Error> validateCompetitorAnalysisDeliveryNames(const std::string& markdownPath,
                                                                                         const std::string& htmlPath);
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorAnalysisReportReady(const ctx::Context& context,
                                                                                       const std::string& markdownPath,
                                                                                       const std::string& dataPath,
                                                                                       const std::string& htmlPath);

// The offline checks of run-report: the timeout, the required count, and at
// most one warning naming the collection flags of the command that were set
// and are ignored.
[[nodiscard]] std::expected<std::optional<std::string>, errors::Error> validateCompetitorAnalysisOfflineReportOptions(
    cobracmd::Command& cmd, const AnalysisCollectOptions& options);

// Writes the workbook (the Markdown stem + ".xlsx") through a staging file in
// its directory; either a whole new workbook replaces the old one, or the old
// one stays and no staging file is left. Returns the workbook path.
[[nodiscard]] std::expected<std::string, errors::Error> analysisPublishReportWorkbook(
    const ctx::Context& context, const std::string& markdownPath, const competitoranalysis::AnalysisResult& result,
    const competitoranalysis::ShopProductEvidenceValidation& validation);

}  // namespace sellbox::app::competitor

namespace sellbox::app::competitor {

// The workbook writer the publish calls; tests put a fake in its place.
using AnalysisWorkbookWriter = std::function<std::expected<void, errors::Error>(
    const ctx::Context&, const std::string& path, const std::string& markdownPath,
    const competitoranalysis::AnalysisResult&, const competitoranalysis::ShopProductEvidenceValidation&)>;
[[nodiscard]] AnalysisWorkbookWriter& analysisReportWorkbookWriter();

}  // namespace sellbox::app::competitor
