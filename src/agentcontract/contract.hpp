// The versioned promise JSON output makes to an agent: the v2 marker, the v2
// error fields, the compatibility block and the execution block.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::agentcontract {

struct Version {
  std::uint8_t value = 2;

  [[nodiscard]] std::string String() const { return value == 2 ? "v2" : "v1"; }
  // The v2 error fields and the execution block, unless switched off.
  [[nodiscard]] bool ErrorsEnabled() const;
  [[nodiscard]] bool ExecutionEnabled() const;
  friend bool operator==(Version a, Version b) { return a.value == b.value; }
};

inline constexpr Version V1{1};
inline constexpr Version V2{2};

// Read anew on every call: SELLBOX_AGENT_OUTPUT_CONTRACT empty or "v2" (any
// case) is version 2, anything else version 1.
[[nodiscard]] Version FromEnv();

struct CompatibilityReceipt {
  bool Applied = false;
  std::string RequestedPath;
  std::string ExecutedPath;
  std::string CanonicalCommand;
  std::vector<std::string> Transformations;
  std::string CatalogSource;
};

struct ResumeCommand {
  std::string Command;
  std::vector<std::string> Args;
};

struct Execution {
  std::string State;
  bool Terminal = false;
  std::string TaskID;
  std::string BatchID;
  std::string PollTool;
  std::string NextAction;
  ResumeCommand Resume;
};

// Sets meta.agent_output_contract = "v2" for version 2 (meta replaced by an
// object when it is missing or not one); nothing for version 1 or null.
void ApplyMarker(nlohmann::ordered_json* payload, Version version);

// The validated compatibility block; plain errors name the failed check.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> CompatibilityPayload(
    const CompatibilityReceipt& receipt);
// Decodes a receipt from its JSON form (as stored in the root annotation).
[[nodiscard]] std::optional<CompatibilityReceipt> DecodeCompatibilityReceipt(std::string_view text);

[[nodiscard]] std::expected<Execution, errors::Error> NewSubmittedExecution(std::string_view taskID,
                                                                           std::string_view batchID,
                                                                           std::string_view pollTool);
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> ExecutionPayload(const Execution* execution);

}  // namespace sellbox::agentcontract
