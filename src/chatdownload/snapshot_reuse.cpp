// Conversation snapshot reuse: a stored conversation object answers a
// conversation item when it covers the requested window and today's part
// of it is fresh enough, its records cut to the window and sorted as a
// fetched snapshot's would be.
#include "chatdownload/snapshot_reuse.hpp"

#include <algorithm>

#include "chatdownload/source/normalise.hpp"
#include "objectcontract/objects.hpp"
#include "objectstore/durable_store.hpp"
#include "strutil/rfc3339.hpp"
#include "biztime/dates.hpp"

namespace sellbox::chatdownload {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;
namespace oc = sellbox::objectcontract;

namespace {

std::optional<SnapshotInstant> ParseInstant(std::string_view text) {
  auto parsed = strutil::ParseRFC3339(text);
  if (!parsed) return std::nullopt;
  return SnapshotInstant(std::chrono::seconds(parsed->UnixSeconds)) + std::chrono::nanoseconds(parsed->Nanos);
}

}  // namespace

bool conversationSnapshotCovers(SnapshotInstant storedStart, SnapshotInstant storedEnd, SnapshotInstant requestedStart,
                                SnapshotInstant requestedEnd, std::string_view observedThrough, SnapshotInstant now) {
  using namespace std::chrono;
  // Today's midnight in UTC+08:00, as a UTC instant.
  const auto localNow = now + biztime::kBusinessOffset;
  const SnapshotInstant midnight = floor<days>(localNow) - biztime::kBusinessOffset;
  const auto observed = ParseInstant(observedThrough);
  const bool fresh = observed && now - *observed < hours(1);

  if (storedStart > requestedStart) return false;
  if (storedEnd < requestedEnd) {
    const bool sameHour = floor<hours>(storedEnd) == floor<hours>(requestedEnd);
    return storedEnd > midnight && sameHour && fresh;
  }
  if (storedEnd > midnight && !fresh) return false;
  return true;
}

std::vector<jsonstrict::Value> filterConversationRecordsByWindow(const std::vector<jsonstrict::Value>& records,
                                                                SnapshotInstant start, SnapshotInstant end) {
  std::vector<jsonstrict::Value> kept;
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    auto latest = record.find("latestMessage");
    if (latest == record.end() || !latest->is_object()) continue;
    auto sentAt = latest->find("sentAt");
    if (sentAt == latest->end() || !sentAt->is_string()) continue;
    auto at = ParseInstant(sentAt->get_ref<const std::string&>());
    if (!at || *at < start || *at >= end) continue;
    kept.push_back(record);
  }
  return kept;
}

std::expected<std::vector<jsonstrict::Value>, errors::Error> sortReusedConversationRecords(
    std::vector<jsonstrict::Value> records) {
  for (const auto& record : records) {
    if (!record.is_object() || !record.contains("conversationId") || !record["conversationId"].is_string()) {
      return std::unexpected(errors::New("conversation record has no string conversationId"));
    }
  }
  std::stable_sort(records.begin(), records.end(), [](const jsonstrict::Value& a, const jsonstrict::Value& b) {
    return a["conversationId"].get_ref<const std::string&>() < b["conversationId"].get_ref<const std::string&>();
  });
  return records;
}

ConversationSnapshotReuser newConversationSnapshotReuser(std::string domain,
                                                         std::shared_ptr<dr::DurableObjectStore> store,
                                                         std::function<SnapshotInstant()> now) {
  if (!store) return {};
  if (!now) now = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
  return [domain = std::move(domain), store = std::move(store), now = std::move(now)](
             const oc::ObjectScope& scope, ChatInstant start, ChatInstant end,
             const dr::AnalysisPlanItem& item) -> std::pair<om::LatestObjectCandidate, bool> {
    if (scope.Domain != domain) return {{}, false};
    const SnapshotInstant at = now();
    for (const oc::LogicalKey& key : store->ListObjectKeys("conversation", scope.Domain, scope.AccountID)) {
      auto merged = store->ReadMergedObject(key);
      if (!merged) continue;
      auto object = oc::DecodePersistedConversationObject(merged->first, key);
      if (!object) continue;
      auto window = chatAnalysisWindowTimes(object->Window.Start, object->Window.EndExclusive);
      if (!window) continue;
      if (!conversationSnapshotCovers(window->first, window->second, start, end, merged->second, at)) continue;
      auto decoded = jsonstrict::Decode(object->Records);
      if (!decoded || !decoded->is_array()) continue;
      std::vector<jsonstrict::Value> records;
      bool allObjects = true;
      for (const auto& record : *decoded) {
        allObjects = allObjects && record.is_object();
        records.push_back(record);
      }
      if (!allObjects) continue;
      auto sorted = sortReusedConversationRecords(filterConversationRecordsByWindow(records, start, end));
      if (!sorted) continue;
      const std::string expected =
          item.ExpectedConversationIDsFromLogicalKey ? item.ExpectedConversationIDsFromLogicalKey->String() : "";
      auto candidate =
          buildChatAnalysisConversationCandidate(item.LogicalKey, item.Window, expected, std::move(*sorted));
      if (!candidate) continue;
      return {std::move(*candidate), true};
    }
    return {{}, false};
  };
}

}  // namespace sellbox::chatdownload
