// Names and places of filter runs: filter ids, the filters directory, the
// file names of filter results, and one folder per buyer.
//
// Everything here is pure except generateFilterID (reads the byte
// source), existingBuyerDirOwner and
// buyerFolderAssignments (read existing buyer folders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

struct ConversationFilterOptions;

inline constexpr std::string_view kFilterIDAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kFiltersDirName = "filters";

// --- filter ids and patterns -----------------------------------------------

// Fills the buffer completely or fails.
using ByteSource = std::function<std::expected<void, errors::Error>(unsigned char* buf, std::size_t n)>;

// Eight characters of the alphabet, drawn from 16-byte reads of `source`
// (the system's cryptographic random source when empty); bytes >= 252 are
// skipped. Fails only with the source's read error.
[[nodiscard]] std::expected<std::string, errors::Error> generateFilterID(
    const ByteSource& source = {});

// ^[A-Za-z0-9]{8}$
[[nodiscard]] bool filterIDValid(std::string_view text);
// ^[a-z0-9][a-z0-9_-]{0,63}$ (a message-filter name)
[[nodiscard]] bool filterNameValid(std::string_view text);
// (?i)^conversations_(?:msg_|msgfilter_)[a-z0-9_-]+\.json$
[[nodiscard]] bool isFilteredConversationsFile(std::string_view name);
// (?i)^messages_([a-z0-9][a-z0-9_-]*)\.json$ -> the stem; nullopt otherwise.
[[nodiscard]] std::optional<std::string> filteredMessagesFileStem(std::string_view name);
// (?i)_part[0-9]+$ : the stem names one part of a split file.
[[nodiscard]] bool hasPartSuffix(std::string_view stem);

// --- artifact names --------------------------------------------------------

// "unread__stage-new__country", or "all" without predicates. Records which
// predicates are set (and the stage's value), not their values.
[[nodiscard]] std::string conversationFilterKey(const ConversationFilterOptions& options);

// Trimmed; up to 64 bytes unchanged, longer ones become a head of at most 54
// bytes, "__" and the first 8 hex digits of the SHA-256 of the trimmed text.
[[nodiscard]] std::string safeFilterArtifactSuffix(std::string_view text);

// Ids and categories sorted together; "unknown" when both are empty; one
// element: its safe suffix; more: "<mode>__a__b" through the safe suffix.
[[nodiscard]] std::string messageIntentArtifactSuffix(const std::vector<std::string>& behaviorIDs,
                                                                  const std::vector<std::string>& categories,
                                                                  std::string_view matchMode);

// Name mappings over the last path element; nullopt when the prefix, the
// ".json" ending (both exact case) or a non-empty core is missing.
// chatAnalysisConvFilterMessageNameFromConversation is declared in values.hpp.
[[nodiscard]] std::optional<std::string> convFilterConversationNameFromMessage(std::string_view path);
[[nodiscard]] std::optional<std::string> msgFilterMessageNameFromConversation(std::string_view path);
[[nodiscard]] std::optional<std::string> msgFilterConversationNameFromMessage(std::string_view path);

// "conversations_convfilter_<safe key>.json" of the options.
[[nodiscard]] std::string convFilterConversationFileName(
    const ConversationFilterOptions& options);

// --- filters directory -----------------------------------------------------

// <root>/<id>/filters for a sessions root, a filter-run directory (<root>/<id>)
// or its filters directory (returned cleaned); comparisons are exact.
[[nodiscard]] std::string filterDirFor(std::string_view path, std::string_view filterID);

// --- buyer folders ---------------------------------------------------------

// First non-blank of the trimmed contactZelId text, the trimmed lower-cased
// contactName, the trimmed conversationId.
[[nodiscard]] std::string conversationBuyerKey(const jsonstrict::Value& conversation);

// Lower-cased letters, numbers and "_" only, at most 80 code points, never a
// Windows device name; `fallback` when nothing is left.
[[nodiscard]] std::string safeBuyerDirName(std::string_view text, std::string_view fallback);
// "<id>_<name>", e.g. "12345_john_smith" or "unknown_contact_unknown_buyer".
[[nodiscard]] std::string buyerDirName(std::string_view contactZelID, std::string_view contactName);
// "<name cut>_<suffix (last 24 code points)>", at most 80 code points.
[[nodiscard]] std::string buyerDirNameWithSuffix(std::string_view name, std::string_view suffix);
// The buyer key recorded in dir/conversations.json or dir/messages.json meta;
// empty when none (missing or unreadable files are skipped).
[[nodiscard]] std::string existingBuyerDirOwner(std::string_view dir);

// conversationId -> root/<folder>; one folder per buyer key, unique among the
// buyers of the call and the folders already under root (which need not
// exist). Conversations without conversationId get no entry.
[[nodiscard]] std::map<std::string, std::string> buyerFolderAssignments(
    const std::vector<jsonstrict::Value>& conversations, std::string_view root);

// The meta object of a per-buyer file: contactName, contactZelId,
// sellerZelId, totalConversations, and the shared keys of `sourceMeta`.
[[nodiscard]] jsonstrict::Value buyerFileMeta(const jsonstrict::Value& sourceMeta,
                                                          const jsonstrict::Value& conversation, std::int64_t count);

}  // namespace sellbox::app::chatanalysis
