// Ready dataset input of the chat-analysis filter, selection and sealing
// commands: loading one verified Ready dataset of the download store from
// the manifest file and token that read-ready hands out, the strict checks
// of its two data documents, the guards commands apply to a loaded dataset,
// and the provenance that ties derived conversation files to the snapshot
// they came from.
//
// All functions run on the calling command's flow; loading opens the store
// only for its own duration and writes nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobruntime/ready.hpp"
#include "chatdownload/shared/request.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatReadyConversationsSchema = "chat_analysis_conversations_ready_v1";
inline constexpr std::string_view kChatReadyMessagesSchema = "chat_analysis_messages_ready_v1";

// One verified Ready dataset, read-only once loaded. The documents keep
// numbers exact (jsonstrict Exact mode).
struct ReadyDataset {
  std::string AnalysisRequestID;
  std::string ReadyManifestRef;  // ready/<id>/dataset_manifest.json
  std::string ReadyToken;        // the caller's token, equal to the manifest checksum
  chatdownload::Request Request;
  std::string TerminalStatus;  // ready, partial_ready, or unknown (legacy)
  bool Partial = false;
  std::vector<std::string> Warnings;
  std::string ReadyManifestFile;  // absolute, symbolic links resolved
  std::string ReadyDir;
  std::map<std::string, std::string> ArtifactFiles;  // artifact name -> absolute path
  std::string ProvenanceStatus;                      // verified or legacy_missing
  bool ProvenanceKnown = false;
  std::vector<std::string> ProvenanceFailures;
  jobruntime::ReadySnapshot Snapshot;
  jsonstrict::Value Conversations;  // the whole conversations document
  jsonstrict::Value Messages;       // the whole messages document
  std::int64_t ConversationCount = 0;
  std::int64_t MessageConversationCount = 0;
  std::int64_t MessageCount = 0;
  bool IncludesMessages = false;
  std::map<std::string, std::string> Artifacts;  // artifact name -> manifest checksum
};

// --- loading ---------------------------------------------------------------

using ChatReadyDatasetLoader = std::function<std::expected<ReadyDataset, errors::Error>(
    std::string_view manifestFile, std::string_view token, bool allowDuplicateConversationIDs)>;

// Both values blank: no dataset and no error. Exactly one blank: reason
// missing_required_parameter naming the missing flag. Else the loaded
// dataset (from the untrimmed values) or the first failure.
[[nodiscard]] std::expected<std::optional<ReadyDataset>, errors::Error>
loadReadyDatasetInputWithOptions(std::string_view manifestFile, std::string_view token,
                                             bool allowDuplicateConversationIDs);
// The same with another loader for the complete pair (a test seam).
[[nodiscard]] std::expected<std::optional<ReadyDataset>, errors::Error>
loadReadyDatasetInputWithLoader(std::string_view manifestFile, std::string_view token,
                                            bool allowDuplicateConversationIDs, const ChatReadyDatasetLoader& loader);

// Loads and verifies the dataset whose manifest is `manifestFile` (the exact
// canonical absolute path) against `token`. Only the compact renderer
// allows account-local duplicate conversation IDs.
[[nodiscard]] std::expected<ReadyDataset, errors::Error> loadReadyDatasetFromManifestWithOptions(
    std::string_view manifestFile, std::string_view token, bool allowDuplicateConversationIDs);

// The absolute, cleaned path of an existing regular file (a symbolic link to
// one passes); errors name `flagName`.
[[nodiscard]] std::expected<std::string, errors::Error> resolveReadyInputFile(std::string_view path,
                                                                                        std::string_view flagName);

// Artifact name -> store root joined with the artifact ref.
[[nodiscard]] std::map<std::string, std::string> readyArtifactFiles(
    std::string_view storeRoot, const std::map<std::string, std::string>& artifactRefs);

// The request of a dataset without provenance, rebuilt from the meta blocks
// of its two documents and validated against the current time.
[[nodiscard]] std::expected<chatdownload::Request, errors::Error> inferLegacyReadyRequest(
    std::string_view analysisRequestID, std::string_view conversationsBytes, std::string_view messagesBytes);

// --- guards ----------------------------------------------------------------

// The trimmed --output-dir through SafeOutputPathForFlag; blank fails with
// reason missing_required_parameter.
[[nodiscard]] std::expected<std::string, errors::Error> readyOutputDir(std::string_view outputDir);
// Refuses a dataset without conversations (invalid_input / ready_dataset_no_conversations).
[[nodiscard]] std::expected<void, errors::Error> requireReadyConversations(
    const ReadyDataset& dataset);
