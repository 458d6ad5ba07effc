// The candidate stage of select-buyers: turns a request's criteria into conversation filter options, narrows by
// exact conversation ids, buyer ids and folded values, and lists the buyers that remain as candidates.
// Exact conversation ids the selection cannot honour are reported per id as skips; their compact detail file is
// a convenience, so failing to write it never fails the run.
#include "app/chatanalysis/selection/selection_candidates.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/conversation_predicates.hpp"
#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "storedata/chat_values.hpp"
#include "jsonstrict/values.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Member;
using jsonstrict::Value;

std::vector<std::string> scList(const Value& criteria, std::string_view key) {
  return storedata::chatAnalysisStringSlice(Member(criteria, key));
}
std::string scText(const Value& criteria, std::string_view key) { return storedata::chatAnalysisString(Member(criteria, key)); }
double scNumber(const Value& criteria, std::string_view key) {
  const auto v = storedata::chatFloat(Member(criteria, key));
  return v ? *v : 0;
}

ConversationFilterOptions scOptions(const Value& c) {
  ConversationFilterOptions o;
  o.Unread = storedata::chatAnalysisBoolDefault(Member(c, "unread"), false);
  o.BuyerUnread = storedata::chatAnalysisBoolDefault(Member(c, "buyerUnread"), false);
  o.Stage = scText(c, "stage");
  o.MinUnreadCount = static_cast<std::int64_t>(scNumber(c, "minUnreadCount"));
  o.SinceHours = scNumber(c, "sinceHours");
  o.SinceDays = scNumber(c, "sinceDays");
  o.SinceDate = scText(c, "sinceDate");
  o.NewInquiryWithinDays = static_cast<std::int64_t>(scNumber(c, "newInquiryWithinDays"));
  o.Country = scText(c, "country");
  o.ContactLevel = scText(c, "contactLevel");
  o.ContactName = scText(c, "contactName");
  o.ContactZelID = scText(c, "contactZelId");
  o.ContactLoginID = scText(c, "contactLoginId");
  o.SellerZelID = scText(c, "sellerZelId");
  o.Tags = scList(c, "tags");
  o.TagMatch = scText(c, "tagMatch");
  o.ReadyCanonical = true;
  return o;
}

std::vector<Value> scFilterBy(const std::vector<Value>& in, const std::vector<std::string>& values,
                              const auto& keep) {
  if (values.empty()) return in;
  std::vector<Value> out;
  for (const Value& c : in) {
    if (keep(c)) out.push_back(c);
  }
  return out;
}

std::string scFold(std::string_view s) { return unicodeLower(strutil::Trim(s)); }

std::expected<std::string, errors::Error> scWriteCompact(std::string_view root, std::string_view filterID,
                                                          std::string_view name, const std::vector<std::string>& lines) {
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir, ensureChatAnalysisDir(fmt::format("{}/{}", root, filterID)));
  const std::string path = dir + "/" + std::string{name};
  SELLBOX_TRY(writeWorkspaceFile(path, strutil::Join(lines, "\n") + "\n", 0600));
  return path;
}

std::string scCell(const Value* v) { return mdCell(v); }
std::string scCell(std::string_view s) {
  const Value v(std::string{s});
  return mdCell(&v);
}

}  // namespace

std::set<std::string> selectConversationChanged(const Value& c) {
  std::set<std::string> out;
  if (!c.is_object()) return out;
  auto present = [&](std::string_view key) {
    const Value* v = Member(c, key);
    return v != nullptr && !v->is_null();
  };
  auto number = [&](std::string_view key) { return present(key) && scNumber(c, key) != 0; };
  auto text = [&](std::string_view key) { return !strutil::Blank(scText(c, key)); };
  auto list = [&](std::string_view key) {
    const Value* v = Member(c, key);
    return v != nullptr && v->is_array() && !v->empty();
  };
  struct Row {
    const char* key;
    const char* name;
    char kind;  // b boolean, n number, s string, l list
  };
  static constexpr Row rows[] = {
      {"conversationIds", "conversation-ids", 'l'}, {"unread", "unread", 'b'},
      {"buyerUnread", "buyer-unread", 'b'},          {"stage", "stage", 's'},
      {"minUnreadCount", "min-unread-count", 'n'},   {"sinceHours", "since-hours", 'n'},
      {"sinceDays", "since-days", 'n'},              {"sinceDate", "since-date", 's'},
      {"newInquiryWithinDays", "new-inquiry-within-days", 'n'},
      {"country", "country", 's'},                   {"countries", "countries", 'l'},
      {"contactLevel", "contact-level", 's'},        {"contactLevels", "contact-levels", 'l'},
      {"contactName", "contact-name", 's'},          {"contactNames", "contact-names", 'l'},
      {"contactZelId", "contact-zel-id", 's'},       {"contactZelIds", "contact-zel-ids", 'l'},
      {"contactLoginId", "contact-login-id", 's'},   {"contactLoginIds", "contact-login-ids", 'l'},
      {"sellerZelId", "seller-zel-id", 's'},         {"tags", "tag", 'l'},
      {"tagMatch", "tag-match", 's'},
  };
  for (const Row& r : rows) {
    const bool active = r.kind == 'b' ? present(r.key) : r.kind == 'n' ? number(r.key) : r.kind == 's' ? text(r.key)
                                                                                                      : list(r.key);
    if (active) out.insert(r.name);
  }
  return out;
}

