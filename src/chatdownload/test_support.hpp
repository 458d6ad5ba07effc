// Test support for the download run, stage and source tests: a remote side
// that has nothing, plan items by their logical key, one account's keys over
// one day, and the request a run or plan test sends.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chatdownload/shared/request.hpp"
#include "chatdownload/source/source_client.hpp"
#include "ctx/context.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jsonstrict/json.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectcontract/test_support.hpp"

namespace sellbox::chatdownload::downloadtest {

// No conversations in any window and no messages; counts its calls, so a
// test can tell that a run asked the remote side nothing.
class EmptySourceClient final : public SourceClient {
 public:
  SourceResult ListConversations(const ctx::Context*, const jsonstrict::Value&) const override {
    ++calls;
    return jsonstrict::Value{{"conversations", jsonstrict::Value::array()}, {"hasMore", false}};
  }
  SourceResult ListActiveConversationMessages(const ctx::Context*, const jsonstrict::Value&) const override {
    ++calls;
    return jsonstrict::Value{{"conversations", jsonstrict::Value::array()}};
  }
  mutable std::atomic<int> calls{0};
};

// The plan item of a logical key such as "message/qk/a1/20240501".
inline jobruntime::AnalysisPlanItem PlanItem(const std::string& key) {
  jobruntime::AnalysisPlanItem item;
  item.LogicalKey = objectcontract::ParseLogicalKey(key).value();
  return item;
}

// Account 1001's conversation and message keys over the day of 2026-03-01
// (China Standard Time), and a plan item of either over that day.
inline constexpr std::string_view kDayConvKey = "conversation/ulvo/1001/20260301_20260301";
inline constexpr std::string_view kDayMsgKey = "message/ulvo/1001/20260301";
inline constexpr std::string_view kDayStart = "2026-03-01T00:00:00+08:00";
inline constexpr std::string_view kDayEnd = "2026-03-02T00:00:00+08:00";

inline jobruntime::AnalysisPlanItem DayItem(std::string_view key) {
  return {objectcontract::testsupport::MustParseLogicalKey(key), {std::string(kDayStart), std::string(kDayEnd)},
          std::nullopt};
}

// A request of `accounts` on domain "ulvo" over the days `startDate` to
// `endDate` (China Standard Time), conversations always included.
inline Request RunRequest(std::string id, std::vector<std::string> accounts, std::string startDate,
                          std::string endDate, bool messages) {
  Request r;
  r.AnalysisRequestID = std::move(id);
  r.Scope.Domain = "ulvo";
  r.Scope.AccountIDs = std::move(accounts);
  r.TimeRange = {std::move(startDate), std::move(endDate), "Asia/Shanghai"};
  r.Include = {true, messages};
  r.PolicyProfile = "messageShardInteractive";
  return r;
}

}  // namespace sellbox::chatdownload::downloadtest