// Refuses a dataset created without messages (invalid_input / ready_dataset_messages_not_included).
[[nodiscard]] std::expected<void, errors::Error> requireReadyMessageCollection(
    const ReadyDataset& dataset);
// The conversations, in their given order, whose message group holds at
// least one message object.
[[nodiscard]] std::vector<jsonstrict::Value> readyConversationsWithMessages(
    const std::vector<jsonstrict::Value>& conversations, const jsonstrict::Value& messagesDocument);

// Validation error, reason invalid_parameter_value, not retryable; the hint
// when not empty and the cause when set.
[[nodiscard]] errors::Error readyContextError(std::string message, std::string subreason,
                                                          std::string hint, errors::Error cause = {});

// Deep JSON equality in which numbers are equal only when their literal
// texts are (so 3 and 3.0 differ); object key order does not matter.
[[nodiscard]] bool readyValuesEqual(const jsonstrict::Value& a, const jsonstrict::Value& b);

// --- document validation -----------------------------------------------------

// One JSON object with exact numbers, the schema, the manifest's request id,
// status "ready", meta matching `request`, list fields and the failure total.
// `label` ("conversations" or "messages") begins every message.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> decodeReadyDocument(
    std::string_view bytes, std::string_view expectedSchema, std::string_view analysisRequestID,
    std::string_view label, const chatdownload::Request& request);

[[nodiscard]] std::expected<void, errors::Error> validateReadyDocumentRequestMeta(
    const jsonstrict::Value& meta, std::string_view label, const chatdownload::Request& request);

struct ReadyConversationTally {
  std::int64_t count = 0;
  std::map<std::string, std::int64_t> occurrences;  // conversationId -> records with it
};
[[nodiscard]] std::expected<ReadyConversationTally, errors::Error> validateReadyConversations(
    const jsonstrict::Value& conversationsDocument);
[[nodiscard]] std::expected<void, errors::Error> validateReadyConversationRecord(
    const jsonstrict::Value& record, std::size_t index);

struct ReadyMessageTally {
  std::int64_t groups = 0;
  std::int64_t messages = 0;
};
[[nodiscard]] std::expected<ReadyMessageTally, errors::Error> validateReadyMessages(
    const jsonstrict::Value& messagesDocument, const std::map<std::string, std::int64_t>& occurrences);

// A JSON integer (exact text of a base-10 int64) not below 0; a missing
// value (nullptr) fails. Errors say "<label> must be a non-negative integer".
[[nodiscard]] std::expected<std::int64_t, errors::Error> readyNonNegativeCount(
    const jsonstrict::Value* value, std::string_view label);

// --- the dataset in payloads and derived files ----------------------------

// Sets readyManifestFile, readyDir, readyToken, artifactFiles,
// analysisRequestId, readyManifestRef and provenanceStatus, in this order.
void addReadyDatasetRefs(jsonstrict::Value& out, const ReadyDataset& dataset);
// Sets terminal_status ("unknown" while the provenance is not known),
// partial (null then), warnings and failures, in this order.
void addReadyProvenanceStatus(jsonstrict::Value& out, const ReadyDataset& dataset);

// --- provenance of derived conversation files ------------------------------

// Sets startDate, endDate, timezone, sourceAnalysisRequestId,
// sourceReadyManifestRef, sourceReadyToken, sourceReadySchemaVersion,
// sourceReadyConversationCount and sourceRequestScope on `meta`; other keys
// are left alone.
void applyReadyConversationProvenance(jsonstrict::Value& meta, const ReadyDataset& dataset);

// The decoded --conversation-file belongs to exactly this dataset and every
// conversation in it is an unchanged (normalised) Ready record.
[[nodiscard]] std::expected<void, errors::Error> validateReadyConversationProvenance(
    const jsonstrict::Value& conversationFile, const ReadyDataset& dataset);

// An integer, a whole non-negative double, or an exact int64 literal not
// below 0; else the plain error "<label> must be a non-negative integer".
[[nodiscard]] std::expected<std::int64_t, errors::Error> readyDerivedCount(const jsonstrict::Value* value,
                                                                                       std::string_view label);

[[nodiscard]] std::expected<void, errors::Error> validateReadyDerivedRequestScope(
    const jsonstrict::Value* value, std::string_view domain, const std::vector<std::string>& accountIDs);

// Validation error, reason invalid_parameter_value, not retryable, with the
// hint to use an unmodified filter of the same Ready pair.
[[nodiscard]] errors::Error readyConversationProvenanceError(std::string message, std::string subreason);

}  // namespace sellbox::app::chatanalysis
