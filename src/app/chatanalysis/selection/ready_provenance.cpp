// The identity of the Ready snapshot that a derived conversation file came
// from: stamped into its meta when it is written, checked (with every
// conversation against the unchanged Ready record) when it is read back.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>

#include "app/chatanalysis/selection/ready_context.hpp"
#include "app/storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

errors::Error rdpMissing(std::string message) {
  return chatAnalysisReadyConversationProvenanceError(std::move(message), "ready_conversation_filter_provenance_missing");
}
errors::Error rdpDataset(std::string message) {
  return chatAnalysisReadyConversationProvenanceError(std::move(message), "ready_conversation_filter_dataset_mismatch");
}
errors::Error rdpInvalid(std::string message) {
  return chatAnalysisReadyConversationProvenanceError(std::move(message), "ready_conversation_filter_provenance_invalid");
}
errors::Error rdpCount(std::string message) {
  return chatAnalysisReadyConversationProvenanceError(std::move(message), "ready_conversation_filter_count_mismatch");
}

}  // namespace

errors::Error chatAnalysisReadyConversationProvenanceError(std::string message, std::string subreason) {
  return errors::NewValidation(
      std::move(message),
      {errors::WithReason("invalid_parameter_value"), errors::WithSubreason(std::move(subreason)),
       errors::WithRetryable(false),
       errors::WithHint("Use an unmodified conversation filter produced from the same verified Ready manifest/token pair.")});
}

void chatAnalysisApplyReadyConversationProvenance(jsonstrict::Value& meta, const ChatAnalysisReadyDataset& dataset) {
  const chatdownload::Request& request = dataset.Request;
  meta["startDate"] = request.TimeRange.StartDate;
  meta["endDate"] = request.TimeRange.EndDate;
  meta["timezone"] = request.TimeRange.Timezone;
  meta["sourceAnalysisRequestId"] = dataset.AnalysisRequestID;
  meta["sourceReadyManifestRef"] = dataset.ReadyManifestRef;
  meta["sourceReadyToken"] = dataset.ReadyToken;
  meta["sourceReadySchemaVersion"] = std::string(kChatReadyConversationsSchema);
  meta["sourceReadyConversationCount"] = dataset.ConversationCount;
  jsonstrict::Value accountIDs = jsonstrict::Value::array();
  for (const std::string& id : request.Scope.AccountIDs) accountIDs.push_back(id);
  meta["sourceRequestScope"] = jsonstrict::Value{{"domain", request.Scope.Domain}, {"accountIds", std::move(accountIDs)}};
}

std::expected<std::int64_t, errors::Error> chatAnalysisReadyDerivedCount(const jsonstrict::Value* value,
                                                                        std::string_view label) {
  if (value != nullptr) {
    if (value->is_number_unsigned()) {
      if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
      }
    } else if (value->is_number_integer()) {
      if (value->get<std::int64_t>() >= 0) return value->get<std::int64_t>();
    } else if (value->is_number_float()) {
      const double d = value->get<double>();
      if (std::isfinite(d) && d >= 0 && d == std::floor(d) && d < 9223372036854775808.0) {
        return static_cast<std::int64_t>(d);
      }
    } else if (jsonstrict::IsNumberLiteral(*value)) {
      const std::string text = jsonstrict::NumberText(*value);
      std::int64_t parsed = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size() && parsed >= 0) return parsed;
    }
  }
  return std::unexpected(errors::New(std::string(label) + " must be a non-negative integer"));
}

std::expected<void, errors::Error> chatAnalysisValidateReadyDerivedRequestScope(
    const jsonstrict::Value* value, std::string_view domain, const std::vector<std::string>& accountIDs) {
  if (value == nullptr || !value->is_object()) {
    return std::unexpected(rdpDataset("--conversation-file meta.sourceRequestScope must be an object"));
  }
  const jsonstrict::Value* gotDomain = jsonstrict::Member(*value, "domain");
  const jsonstrict::Value* gotIDs = jsonstrict::Member(*value, "accountIds");
  bool matches = gotDomain != nullptr && gotDomain->is_string() && gotDomain->get_ref<const std::string&>() == domain &&
                 gotIDs != nullptr && gotIDs->is_array() && gotIDs->size() == accountIDs.size();
  for (std::size_t i = 0; matches && i < accountIDs.size(); ++i) {
    const jsonstrict::Value& item = (*gotIDs)[i];
    matches = item.is_string() && item.get_ref<const std::string&>() == accountIDs[i];
  }
  if (!matches) return std::unexpected(rdpDataset("--conversation-file meta.sourceRequestScope does not match the Ready request scope"));
  return {};
}

