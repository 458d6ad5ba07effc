// Test support for the download run and stage tests: a remote side that has
// nothing, and plan items by their logical key.
#pragma once

#include <atomic>
#include <string>

#include "chatdownload/source/source_client.hpp"
#include "ctx/context.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jsonstrict/json.hpp"
#include "objectcontract/logicalkey.hpp"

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

}  // namespace sellbox::chatdownload::downloadtest
