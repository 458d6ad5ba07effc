// The stage policy, the worker concurrency a stage runs with and the plan
// items of each stage: small pure readings of the plan and the environment.
#include "chatdownload/stage_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "chatdownload/stage_workflows.hpp"
#include "jobruntime/ready.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::chatdownload {

namespace dr = sellbox::jobruntime;

// The stage id is accepted but not read, so the same policy comes back for every stage: partial
// results allowed, up to 32 items at once and a failure ratio of 1.0.
std::expected<StagePolicy, errors::Error> ResolveStagePolicy(std::string_view profile, std::string_view) {
  if (strutil::TrimView(profile) == kPolicyMessageShardInteractive) {
    return StagePolicy{true, kMaxStageWorkItemConcurrency, 1.0};
  }
  return std::unexpected(
      errors::New(fmt::format("unsupported chat-analysis policy profile {}", dr::QuoteText(profile))));
}

int resolveWorkItemConcurrencyFrom(std::string_view stageID, int policyMax,
                                   const std::optional<std::string>& envValue) {
  // Only the message stage is tunable; any other stage id returns here before the variable's value
  // is looked at.
  if (stageID != kStageMessageShard) return policyMax;
  if (envValue) {
    std::string_view text = strutil::TrimView(*envValue);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "4x". A number too large for long long sets ec and also falls through to the default.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && value > 0) {
      // The bound is applied while the value is still a long long, so the cast to int cannot
      // overflow. The 1..32 range is left to clampWorkItemConcurrency.
      return static_cast<int>(std::min<long long>(value, 1 << 30));
    }
  }
  return kDefaultMessageWorkItemConcurrency;
}

int resolveWorkItemConcurrency(std::string_view stageID, int policyMax) {
  std::optional<std::string> env;
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  if (const char* raw = std::getenv(std::string(kMsgWorkItemConcurrencyEnv).c_str())) env = std::string(raw);
  return resolveWorkItemConcurrencyFrom(stageID, policyMax, env);
}

int clampWorkItemConcurrency(int concurrency) { return std::clamp(concurrency, 1, kMaxStageWorkItemConcurrency); }

std::expected<std::vector<dr::AnalysisPlanItem>, errors::Error> analysisPlanItemsForStage(
    std::string_view stageID, const std::vector<dr::AnalysisPlanItem>& items) {
  std::string kind;
  if (stageID == kStageConversationSnapshot) {
    kind = "conversation";
  } else if (stageID == kStageMessageShard) {
    kind = "message";
  } else {
    return std::unexpected(errors::New(fmt::format("unsupported chat-analysis stage {}", dr::QuoteText(stageID))));
  }
  // A known stage with no matching items gives an empty list, not an error.
  std::vector<dr::AnalysisPlanItem> out;
  for (const auto& item : items) {
    if (item.LogicalKey.ObjectKind() == kind) out.push_back(item);
  }
  return out;
}

}  // namespace sellbox::chatdownload
