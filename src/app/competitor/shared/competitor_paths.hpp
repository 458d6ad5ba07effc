// File names, paths and file URLs that the competitor-analysis commands
// share, so that a plan, a summary, a delivery and a report name a run's
// files the same way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// The stem of a run's delivery files (stem + ".md", ".html", ".xlsx"): no
// path separators, reserved or control characters, at most 120 code points,
// never empty and never a reserved device name on its own.
[[nodiscard]] std::string analysisReportStem(std::string_view title, std::string_view mode,
                                                       std::string_view keyword, int requiredCount);

// A collect data file's result with its report facts joined in from their
// own file (none when `reportFactsPath` is blank).
[[nodiscard]] std::expected<competitoranalysis::AnalysisResult, errors::Error> readCompetitorAnalysisResultWithFacts(
    const ctx::Context& context, const std::string& dataPath, const std::string& reportFactsPath);

// Empty for a blank path; the absolute form otherwise (the path unchanged
// when it cannot be made absolute).
[[nodiscard]] std::string analysisAbs(std::string_view path);

// Both made absolute and cleaned lexically (links not resolved); on
// "windows" compared with case folding, elsewhere byte for byte.
[[nodiscard]] bool sameCompetitorAnalysisPathForOS(std::string_view a, std::string_view b, std::string_view os);

// The file URL of a path (empty for a blank one).
[[nodiscard]] std::string analysisFileURL(std::string_view path);
// The file URL of an absolute path: drive paths get a leading slash, share
// paths ("//host/share") keep their host, the path is percent-escaped.
[[nodiscard]] std::string analysisFileURLFromAbsolute(std::string_view absolute);

}  // namespace sellbox::app::competitor
