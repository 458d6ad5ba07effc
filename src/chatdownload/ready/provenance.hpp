// provenance_ready.json of a chat-analysis Ready dataset (the normalised
// request, the terminal status, the failed plan keys and the run's
// warnings) and the artifact-set contract of a published Ready snapshot.
//
// All functions are pure.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "jobruntime/ready.hpp"
#include "chatdownload/shared/request.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

inline constexpr std::string_view kReadyProvenanceSchemaV1 = "chat_analysis_provenance_ready_v1";
inline constexpr std::string_view kReadyProvenanceSchemaV2 = "chat_analysis_provenance_ready_v2";
inline constexpr std::string_view kConversationsReadyFileName = "conversations_ready.json";
inline constexpr std::string_view kMessagesReadyFileName = "messages_ready.json";
inline constexpr std::string_view kProvenanceReadyFileName = "provenance_ready.json";

// JSON keys in field order.
struct ReadyProvenance {
  std::string SchemaVersion;
  std::string AnalysisRequestID;
  std::string TerminalStatus;  // "ready" or "partial_ready"
  bool Partial = false;
  std::vector<std::string> Warnings;
  std::vector<std::string> Failures;  // sorted, unique logical-key texts
  chatdownload::Request Request;
};

struct BuiltReadyProvenance {
  std::string Bytes;
  ReadyProvenance Provenance;
};

// Builds, validates and serialises version 1.
[[nodiscard]] std::expected<BuiltReadyProvenance, errors::Error> buildReadyProvenance(
    const std::map<std::string, bool>& failedKeys, const std::vector<std::string>& warnings, const Request& request);

// Strict reading of version 1 or 2 (statistics of version 2 are checked,
// not returned).
[[nodiscard]] std::expected<ReadyProvenance, errors::Error> DecodeReadyProvenance(std::string_view data);

// The manifest holds the two data files, or those plus provenance_ready.json,
// each referenced as ready/<analysisRequestId>/<name>.
[[nodiscard]] std::expected<void, errors::Error> ValidateReadyContract(const jobruntime::ReadySnapshot& snapshot);

// Internal steps, exposed for the tests.
[[nodiscard]] std::expected<void, errors::Error> validateReadyProvenance(const ReadyProvenance& provenance);
[[nodiscard]] std::expected<void, errors::Error> validateReadyProvenanceFields(const ReadyProvenance& provenance);
[[nodiscard]] std::expected<void, errors::Error> validateReadyArtifactSet(
    const jobruntime::DatasetManifest& manifest);

}  // namespace sellbox::chatdownload
