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

namespace sellbox::output {

// What one Markdown rendering did (reported in the output metrics).
struct MarkdownMetrics {
  bool Enabled = false;
  std::string Profile;
  std::string ProfileSource;
  std::int64_t Bytes = 0;
  std::int64_t TableCount = 0;
  std::int64_t NestedTableCount = 0;
  std::int64_t RowCount = 0;
  std::int64_t RowsShown = 0;
  std::int64_t RowsTotal = 0;
  std::int64_t ColumnsShown = 0;
  std::int64_t ColumnsTotal = 0;
  std::int64_t OmittedFields = 0;
  bool Lossy = false;
  bool Truncated = false;
  bool ArtifactWritten = false;  // set by the render pipeline only
  std::int64_t FallbackCount = 0;
};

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