std::vector<Value> filterConversationsByConversationIDs(const std::vector<Value>& conversations,
                                                                    const std::vector<std::string>& ids) {
  const std::set<std::string> want(ids.begin(), ids.end());
  return scFilterBy(conversations, ids,
                    [&](const Value& c) { return want.contains(storedata::chatAnalysisIDString(Member(c, "conversationId"))); });
}

std::vector<Value> filterConversationsByContactZelIDs(const std::vector<Value>& conversations,
                                                                  const std::vector<std::string>& ids) {
  const std::set<std::string> want(ids.begin(), ids.end());
  return scFilterBy(conversations, ids,
                    [&](const Value& c) { return want.contains(storedata::chatAnalysisIDString(Member(c, "contactZelId"))); });
}

std::vector<Value> filterConversationsByFoldedValues(const std::vector<Value>& conversations,
                                                                 std::string_view key,
                                                                 const std::vector<std::string>& values,
                                                                 bool substring) {
  std::vector<std::string> folded;
  for (const std::string& v : values) folded.push_back(scFold(v));
  return scFilterBy(conversations, values, [&](const Value& c) {
    const std::string have = scFold(storedata::chatAnalysisString(Member(c, key)));
    for (const std::string& v : folded) {
      if (substring ? have.find(v) != std::string::npos : have == v) return true;
    }
    return false;
  });
}

