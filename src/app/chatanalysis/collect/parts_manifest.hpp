// Part files and the parts manifest of a split conversations file: create,
// read, interpret and update. None of these functions takes the manifest lock;
// callers that share a manifest with another run hold it (manifest_lock.hpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

// The file name of `path` without its last extension ("a.b.json" gives
// "a.b").
[[nodiscard]] std::string fileNameStem(std::string_view path);

// Stems of every file name derived from a split input path.
struct SplitStems {
  std::string conversation;  // part files and the manifest
  std::string message;       // expected message files
  std::string scope;         // part scopes; may be empty
};
[[nodiscard]] SplitStems splitArtifactStems(std::string_view inputPath);

// Writes part files of at most chunkSize conversations and the manifest into
// outputDir (default "data"); returns the manifest plus `manifest_file`.
// Validation errors: missing_required_parameter (blank input),
// invalid_parameter_value (chunk size < 1, input without dates, a scope or
// stem that is not one safe file-name segment).
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> splitConversations(
    std::string_view inputFile, std::string_view outputDir, std::int64_t chunkSize);

// The manifest path the split of inputFile writes into absOutputDir (reads
// and checks the input).
[[nodiscard]] std::expected<std::string, errors::Error> splitManifestPath(std::string_view inputFile,
                                                                                      std::string_view absOutputDir);
// Resolves and creates outputDir as the split does, then the manifest path.
[[nodiscard]] std::expected<std::string, errors::Error> predictSplitManifestPath(
    std::string_view inputFile, std::string_view outputDir);

// The pending record of a conversation that a run did not reach.
[[nodiscard]] nlohmann::ordered_json pendingConversation(const nlohmann::ordered_json& conversation,
                                                                     std::string_view reason,
                                                                     std::string_view message);

// Writes the pending conversations file, splits it (chunk size < 1 -> 1) and
// rewrites its manifest with the pending keys; returns that manifest.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> writePendingManifest(
    std::string_view sourceFile, std::string_view baseMessageFile, std::string_view outputDir,
    const std::vector<nlohmann::ordered_json>& pendingRecords, std::int64_t chunkSize);

// Part entries: `parts` objects, else derived from `partFiles` as pending.
[[nodiscard]] std::vector<nlohmann::ordered_json> manifestParts(const nlohmann::ordered_json& manifest);

struct ManifestCounts {
  std::int64_t totalParts = 0;
  std::int64_t pendingParts = 0;
  std::int64_t succeededParts = 0;
  std::int64_t failedParts = 0;
  std::int64_t completedParts = 0;
};
[[nodiscard]] ManifestCounts manifestCounts(const nlohmann::ordered_json& manifest);
// The same counts as a JSON object with those five keys.
[[nodiscard]] nlohmann::ordered_json manifestStatusOf(const nlohmann::ordered_json& manifest);

// First pending part number in list order; 0 when none (or not an integer).
[[nodiscard]] std::int64_t nextPendingManifestPart(const nlohmann::ordered_json& manifest);
[[nodiscard]] bool manifestReadyToMerge(const nlohmann::ordered_json& manifest);
[[nodiscard]] bool manifestPartPending(const nlohmann::ordered_json& part);

// "sellbox workflow chat-analysis fetch-messages --resume-manifest '<path>'
// --part N --format json"; nullopt for a blank path or part < 1.
[[nodiscard]] std::optional<std::string> nextPartCommand(std::string_view manifestPath,
                                                                     std::int64_t part);

// Merges updates into one part entry (null removes a key), stamps
// `updatedAt`, recomputes counts and `nextPart`, rewrites the manifest.
// Blank path or part < 1: no-op. Unknown part: invalid_parameter_value
// "manifest part not found", file unchanged.
[[nodiscard]] std::expected<void, errors::Error> updateManifestPart(std::string_view manifestPath,
                                                                              std::int64_t part,
                                                                              const nlohmann::ordered_json& updates);

// A scope or account id that becomes part of a file name must be one segment
// of at most 128 of [A-Za-z0-9._-], not "." or ".."; else a validation error
// naming `what`.
[[nodiscard]] std::expected<void, errors::Error> checkFileNameSegment(std::string_view what,
                                                                                std::string_view value);

}  // namespace sellbox::app::chatanalysis
