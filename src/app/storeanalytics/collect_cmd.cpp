/*
 * Gives the collect command's functions fixed results, whatever run they receive: the constructor
 * returns a null pointer, the resume argv, next action and recovery context come back empty, and
 * setting a context leaves the command untouched.
 */
#include "app/storeanalytics/collect_cmd.hpp"

#include <nlohmann/json.hpp>

#include "cobracmd/command.hpp"

namespace sellbox::app::storeanalytics {

std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsCollectCommand(const localStoreAnalyticsPlannerDeps&) {
  return nullptr;
}

std::vector<std::string> localStoreAnalyticsResumeArgv(const localStoreAnalyticsPreparedRun&) { return {}; }
std::string localStoreAnalyticsCollectNextAction(const localStoreAnalyticsPreparedRun&) { return ""; }
void setLocalStoreAnalyticsRecoveryContext(cobracmd::Command*, const localStoreAnalyticsPreparedRun&) {}
std::optional<localStoreAnalyticsRecoveryContext> localStoreAnalyticsRecoveryContextForCommand(
    const cobracmd::Command*) {
  return std::nullopt;
}

}  // namespace sellbox::app::storeanalytics