std::expected<SelectFilterResult, errors::Error> selectFilterConversations(
    const std::vector<Value>& withMessages, std::string_view sessionsRoot, std::string_view filterID,
    std::string_view description, const ReadyDataset& dataset, const Value& criteria) {
  const std::set<std::string> active = selectConversationChanged(criteria);
  SELLBOX_ASSIGN_OR_RETURN(
      const ConversationFilterOptions options,
      normalizeConversationFilterOptions(
          [&](std::string_view name) { return active.contains(std::string{name}); }, scOptions(criteria)));
  if (active.empty()) {
    return std::unexpected(errors::NewValidation("conversation criteria must contain at least one active filter",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  SELLBOX_TRY(validateReadyConversationFilterCapabilities(
      storedata::chatAnalysisExtractConversations(dataset.Conversations), options));
  SELLBOX_ASSIGN_OR_RETURN(std::vector<Value> kept, applyConversationFilters(withMessages, options));

  kept = filterConversationsByFoldedValues(kept, "country", scList(criteria, "countries"));
  kept = filterConversationsByConversationIDs(kept, scList(criteria, "conversationIds"));
  kept = filterConversationsByContactZelIDs(kept, scList(criteria, "contactZelIds"));
  kept = filterConversationsByFoldedValues(kept, "contactName", scList(criteria, "contactNames"), true);
  kept = filterConversationsByFoldedValues(kept, "contactLoginId", scList(criteria, "contactLoginIds"));
  kept = filterConversationsByFoldedValues(kept, "contactLevel", scList(criteria, "contactLevels"));
  const std::vector<Value> normalized = storedata::chatAnalysisNormalizeConversationZelIDs(kept);

  std::string key = conversationFilterKey(options);
  static constexpr std::pair<const char*, const char*> plural[] = {
      {"countries", "countries"},           {"conversationIds", "conversation-ids"},
      {"contactZelIds", "contact-zel-ids"}, {"contactNames", "contact-names"},
      {"contactLoginIds", "contact-login-ids"}, {"contactLevels", "contact-levels"},
  };
  for (const auto& [field, marker] : plural) {
    if (scList(criteria, field).empty()) continue;
    key = key == "all" ? std::string{marker} : key + "__" + marker;
  }

  Value doc = Value::object();
  doc["count"] = static_cast<std::int64_t>(normalized.size());
  doc["conversations"] = Value::array();
  for (const Value& c : normalized) doc["conversations"].push_back(c);
  Value meta = Value::object();
  meta["startDate"] = dataset.Request.TimeRange.StartDate;
  meta["endDate"] = dataset.Request.TimeRange.EndDate;
  meta["scope"] = filterID;
  meta["sourceScope"] = dataset.AnalysisRequestID;
  meta["filter_id"] = filterID;
  meta["filterDescription"] = description;
  meta["filterKey"] = key;
  meta["totalConversations"] = static_cast<std::int64_t>(normalized.size());
  const auto source = dataset.ArtifactFiles.find("conversations_ready.json");
  meta["sourceConversationFile"] = source == dataset.ArtifactFiles.end() ? std::string{} : source->second;
  applyReadyConversationProvenance(meta, dataset);
  doc["meta"] = std::move(meta);
  doc["source_schema_version"] = kChatReadyConversationsSchema;
  doc["source_conversation_count"] = dataset.ConversationCount;
  addReadyDatasetRefs(doc, dataset);
  addReadyProvenanceStatus(doc, dataset);

  const std::string path = filterDirFor(fmt::format("{}", sessionsRoot), filterID) +
                           "/conversations_convfilter_" + safeFilterArtifactSuffix(key) + ".json";
  SELLBOX_TRY(writeJSONFile(path, doc));
  SELLBOX_TRY(writeCompactFile(path, "", ""));
  return SelectFilterResult{path, static_cast<std::int64_t>(normalized.size())};
}

std::optional<std::map<std::string, std::string>> resolveExactConversationStates(
    const std::vector<std::string>& ids, const std::vector<Value>& all, const std::vector<Value>& withMessages) {
  if (ids.empty()) return std::nullopt;
  std::set<std::string> known, eligible;
  for (const Value& c : all) known.insert(storedata::chatAnalysisIDString(Member(c, "conversationId")));
  for (const Value& c : withMessages) eligible.insert(storedata::chatAnalysisIDString(Member(c, "conversationId")));
  std::map<std::string, std::string> out;
  for (const std::string& id : ids) {
    out[id] = !known.contains(id) ? "not_found" : eligible.contains(id) ? "eligible" : "messages_missing";
  }
  return out;
}

std::int64_t applyExactConversationOutcome(Value* result, const std::vector<std::string>& ids,
                                                       const std::optional<std::map<std::string, std::string>>& states,
                                                       const std::vector<Value>& finals) {
  if (ids.empty() || result == nullptr) return 0;
  std::set<std::string> final;
  for (const Value& c : finals) final.insert(storedata::chatAnalysisIDString(Member(c, "conversationId")));
  std::vector<std::string> unique;
  for (const std::string& id : ids) {
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  }
  Value items = Value::array();
  for (const std::string& id : unique) {
    if (final.contains(id)) continue;
    std::string reason = "criteria_mismatch";
    if (states) {
      if (auto it = states->find(id); it != states->end() && it->second != "eligible") reason = it->second;
    }
    items.push_back(Value{{"conversationId", id}, {"reason", reason}});
  }
  const auto skipped = static_cast<std::int64_t>(items.size());
  (*result)["exactConversationRequestedCount"] = static_cast<std::int64_t>(unique.size());
  (*result)["exactConversationMatchedCount"] = static_cast<std::int64_t>(unique.size()) - skipped;
  (*result)["exactConversationSkippedCount"] = skipped;
  (*result)["exactConversationSkippedItems"] = std::move(items);
  return skipped;
}

void materializeExactConversationSkipped(Value& result, std::string_view sessionsRoot,
                                                     std::string_view filterID) {
  if (!result.is_object() || !result.contains("exactConversationRequestedCount")) return;
  std::vector<Value> items;
  if (const Value* v = Member(result, "exactConversationSkippedItems"); v && v->is_array()) {
    for (const Value& e : *v) {
      if (e.is_object()) items.push_back(e);
    }
  }
  result["_internalExactConversationSkippedItems"] = Value(items);
  result.erase("exactConversationSkippedItems");
  result["exactConversationSkippedCount"] = static_cast<std::int64_t>(items.size());
  result["exactConversationSkippedDetailAvailable"] = false;
  result.erase("exact_conversation_skipped_file");
  if (items.empty()) return;
  // The detail file is a convenience: failing to write it must not fail the run.
  if (auto path = writeExactConversationSkippedCompact(sessionsRoot, filterID, items)) {
    result["exactConversationSkippedDetailAvailable"] = true;
    result["exact_conversation_skipped_file"] = *path;
  }
}

Value selectCandidateJSON(const SelectCandidate& c) {
  Value v = Value::object();
  v["contactZelId"] = c.ContactZelID;
  v["contactName"] = c.ContactName;
  v["sellerZelId"] = c.SellerZelID;
  if (!c.Country.empty()) v["country"] = c.Country;
  if (!c.ContactLevel.empty()) v["contactLevel"] = c.ContactLevel;
  if (c.LastActive) v["lastActiveTime"] = *c.LastActive;
  v["conversationCount"] = c.ConversationN;
  return v;
}

std::vector<SelectCandidate> selectCandidates(const std::vector<Value>& finals) {
  std::map<std::string, SelectCandidate> byKey;
  for (const Value& c : finals) {
    const std::string key = conversationBuyerKey(c);
    auto [it, inserted] = byKey.try_emplace(key);
    if (inserted) {
      it->second.ContactZelID = storedata::chatAnalysisIDString(Member(c, "contactZelId"));
      it->second.ContactName = storedata::chatAnalysisString(Member(c, "contactName"));
      it->second.SellerZelID = storedata::chatAnalysisIDString(Member(c, "sellerZelId"));
      it->second.Country = storedata::chatAnalysisString(Member(c, "country"));
      it->second.ContactLevel = storedata::chatAnalysisString(Member(c, "contactLevel"));
      const Value last = jsonstrict::firstNonEmptyAny({Member(c, "conversationModifyTime"), Member(c, "lastActiveTime")});
      if (!last.is_null()) it->second.LastActive = last;
    }
    ++it->second.ConversationN;
  }
  std::vector<SelectCandidate> out;
  for (auto& [key, candidate] : byKey) out.push_back(std::move(candidate));  // std::map: byte order
  return out;
}

std::expected<std::string, errors::Error> writeExactConversationSkippedCompact(
    std::string_view sessionsRoot, std::string_view filterID, const std::vector<Value>& items) {
  std::vector<std::string> lines = {"# Exact Conversation Selection Skips", "",
                                    fmt::format("- skippedCount: {}", items.size()), "", "|#|conversationId|reason|",
                                    "|---|---|---|"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    lines.push_back(fmt::format("|{}|{}|{}|", i + 1, scCell(Member(items[i], "conversationId")),
                                scCell(Member(items[i], "reason"))));
  }
  return scWriteCompact(sessionsRoot, filterID, "exact-conversation-skipped.compact.md", lines);
}

std::expected<std::string, errors::Error> writeSelectCandidatesCompact(
    std::string_view sessionsRoot, std::string_view filterID, const std::vector<SelectCandidate>& candidates) {
  std::vector<std::string> lines = {"# Ambiguous Buyer Candidates", "",
                                    fmt::format("- candidateCount: {}", candidates.size()), "",
                                    "|#|contactName|contactZelId|country|contactLevel|lastActiveTime|conversationCount|",
                                    "|---|---|---|---|---|---|---|"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    lines.push_back(fmt::format("|{}|{}|{}|{}|{}|{}|{}|", i + 1, scCell(c.ContactName), scCell(c.ContactZelID),
                                scCell(c.Country), scCell(c.ContactLevel),
                                c.LastActive ? scCell(&*c.LastActive) : scCell(std::string_view{}), c.ConversationN));
  }
  return scWriteCompact(sessionsRoot, filterID, "candidates.compact.md", lines);
}

Value selectBehaviorMatches(const Value* matches) {
  Value out = Value::array();
  if (matches == nullptr || !matches->is_array()) return out;
  for (const Value& m : *matches) {
    if (!m.is_object()) continue;
    out.push_back(Value{{"conversationId", storedata::chatAnalysisString(Member(m, "conversationId"))},
                        {"matchedBehaviorIds", storedata::chatAnalysisStringSlice(Member(m, "matchedKeywords"))}});
  }
  return out;
}

}  // namespace sellbox::app::chatanalysis
