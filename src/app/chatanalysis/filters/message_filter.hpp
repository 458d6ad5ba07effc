// The message filter of the chat analysis (filter-messages): its options,
// the resolved input and output paths of one run, the strict reading of its
// two input documents, the re-run check of an existing result, and the run
// itself, which select-buyers also calls in-process.
//
// Every refusal is a validation error made by the constructors below;
// nothing is written before the inputs are fully checked and the filters
// directory's lock is held.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "app/chatanalysis/shared/message_text.hpp"
#include "app/chatanalysis/shared/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// One field per flag of filter-messages.
struct FilterMessagesOptions {
  std::string MessageFile;
  std::string ReadyManifestFile;
  std::string ReadyToken;
  std::string ConversationFile;
  std::string OutputDir = "sessions";
  std::string FilterName;  // keyword mode only
  std::string FilterDescription;
  std::vector<std::string> Keywords;  // keyword mode only
  std::string Sender = "any";
  std::string MatchMode = "any";
  std::vector<std::string> BehaviorIDs;
  std::vector<std::string> BehaviorCategories;
  std::string BehaviorMatchMode = "any";
};

// Where one run reads and writes; file-system paths are absolute.
struct MessageFilterPaths {
  std::string SourceMessageFile;  // the file, or the Ready messages artifact ref
  std::string SourceConversationFile;
  std::string ConversationOutputFile;
  std::string MessageOutputFile;
  std::string FilterDir;
  std::string FilterID;
  std::string SourceFilterID;  // "" for unfiltered input
  std::string SourceScope;
  bool UnfilteredSource = false;
  bool NewFilterID = false;
};

struct ValidatedMessageFilterOptions {
  std::vector<NormalizedKeyword> Keywords;
  std::string Sender;     // any, buyer, seller, both
  std::string MatchMode;  // any, all
  std::string FilterDescription;
  std::string FilterName;
  MessageFilterPaths Paths;
};

// The conditions of a result; a re-run must bring the same ones.
struct MessageFilterConfig {
  std::string FilterName;
  std::string FilterDescription;
  std::vector<std::string> Keywords;
  std::string MatchMode;
  std::string Sender;
  std::string SourceMessageFile;
  std::vector<std::string> BehaviorIDs;
  std::vector<std::string> BehaviorCategories;
  std::string CatalogVersion;
};

// --- errors ------------------------------------------------------------------

// Validation error, reason invalid_parameter_value, not retryable.
[[nodiscard]] errors::Error messageFilterValidation(std::string message, std::string subreason,
                                                                std::string hint);
// "<flag> is required", reason missing_required_parameter.
[[nodiscard]] errors::Error messageFilterMissingFlag(std::string_view flag);
// "<prefix>: message collection is still pending (<detail>)", reason invalid_input.
[[nodiscard]] errors::Error messageFilterPendingError(std::string_view prefix, std::string_view detail);

// --- options and paths -------------------------------------------------------

// Checks the options in a fixed order and resolves the paths; `dataset` is
// null for legacy file input.
[[nodiscard]] std::expected<ValidatedMessageFilterOptions, errors::Error>
validateMessageFilterOptions(const ReadyDataset* dataset,
                                         const FilterMessagesOptions& options);

// Trimmed, length-checked, normalised and de-duplicated keywords.
[[nodiscard]] std::expected<std::vector<NormalizedKeyword>, errors::Error>
normalizeMessageFilterKeywords(const std::vector<std::string>& values);

// Legacy source: data/messages_<stem>.json or a sessions/<id>/filters file.
[[nodiscard]] std::expected<MessageFilterPaths, errors::Error> resolveMessageFilterPaths(
    std::string_view messageFile, std::string_view filterName);

// Ready source, optionally narrowed by a conversation filter result under
// the sessions root `outputDir`.
[[nodiscard]] std::expected<MessageFilterPaths, errors::Error> resolveReadyMessageFilterPaths(
    std::string_view conversationFile, std::string_view outputDir, std::string_view filterName,
    const ReadyDataset& dataset);

