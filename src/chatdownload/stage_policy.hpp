// Which plan items make up a stage, the stage policy and the worker
// concurrency a stage runs with: the facts every attempt of a stage, early
// calls included, reads before it calls anything.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jobruntime/analysis_plan.hpp"

namespace sellbox::chatdownload {

inline constexpr std::string_view kPolicyMessageShardInteractive = "messageShardInteractive";
inline constexpr std::string_view kMsgWorkItemConcurrencyEnv = "SELLBOX_CHAT_MSG_WORKITEM_CONCURRENCY";
inline constexpr int kMaxStageWorkItemConcurrency = 32;
inline constexpr int kDefaultMessageWorkItemConcurrency = 8;

struct StagePolicy {
  bool AllowPartialReady = false;
  int MaxWorkItemConcurrency = 0;
  double MaxFailureRatio = 0;
  friend bool operator==(const StagePolicy&, const StagePolicy&) = default;
};

// Only "messageShardInteractive" (trimmed); else
// "unsupported chat-analysis policy profile %q" with the untrimmed profile.
[[nodiscard]] std::expected<StagePolicy, errors::Error> ResolveStagePolicy(std::string_view profile,
                                                                          std::string_view stageID);

// message_shard: the environment variable when it is a positive decimal
// integer, else 8; other stages: policyMax. Not yet clamped.
[[nodiscard]] int resolveWorkItemConcurrency(std::string_view stageID, int policyMax);
// Same, reading the variable's value from `envValue` (absent = unset).
[[nodiscard]] int resolveWorkItemConcurrencyFrom(std::string_view stageID, int policyMax,
                                                 const std::optional<std::string>& envValue);
// Clamped to 1..32.
[[nodiscard]] int clampWorkItemConcurrency(int concurrency);

// The items of one stage in plan order; "unsupported chat-analysis stage %q".
[[nodiscard]] std::expected<std::vector<jobruntime::AnalysisPlanItem>, errors::Error> analysisPlanItemsForStage(
    std::string_view stageID, const std::vector<jobruntime::AnalysisPlanItem>& items);

}  // namespace sellbox::chatdownload
