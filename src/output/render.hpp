// The render pipeline every printed command result goes through: --jq and
// --fields, the optional --output JSON file, compaction into a receipt, the
// chosen format, and byte statistics for the output metrics.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "output/compact.hpp"
#include "output/format.hpp"
#include "output/markdown.hpp"

namespace sellbox::telemetry {
struct OutputMetrics;
}  // namespace sellbox::telemetry

namespace sellbox::output {

struct RenderOptions {
  output::Format Format = output::Format::JSON;  // callers resolve Auto against the real writer first
  std::string JQ;                // applied when not empty
  std::vector<std::string> Fields;  // applied when not empty
  std::string OutputPath;        // a JSON file is written there when not blank
  std::optional<CompactOptions> Compact;  // none: no compaction at all
  std::string CommandPath;       // dotted command path, for the Markdown views
  std::string RPCName;           // remote tool name, for the Markdown views
  // The JSON text of the result, on standard output (JSON and raw) and in
  // the output file alike, filtered or not; a compact receipt that stands in
  // for it is the program's own and keeps the shared form.
  JSONForm Form = JSONForm::Shared;
  // A table of a list of records only (what the filters leave): anything
  // else is refused, for a result whose other shapes no table holds.
  bool TableOfRecordsOnly = false;
};

// Sizes are compact JSON with the standard HTML escaping.
struct RenderStats {
  std::int64_t RenderInputBytes = 0;
  std::int64_t FilteredBytes = 0;
  bool Compacted = false;
  std::int64_t OriginalBytes = 0;
  std::int64_t FinalPayloadBytes = 0;
  std::int64_t StdoutBytes = 0;
  std::int64_t OutputFileBytes = 0;
  MarkdownMetrics Markdown;
  std::string StdoutFormat;
  std::string PersistFormat;  // "json" when an output file was written
};

// Copies what a rendering measured into an output metrics event: the stdout
// and persisted formats, the byte counts at each step, the compaction (the
// original size as the artifact's) and the Markdown figures.
void ApplyRenderStats(telemetry::OutputMetrics& metrics, const RenderStats& stats);

// Filters, writes the output file, compacts (JSON and raw: a compact receipt;
// Markdown: a Markdown receipt) and prints to `w`. `stats` holds what was
// gathered, also when an error is returned. Errors: the filters', the output
// file's, an invalid --compact-output value, a failed Markdown write. Write
// failures of the other formats are not reported. A file that was written
// stays written when a later step fails.
[[nodiscard]] std::expected<void, errors::Error> RenderWithStats(std::ostream& w, const nlohmann::ordered_json& value,
                                                                 const RenderOptions& options, RenderStats& stats);
// The same, taking `value` over: a --jq filter builds its input from it
// instead of from a copy, so a large reply is held once.
[[nodiscard]] std::expected<void, errors::Error> RenderWithStats(std::ostream& w, nlohmann::ordered_json&& value,
                                                                 const RenderOptions& options, RenderStats& stats);

// Markdown text forms: an inline code span whose fence is longer than any
// backtick run inside, and a single-quoted shell word.
[[nodiscard]] std::string markdownCode(std::string_view text);
[[nodiscard]] std::string shellArg(std::string_view text);

}  // namespace sellbox::output