// A fresh filter id with no entry of that name in `sessionsDir` (not
// reserved). Plain errors.
[[nodiscard]] std::expected<std::string, errors::Error> allocateMessageFilterID(
    std::string_view sessionsDir);

// The path (links followed) names an existing regular file.
[[nodiscard]] std::expected<void, errors::Error> requireRegularMessageFilterFile(std::string_view path,
                                                                                           std::string_view label);

// --- input documents -----------------------------------------------------------

// The root object of a JSON file, numbers exact; exactly one value.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readMessageFilterJSON(
    std::string_view path);

struct MessageFilterConversationIndex {
  std::shared_ptr<jsonstrict::Value> Meta;       // the document's meta object
  std::vector<jsonstrict::Value> Conversations;  // the objects, in order
  std::unordered_map<std::string, std::size_t> ByID;  // conversationId -> position
};

[[nodiscard]] std::expected<MessageFilterConversationIndex, errors::Error>
indexMessageFilterConversations(jsonstrict::Value document, const MessageFilterPaths& paths);

struct ValidatedMessageData {
  std::vector<MessageConversation> Conversations;
  std::int64_t Failures = 0;
};

// Checks the message document against the conversation index. The message
// lists are moved out of `document` into the returned conversations (the
// document keeps the rest of each object).
[[nodiscard]] std::expected<ValidatedMessageData, errors::Error> validateMessageFilterData(
    jsonstrict::Value& document, const MessageFilterConversationIndex& index,
    std::int64_t conversationCount, const MessageFilterPaths& paths);

[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readyMessageFilterConversationData(
    std::string_view conversationFile, const ReadyDataset& dataset,
    const MessageFilterPaths& paths);

[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readyMessageFilterMessageData(
    const MessageFilterConversationIndex& index, const ReadyDataset& dataset,
    const MessageFilterPaths& paths);
// The same, moving the kept groups out of the dataset's messages document
// instead of copying them (for a run that owns the dataset).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> takeReadyMessageFilterMessageData(
    const MessageFilterConversationIndex& index, ReadyDataset& dataset,
    const MessageFilterPaths& paths);

// A JSON text whose trimmed form is not empty, returned untrimmed; else the
// plain error "<label>.conversationId must be a non-empty string".
[[nodiscard]] std::expected<std::string, errors::Error> strictMessageFilterConversationID(
    const jsonstrict::Value* value, std::string_view label);

// An exact non-negative integer (number or integer text); 0 when absent.
[[nodiscard]] std::expected<std::int64_t, errors::Error> messageFilterNonNegativeCount(
    const jsonstrict::Value& meta, std::string_view key, std::string_view prefix);

// The trimmed text form of a value (nullptr = absent).
[[nodiscard]] std::string messageFilterDeclaredFilterID(const jsonstrict::Value* value);

// --- outputs -------------------------------------------------------------------

// No other message-filter result in the filters directory.
[[nodiscard]] std::expected<void, errors::Error> assertSingleMessageFilterOutput(
    const MessageFilterPaths& paths);
// An existing conversation output must record the same conditions.
[[nodiscard]] std::expected<void, errors::Error> validateExistingMessageFilterOutput(
    std::string_view path, const MessageFilterConfig& config);
[[nodiscard]] bool sameMessageFilterConfig(const MessageFilterConfig& a,
                                                      const MessageFilterConfig& b);
// The permission bits to write the conversation output with.
[[nodiscard]] std::expected<mode_t, errors::Error> validateMessageFilterOutputPath(
    const MessageFilterPaths& paths);
// Atomic write (temporary file in FilterDir, sync, rename) of the
// conversation output.
[[nodiscard]] std::expected<void, errors::Error> writeMessageFilterOutput(
    const jsonstrict::Value& document, const MessageFilterPaths& paths);

// --- the run -------------------------------------------------------------------

// Validates, reads, locks, matches and writes; returns the result payload.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> filterMessages(
    FilterMessagesOptions options);

}  // namespace sellbox::app::chatanalysis
