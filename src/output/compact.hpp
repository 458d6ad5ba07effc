// Compaction of oversized agent output into compact receipts.
//
// When the JSON of a result is larger than the stdout budget, the full result
// goes to the artifact store (or is already in the --output file) and a small
// receipt is printed instead: a reference, a bounded preview, field paths and
// ready jq selectors with the command that reads the full data back.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agentcontract/contract.hpp"
#include "artifact/provenance.hpp"
#include "artifact/store.hpp"
#include "errors/error.hpp"

namespace sellbox::output {

// What a receipt says of the filters: they read the whole answer before it
// is compacted, so the receipt's jq selectors work on the same command and on
// `artifact get` alike.
inline constexpr std::string_view kReceiptFiltersRead =
    "--jq and --fields read the whole answer, not this receipt: rerun the command with --jq and a selector from jq, "
    "or run artifact get with it; a filtered result still over the budget is kept as an artifact too";

struct CompactOptions {
  std::string Mode;                   // --compact-output: auto (also blank), off or force
  bool AgentMode = false;             // auto compacts only in agent mode
  std::int64_t ThresholdBytes = 0;    // stdout budget; 0 or less: 50,000
  std::int64_t PreviewBytes = 0;      // preview budget; 0 or less: 8,192
  std::optional<artifact::Store> Store;        // where a compacted answer is kept; required to keep one
  // The envelope meta (an object) or null; its "command", "path" and "tool"
  // name the artifact's producer.
  std::shared_ptr<const nlohmann::ordered_json> Meta;
  agentcontract::Version Contract = agentcontract::V1;  // V2 attaches the control meta
  std::optional<agentcontract::Execution> Execution;
  std::optional<agentcontract::CompatibilityReceipt> Compatibility;
  std::optional<artifact::ProvenanceManifest> Provenance;
};

// The mode rules with `size` as the measured size: whether to compact.
// Fails only for a mode other than auto, off and force (validation error,
// subreason invalid_compact_output).
[[nodiscard]] std::expected<bool, errors::Error> ShouldCompact(const CompactOptions& options, std::int64_t size);

// The entry points return whether the value was compacted and set `*printed`
// to what is to be printed: the receipt, or a copy of the value (`printed`
// may point at `value` itself). On an error `*printed` is left unchanged.
//
// The result is on its way to standard output: when oversized, it is stored
// as a new artifact (expired ones swept first) and the receipt comes back.
// When the store cannot take it, the full value comes back uncompacted so
// that a completed call's result is still printed.
[[nodiscard]] std::expected<bool, errors::Error> CompactIfNeeded(const nlohmann::ordered_json& value,
                                                                const CompactOptions& options,
                                                                nlohmann::ordered_json* printed);

// The full result is already in the --output file: the receipt points at it
// ("output path is missing" for a blank path); nothing is stored.
[[nodiscard]] std::expected<bool, errors::Error> CompactFileReferenceIfNeeded(
    const nlohmann::ordered_json& value, std::string_view outputPath, std::int64_t writtenBytes,
    std::string_view sha256, const CompactOptions& options, nlohmann::ordered_json* printed);

// A value selected from an existing artifact: the receipt points back at that
// artifact ("artifact id is missing" when it has none); nothing is stored.
[[nodiscard]] std::expected<bool, errors::Error> CompactReferenceIfNeeded(
    const nlohmann::ordered_json& value, const CompactOptions& options, const artifact::StoredArtifact& artifact,
    nlohmann::ordered_json* printed);

// The reference keys of a stored artifact (receipt_version, result_kind,
// completeness flags, artifact_id, bytes, sha256, expires_at when set, and
// the contract-1 provenance keys).
[[nodiscard]] nlohmann::ordered_json ArtifactReferenceFields(const artifact::StoredArtifact& artifact);

}  // namespace sellbox::output
