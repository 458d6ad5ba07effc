/*
 * Holds one process-wide renderer in a function-local static; SetMarkdownRenderer replaces it and
 * RenderMarkdown reads it on each call, so registration has to come first.
 */
#include "output/markdown.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace sellbox::output {
namespace {

// Set once at start-up, read afterwards; no lock needed.
MarkdownRenderer& registered() {
  static MarkdownRenderer renderer;
  return renderer;
}

}  // namespace

void SetMarkdownRenderer(MarkdownRenderer renderer) { registered() = std::move(renderer); }

std::expected<MarkdownRendering, errors::Error> RenderMarkdown(const nlohmann::ordered_json& payload,
                                                              std::string_view commandPath,
                                                              std::string_view rpcName) {
  const MarkdownRenderer& renderer = registered();
  // Calling an empty std::function throws std::bad_function_call; this test turns a missing or
  // removed renderer into an ordinary error value.
  if (!renderer) return std::unexpected(errors::New("markdown renderer is not available"));
  return renderer(payload, commandPath, rpcName);
}

}  // namespace sellbox::output
