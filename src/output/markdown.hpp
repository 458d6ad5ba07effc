// The agent Markdown view as the output writers see it: a renderer that the
// view package registers at start-up, and the metrics of one rendering.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "telemetry/markdown_metrics.hpp"

namespace sellbox::output {

// What one Markdown rendering did (reported in the output metrics);
// ArtifactWritten is set by the render pipeline only.
using MarkdownMetrics = telemetry::MarkdownOutputMetrics;

struct MarkdownRendering {
  std::string Text;
  MarkdownMetrics Metrics;
};

// payload, dotted command path, RPC name (both may be empty).
using MarkdownRenderer = std::function<std::expected<MarkdownRendering, errors::Error>(
    const nlohmann::ordered_json& payload, std::string_view commandPath, std::string_view rpcName)>;

// Installs the renderer; call once at start-up, before any rendering. An
// empty function removes it.
void SetMarkdownRenderer(MarkdownRenderer renderer);

// The registered renderer's result; fails with "markdown renderer is not
// available" when none is registered (the writers then print JSON).
[[nodiscard]] std::expected<MarkdownRendering, errors::Error> RenderMarkdown(const nlohmann::ordered_json& payload,
                                                                            std::string_view commandPath,
                                                                            std::string_view rpcName);

}  // namespace sellbox::output
