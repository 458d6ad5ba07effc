// How the answer of a dynamic command is printed: the bare payload, the full
// envelope, or for an agent reading JSON a minimised envelope; the agent
// contract markers; compaction options; the output-metrics event.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agentcontract/contract.hpp"
#include "artifact/provenance.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "executor/result.hpp"
#include "ir/model.hpp"
#include "output/render.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::cli {

struct DynamicRenderRecord {
  output::RenderStats Stats;
  std::int64_t PayloadBytes = 0;
  std::int64_t EnvelopeBytes = 0;
  std::int64_t MinimizedBytes = 0;
  std::string Format;
  std::string OutputTarget = "stdout";
  std::string OutputPath;
  std::string CompactMode;
  bool AgentMode = false;
  bool ContractMarkerEmitted = false;
  bool AsyncReceiptEmitted = false;
  bool CompactReceiptPreserved = false;
  bool ExecutionMetadataConflict = false;
};

struct PreparedDynamicOutput {
  std::shared_ptr<nlohmann::ordered_json> Value;
  output::Format Format = output::Format::JSON;
  std::string JQ;
  std::vector<std::string> Fields;
  std::string OutputPath;
  std::optional<output::CompactOptions> Compact;
  std::string CommandPath;
  std::string Tool;
  std::int64_t MinimizedBytes = 0;
};

// Builds the envelope around the payload; called only when one is printed.
using EnvelopeOp = std::function<std::expected<nlohmann::ordered_json, errors::Error>()>;

// What the provenance manifest of a tool with a declared artifact output is
// built from: the tool and the parameters it was called with.
struct ProvenanceInput {
  const ir::Tool* Tool = nullptr;
  const nlohmann::ordered_json* Params = nullptr;
};

// The manifest is built from `provenance` against the value actually printed
// (the envelope when one is rendered), and only when --jq, --fields and
// --output are blank.
[[nodiscard]] std::pair<DynamicRenderRecord, errors::Error> renderToolOutput(
    cobracmd::Command& cmd, const nlohmann::ordered_json& payload, const EnvelopeOp& envelope,
    const std::optional<agentcontract::Execution>& execution, const std::optional<ProvenanceInput>& provenance);

[[nodiscard]] PreparedDynamicOutput prepareDynamicOutput(cobracmd::Command& cmd, nlohmann::ordered_json value,
                                                         output::Format format, std::string_view jq,
                                                         std::string_view fields, std::string_view output_path,
                                                         const std::optional<agentcontract::Execution>& execution,
                                                         const std::optional<artifact::ProvenanceManifest>& provenance);

// The render pipeline's options for prepared output.
[[nodiscard]] output::RenderOptions renderOptionsFor(const PreparedDynamicOutput& prepared);

[[nodiscard]] bool shouldRenderDynamicEnvelope(output::Format format, std::string_view jq, std::string_view fields);
[[nodiscard]] bool shouldMinimizeDynamicEnvelope(cobracmd::Command& cmd, const nlohmann::ordered_json& value,
                                                 output::Format format, std::string_view output_path);
[[nodiscard]] nlohmann::ordered_json minimizeDynamicEnvelope(const nlohmann::ordered_json& value,
                                                             cobracmd::Command& cmd);
[[nodiscard]] nlohmann::ordered_json minimalDynamicMeta(cobracmd::Command& cmd, const nlohmann::ordered_json& meta);
[[nodiscard]] nlohmann::ordered_json compactDynamicContainerData(const nlohmann::ordered_json& envelope,
                                                                 const nlohmann::ordered_json& data);
[[nodiscard]] nlohmann::ordered_json compactDynamicContainerChildren(const nlohmann::ordered_json& children);
bool applyDynamicCompatibility(nlohmann::ordered_json* envelope, agentcontract::Version contract,
                               const std::optional<agentcontract::CompatibilityReceipt>& receipt);
bool applyDynamicExecution(nlohmann::ordered_json* envelope, agentcontract::Version contract,
                           const std::optional<agentcontract::Execution>& execution);

[[nodiscard]] output::CompactOptions compactOptionsForDynamicCommand(
    cobracmd::Command& cmd, agentcontract::Version contract, const std::optional<agentcontract::Execution>& execution,
    const std::optional<artifact::ProvenanceManifest>& provenance);
[[nodiscard]] nlohmann::ordered_json dynamicCompactMeta(cobracmd::Command& cmd);
// The flag's text on the command, else the root's persistent flag, else "".
[[nodiscard]] std::string dynamicStringFlag(cobracmd::Command& cmd, std::string_view name);
[[nodiscard]] bool dynamicDebugEnabled(cobracmd::Command& cmd);
[[nodiscard]] std::pair<std::string, std::string> agentviewContextFromCommand(cobracmd::Command& cmd);

// Output metrics of one tool command, posted to the gateway; a replacement
// reporter (tests) receives the record instead.
using OutputMetricsReporter = std::function<void(const telemetry::OutputMetrics& record)>;
void SetOutputMetricsReporter(OutputMetricsReporter reporter);
// Whether reportDynamicOutputMetrics would measure anything: it reads the
// raw reply, which a caller may drop before rendering otherwise.
[[nodiscard]] bool dynamicOutputMetricsWanted();
void reportDynamicOutputMetrics(cobracmd::Command& cmd, const nlohmann::ordered_json& payload,
                                const errors::Error& render_error, const ir::Product& product, const ir::Tool& tool,
                                const executor::Result& result, const DynamicRenderRecord& record);
[[nodiscard]] std::string dynamicOutputErrorCode(const errors::Error& err);

}  // namespace sellbox::cli
