// The one rendering step of every envelope: format, filters, output file, and
// for agents a smaller standard output (minimised envelopes, inline
// normalisation, compaction of oversized results).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "output/render.hpp"

namespace sellbox::telemetry {
struct OutputMetrics;
}

namespace sellbox::app {

using cobracmd::Command;

struct EnvelopeOutputStats {
  output::RenderStats Render;
  std::int64_t EnvelopeBytes = 0;
  std::int64_t MinimizedBytes = 0;
  std::int64_t NormalizedBytes = 0;
  std::string Format;
  std::string OutputTarget = "stdout";
  std::string OutputPath;
  std::string CompactMode;
  bool AgentMode = false;
};

// Copies what the rendering measured (format, target, byte counts, compaction,
// Markdown) into a workflow metrics event.
void applyEnvelopeOutputStats(telemetry::OutputMetrics& metrics, const EnvelopeOutputStats& stats);

struct RenderOutcome {
  EnvelopeOutputStats stats;
  errors::Error error;  // empty on success
};

[[nodiscard]] RenderOutcome renderStructuredEnvelopeWithStats(Command* cmd, nlohmann::ordered_json envelope,
                                                              bool applyFilters);
[[nodiscard]] std::expected<void, errors::Error> renderStructuredEnvelopeToStdout(Command* cmd,
                                                                                  nlohmann::ordered_json envelope);

// Renders the full envelope into the output file and the projected one to
// standard output (agent minimisation is not applied on this path).
[[nodiscard]] std::expected<void, errors::Error> renderEnvelopeWithProjection(Command* cmd,
                                                                             const nlohmann::ordered_json& full,
                                                                             const nlohmann::ordered_json& projected);

[[nodiscard]] bool shouldMinimizeStructuredEnvelope(Command* cmd, const nlohmann::ordered_json& envelope,
                                                    output::Format format, const std::string& jq,
                                                    const std::vector<std::string>& fields);
[[nodiscard]] nlohmann::ordered_json minimizeStructuredEnvelope(const nlohmann::ordered_json& envelope);
[[nodiscard]] std::pair<nlohmann::ordered_json, bool> flattenSuccessfulStructuredData(
    const nlohmann::ordered_json& payload, const nlohmann::ordered_json& envelope);
[[nodiscard]] nlohmann::ordered_json minimalStructuredMeta(const nlohmann::ordered_json& meta);
[[nodiscard]] bool v2ErrorFieldsEnabled(const nlohmann::ordered_json& envelope);
[[nodiscard]] std::pair<nlohmann::ordered_json, bool> normalizeInlineAgentStdoutEnvelope(
    Command* cmd, const nlohmann::ordered_json& envelope, output::Format format, const std::string& jq,
    const std::vector<std::string>& fields);
[[nodiscard]] bool shouldProjectStructuredAgentStdout(Command* cmd, const nlohmann::ordered_json& payload,
                                                      bool applyFilters);
// The selectors a command prints, each written as it addresses the payload
// (".markdown", ".chunks[]") and turned into the selector of the printed
// answer (agentcontract/answer.hpp).
// Whether this command's success answer of an object payload (one without
// envelope keys of its own) is printed lifted.
[[nodiscard]] bool answerLifted(Command* cmd);
// A selector of this command's own answer.
[[nodiscard]] std::string answerSelector(Command* cmd, std::string_view selector);
// A selector of the answer of a command the agent is told to run with
// `--format json` in this environment (lifted in agent mode).
[[nodiscard]] std::string suggestedAnswerSelector(std::string_view selector);

[[nodiscard]] output::CompactOptions compactOptionsForCommand(Command* cmd, output::Format format);
[[nodiscard]] std::string compactOutputMode(Command* cmd);
[[nodiscard]] std::pair<std::string, std::string> agentviewContextFromCommand(Command* cmd);

}  // namespace sellbox::app
