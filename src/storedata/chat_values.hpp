// Lenient readers shared by the chat-analysis commands: loose JSON values
// (tool responses, conversation and message files, manifests, job files)
// turned into text, integers, floats, booleans and string lists; the record
// lists inside tool responses and conversations files; the scope and date
// range of a conversations file; conversation normalising, message output
// names and file identity.
//
// A JSON null and a missing member read the same everywhere; the pointer
// overloads take jsonstrict::Member results directly (nullptr = absent).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storedata {

// --- value readers ---------------------------------------------------------

// Null: "". A double: whole numbers as plain digits, others as the shortest
// round-trip decimal in plain notation (never an exponent). Number literals
// and strings unchanged (not trimmed). Anything else: its default text form
// (true/false, decimal integers; lists and objects as compact JSON).
[[nodiscard]] std::string chatAnalysisString(const jsonstrict::Value& value);
[[nodiscard]] std::string chatAnalysisString(const jsonstrict::Value* value);

// chatAnalysisString, trimmed: the form used for identifiers.
[[nodiscard]] std::string chatAnalysisIDString(const jsonstrict::Value& value);
[[nodiscard]] std::string chatAnalysisIDString(const jsonstrict::Value* value);

// A string trimmed then parsed base 10 (optional sign); a number literal
// parsed the same way untrimmed (fractions and exponents fail); an integer
// itself; a double truncated toward zero and clamped to the int64 range
// (NaN gives 0). Anything else fails with "not an integer: <type>" (bool
// for a boolean, <nil> for null).
[[nodiscard]] std::expected<std::int64_t, errors::Error> chatAnalysisInt64(const jsonstrict::Value& value);
[[nodiscard]] std::expected<std::int64_t, errors::Error> chatAnalysisInt64(const jsonstrict::Value* value);

// A boolean itself; a string is true exactly when it equals "true" in any
// letter case (untrimmed); everything else gives `fallback`.
[[nodiscard]] bool chatAnalysisBoolDefault(const jsonstrict::Value& value, bool fallback);
[[nodiscard]] bool chatAnalysisBoolDefault(const jsonstrict::Value* value, bool fallback);

// A string trimmed then parsed as a double; a number literal parsed
// untrimmed; integers and doubles converted. nullopt when it does not
// convert (booleans, null, lists, objects, bad text).
[[nodiscard]] std::optional<double> chatFloat(const jsonstrict::Value& value);
[[nodiscard]] std::optional<double> chatFloat(const jsonstrict::Value* value);

// A list: each item through chatAnalysisString (null items become "",
// nothing dropped or trimmed). Anything else: empty.
[[nodiscard]] std::vector<std::string> chatAnalysisStringSlice(const jsonstrict::Value& value);
[[nodiscard]] std::vector<std::string> chatAnalysisStringSlice(const jsonstrict::Value* value);

// Each entry trimmed; blank entries dropped; order kept.
[[nodiscard]] std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& values);

// --- record-list finders ---------------------------------------------------

// The object items of `conversations` when that member is a list (the search
// stops there even when no object is left); else the same one level down,
// under `object`; else none.
[[nodiscard]] std::vector<jsonstrict::Value> chatAnalysisExtractConversations(const jsonstrict::Value& payload);

// The record list of a tool response: descend once into the first object of
// object/data/result, then the first of object, data, dataList, list, items,
// result, records holding at least one object; else the object items of a
// top-level list; else none.
[[nodiscard]] std::vector<jsonstrict::Value> chatAnalysisDataList(const jsonstrict::Value& response);

// --- conversations-file context --------------------------------------------

struct ChatAnalysisDateRange {
  std::string startDate;
  std::string endDate;
};

// meta.startDate and meta.endDate (untrimmed); both empty when either is.
[[nodiscard]] ChatAnalysisDateRange chatAnalysisMetaDateRange(const jsonstrict::Value& payload);

// The first non-blank of meta.filter_id, filterId, session_id, sessionId
// (trimmed), else meta.scope untrimmed; "" without meta.
[[nodiscard]] std::string chatAnalysisMetaScope(const jsonstrict::Value& payload);

struct ChatAnalysisConversationContext {
  std::string scope;  // "all" when nothing names one
  std::string startDate;
  std::string endDate;
};

// Scope from meta, else from a "conversations_<scope>" file stem; the dates
// from meta. Fails with reason invalid_parameter_value when a date is
// missing: "conversation file must include meta.startDate/meta.endDate".
[[nodiscard]] std::expected<ChatAnalysisConversationContext, errors::Error> chatAnalysisParseConversationContext(
    std::string_view path, const jsonstrict::Value& payload);

// --- conversation objects and output names ---------------------------------

// New objects without selfZelId and latestMessage; sellerZelId as trimmed
// text when it has any (a numeric id becomes text). Non-object inputs give
// empty objects.
[[nodiscard]] std::vector<jsonstrict::Value> chatAnalysisNormalizeConversationZelIDs(
    const std::vector<jsonstrict::Value>& conversations);

// "conversations_convfilter_<key>.json" -> "messages_convfilter_<key>.json";
// nullopt for any other name (an empty key included).
[[nodiscard]] std::optional<std::string> chatAnalysisConvFilterMessageNameFromConversation(std::string_view name);

// The message file that belongs to the conversation files: inside a
// "filters" directory the convfilter name of the first file, else
// messages.json; elsewhere "messages_<suffix>.json".
[[nodiscard]] std::string chatAnalysisMessageOutputFile(std::string_view dir, std::string_view suffix,
                                                        const std::vector<std::string>& conversationFiles);

// --- file identity ---------------------------------------------------------

// Same file by device and inode when both exist, else equal comparison keys.
[[nodiscard]] bool chatAnalysisSameFilePath(std::string_view a, std::string_view b);
// Drive and network paths in their slash form; others absolute, cleaned and
// lower-cased.
[[nodiscard]] std::string chatAnalysisComparableFilePath(std::string_view path);
[[nodiscard]] std::string chatAnalysisNormalizeWindowsPathString(std::string_view path);

// A slash path cleaned lexically: repeated and trailing slashes, "." and
// resolvable ".." removed; "." for an empty result.
[[nodiscard]] std::string chatAnalysisCleanSlashPath(std::string_view path);

}  // namespace sellbox::storedata
