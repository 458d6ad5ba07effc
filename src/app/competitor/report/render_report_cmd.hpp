// `workflow competitor-analysis render-report`: one authored Markdown file
// rendered into one validated HTML file, and the helpers that the internal
// full-report renderer shares with it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cobracmd/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {
struct RenderReportResult;
}

namespace sellbox::app::competitor {

struct AnalysisRenderOptions {
  std::string Input;
  std::string Output;
  std::string Title;
  std::chrono::nanoseconds Timeout = std::chrono::minutes(2);
};

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisRenderReportCommand();

// The renderer `render-report` calls; tests put a fake in its place.
using AnalysisRenderFunc = std::function<std::expected<competitoranalysis::RenderReportResult, errors::Error>(
    const ctx::Context&, const std::string& markdownPath, const std::string& htmlPath, const std::string& title)>;
[[nodiscard]] AnalysisRenderFunc& renderCompetitorAnalysisCustomReport();

[[nodiscard]] std::expected<void, errors::Error> validateCompetitorAnalysisRenderOptions(const std::string& input,
                                                                                         const std::string& output,
                                                                                         const std::string& title,
                                                                                         std::chrono::nanoseconds timeout);
// A renderer failure as the command's error: a passed deadline or a stop is
// an internal `timeout`, a local file or folder fault (its errno) is left
// for the frame to name, anything else invalid Markdown.
[[nodiscard]] errors::Error analysisRenderError(const errors::Error& err);

// A file decoded as one JSON value of any shape; nothing when the file is
// missing or does not decode.
[[nodiscard]] std::optional<nlohmann::ordered_json> loadCompetitorAnalysisJSON(const std::string& path);

}  // namespace sellbox::app::competitor
