// Fixtures of the business-data tests: the group run in-process (the
// arguments in, the error and the success envelope's data out) and the
// report plan as plan-report freezes it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/businessdata/group_cmd.hpp"
#include "app/frame/root_test_support.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "jsonstrict/lenient.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"

namespace sellbox::app::businessdata::bdtest {

struct GroupRun {
  errors::Error error;
  nlohmann::ordered_json data;  // the envelope's data on success
  std::string out;
};

// The default planner; `now` as given (empty: the clock).
inline GroupDeps DepsAt(std::function<std::chrono::system_clock::time_point()> now = {}) {
  GroupDeps deps;
  deps.planner = storeengine::defaultLocalStoreAnalyticsPlannerDeps();
  deps.now = std::move(now);
  return deps;
}

inline GroupRun RunGroup(const GroupDeps& deps, const std::vector<std::string>& args) {
  auto group = newBusinessDataWorkflowCommandWithDeps(deps);
  frametest::CapturedRun run = frametest::runCaptured(*group, args);
  GroupRun ran{std::move(run.error), {}, std::move(run.out)};
  if (!ran.error) {
    const auto doc = jsonstrict::DecodeOrDiscarded<nlohmann::ordered_json>(ran.out);
    if (doc.is_object() && doc.contains("data")) ran.data = doc["data"];
  }
  return ran;
}

// The group run with the clock stopped at `now`.
inline GroupRun RunGroupAt(std::chrono::system_clock::time_point now, const std::vector<std::string>& args) {
  return RunGroup(DepsAt([now] { return now; }), args);
}

// What a planning step prints for the round in `dir` (workspace-relative):
// the plan, its hash, the coverage files and the coverage check to run next.
inline nlohmann::json PlannedRound(const std::string& dir, const std::string& planHash) {
  return {
      {"schema", "local-store-analytics-data-plan/v1"},
      {"plan_hash", planHash},
      {"plan_path", dir + "/plan.json"},
      {"coverage_request_path", dir + "/coverage-request.json"},
      {"coverage_result_path", dir + "/coverage.json"},
      {"next",
       {{"kind", "builtin_tool"},
        {"name", "local_data_check_coverage"},
        {"arguments", {{"request_path", dir + "/coverage-request.json"}}}}},
  };
}

// The report plan as plan-report freezes it: the nine report sources (and
// ad_performance with `withAds`) over the last 7 complete days before
// 2026-05-10, comparison for the three comparison datasets.
inline storeengine::LocalStoreAnalyticsDataPlan ReportPlan(bool withAds = false) {
  namespace engine = storeengine;
  engine::LocalStoreAnalyticsDataRequirement requirement;
  requirement.Schema = std::string(engine::localStoreAnalyticsRequirementSchema);
  requirement.Timezone = std::string(engine::localStoreAnalyticsDefaultTimezone);
  requirement.DatePolicy = "latest_complete";
  std::vector<std::string> sources{"store_overview",     "store_period_summary", "account_performance",
                                   "traffic_channel",    "buyer_distribution",   "trade_orders",
                                   "communication_summary", "product_performance", "visitor_detail"};
  if (withAds) sources.emplace_back("ad_performance");
  for (const auto& source : sources) {
    engine::LocalStoreAnalyticsRequirementNeed need{source, {"last_complete_days", 7, "", ""}, std::nullopt};
    if (source == "store_overview" || source == "store_period_summary" || source == "traffic_channel") {
      need.Comparison = engine::LocalStoreAnalyticsRequirementPeriod{"previous_period", 0, "", ""};
    }
    requirement.Needs.push_back(need);
  }
  auto plan = engine::planLocalStoreAnalyticsRequirement(requirement, "2026-05-10");
  EXPECT_TRUE(plan.has_value()) << plan.error().Text();
  auto bound = engine::bindLocalStoreAnalyticsPlanNamespace(*plan, kNamespace);
  EXPECT_TRUE(bound.has_value()) << bound.error().Text();
  return *bound;
}

}  // namespace sellbox::app::businessdata::bdtest