std::expected<void, errors::Error> chatAnalysisValidateReadyConversationProvenance(
    const jsonstrict::Value& conversationFile, const ChatAnalysisReadyDataset& dataset) {
  const jsonstrict::Value* meta = jsonstrict::Member(conversationFile, "meta");
  if (meta == nullptr || !meta->is_object()) {
    return std::unexpected(rdpMissing("--conversation-file meta must be an object in Ready mode"));
  }
  const jsonstrict::Value* sourceID = jsonstrict::Member(*meta, "sourceAnalysisRequestId");
  if (sourceID == nullptr || !sourceID->is_string() || sourceID->get_ref<const std::string&>().empty()) {
    return std::unexpected(rdpMissing("--conversation-file must include meta.sourceAnalysisRequestId in Ready mode"));
  }
  if (sourceID->get_ref<const std::string&>() != dataset.AnalysisRequestID) {
    return std::unexpected(rdpDataset("--conversation-file belongs to a different Ready analysisRequestId"));
  }
  const jsonstrict::Value* ref = jsonstrict::Member(*meta, "sourceReadyManifestRef");
  const jsonstrict::Value* token = jsonstrict::Member(*meta, "sourceReadyToken");
  if (!jsonstrict::NonBlankString(ref) || !jsonstrict::NonBlankString(token)) {
    return std::unexpected(rdpMissing("--conversation-file must include meta.sourceReadyManifestRef and meta.sourceReadyToken"));
  }
  if (ref->get_ref<const std::string&>() != dataset.ReadyManifestRef ||
      token->get_ref<const std::string&>() != dataset.ReadyToken) {
    return std::unexpected(rdpDataset("--conversation-file belongs to a different Ready manifest snapshot"));
  }
  const chatdownload::Request& request = dataset.Request;
  const std::pair<const char*, const std::string*> dates[] = {{"startDate", &request.TimeRange.StartDate},
                                                              {"endDate", &request.TimeRange.EndDate},
                                                              {"timezone", &request.TimeRange.Timezone}};
  for (const auto& [key, expected] : dates) {
    const jsonstrict::Value* got = jsonstrict::Member(*meta, key);
    if (got == nullptr || !got->is_string() || got->get_ref<const std::string&>() != *expected) {
      return std::unexpected(rdpDataset(fmt::format("--conversation-file meta.{} does not match the Ready request", key)));
    }
  }
  if (storedata::chatAnalysisString(jsonstrict::Member(*meta, "sourceReadySchemaVersion")) != kChatReadyConversationsSchema) {
    return std::unexpected(
        rdpDataset("--conversation-file meta.sourceReadySchemaVersion does not match the Ready conversations schema"));
  }
  auto sourceCount = chatAnalysisReadyDerivedCount(jsonstrict::Member(*meta, "sourceReadyConversationCount"),
                                                   "meta.sourceReadyConversationCount");
  if (!sourceCount || *sourceCount != dataset.ConversationCount) {
    return std::unexpected(rdpCount("--conversation-file meta.sourceReadyConversationCount does not match the Ready dataset"));
  }
  SELLBOX_TRY(chatAnalysisValidateReadyDerivedRequestScope(jsonstrict::Member(*meta, "sourceRequestScope"),
                                                           request.Scope.Domain, request.Scope.AccountIDs));
  const jsonstrict::Value* conversations = jsonstrict::Member(conversationFile, "conversations");
  if (conversations == nullptr || !conversations->is_array()) {
    return std::unexpected(rdpInvalid("--conversation-file conversations must be an array in Ready mode"));
  }
  for (std::size_t i = 0; i < conversations->size(); ++i) {
    if (!(*conversations)[i].is_object()) {
      return std::unexpected(rdpInvalid(fmt::format("--conversation-file conversations[{}] must be an object in Ready mode", i)));
    }
  }
  auto total = chatAnalysisReadyDerivedCount(jsonstrict::Member(*meta, "totalConversations"), "meta.totalConversations");
  if (!total || static_cast<std::size_t>(*total) != conversations->size()) {
    return std::unexpected(rdpCount("--conversation-file meta.totalConversations does not match conversations length"));
  }

  // Ids are unique here: only the compact renderer loads duplicates, and it
  // reads no derived files.
  std::unordered_map<std::string, jsonstrict::Value> readyRecords;
  for (jsonstrict::Value& record :
       storedata::chatAnalysisNormalizeConversationZelIDs(storedata::chatAnalysisExtractConversations(dataset.Conversations))) {
    readyRecords.try_emplace(storedata::chatAnalysisString(jsonstrict::Member(record, "conversationId")), std::move(record));
  }
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < conversations->size(); ++i) {
    const jsonstrict::Value& conversation = (*conversations)[i];
    const jsonstrict::Value* id = jsonstrict::Member(conversation, "conversationId");
    if (!jsonstrict::NonBlankString(id) || strutil::Untrimmed(id->get_ref<const std::string&>())) {
      return std::unexpected(rdpInvalid(
          fmt::format("--conversation-file conversations[{}].conversationId must be a canonical non-empty string", i)));
    }
    const std::string& text = id->get_ref<const std::string&>();
    if (!seen.insert(text).second) {
      return std::unexpected(rdpInvalid("--conversation-file contains duplicate conversationId " + strutil::Quote(text)));
    }
    const auto found = readyRecords.find(text);
    if (found == readyRecords.end()) {
      return std::unexpected(
          rdpDataset("--conversation-file conversationId " + strutil::Quote(text) + " is not present in the Ready dataset"));
    }
    if (!chatAnalysisReadyValuesEqual(conversation, found->second)) {
      return std::unexpected(chatAnalysisReadyConversationProvenanceError(
          "--conversation-file canonical conversation " + strutil::Quote(text) + " was modified after Ready filtering",
          "ready_conversation_filter_record_mismatch"));
    }
  }
  return {};
}

}  // namespace sellbox::app::chatanalysis
