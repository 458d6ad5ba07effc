// `sellbox workflow chat-analysis reception-strategy download|save|delete`:
// the store's automatic and chat reception strategies as skill documents in
// a managed snapshot directory.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisReceptionStrategyCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

// --- pieces of the commands, public for their tests ------------------------

// Trimmed AUTO_RECEPTION or CHAT_RECEPTION; anything else fails.
[[nodiscard]] std::expected<void, errors::Error> validateChatAnalysisSceneType(std::string_view sceneType);

// The first non-empty artifact_id/artifactId, also one level down in data,
// preview and object; "" when none.
[[nodiscard]] std::string chatFindArtifactID(const jsonstrict::Value& value);
// Follows artifact receipts (three at most, never one twice) through the
// default artifact store; returns the final value and the IDs expanded.
[[nodiscard]] std::expected<std::pair<jsonstrict::Value, std::vector<std::string>>, errors::Error>
chatAnalysisExpandArtifactPayload(jsonstrict::Value value);
[[nodiscard]] std::vector<jsonstrict::Value> chatAnalysisFindStrategyList(const jsonstrict::Value& value,
                                                                          bool includePreviews);

// The one record with that trimmed ID; null when none or several.
[[nodiscard]] const jsonstrict::Value* chatAnalysisFindReceptionStrategy(const std::vector<jsonstrict::Value>& list,
                                                                         std::string_view strategyId);
[[nodiscard]] bool chatAnalysisReceptionSaveVisible(const std::vector<jsonstrict::Value>& list,
                                                    std::string_view strategyId, std::string_view topic,
                                                    std::string_view content);

struct ChatAnalysisReceptionSnapshotDiff {
  std::vector<std::string> addedStrategyIds;
  std::vector<std::string> removedStrategyIds;
  std::vector<std::string> modifiedStrategyIds;
};
[[nodiscard]] ChatAnalysisReceptionSnapshotDiff chatAnalysisReceptionSnapshotDiff(
    const std::vector<jsonstrict::Value>& local, const std::vector<jsonstrict::Value>& online);

// The member found under `key` (null pointer: not found), searching data,
// result, response and body of objects and the items of lists.
[[nodiscard]] const jsonstrict::Value* chatAnalysisFindResultField(const jsonstrict::Value& value, std::string_view key,
                                                                   int depth);
[[nodiscard]] jsonstrict::Value chatAnalysisReceptionResultSummary(const jsonstrict::Value& answer,
                                                                   const jsonstrict::Value& request);

struct ChatAnalysisReceptionSaveRequest {
  jsonstrict::Value printed;  // {payload}
  jsonstrict::Value args;     // the save tool's arguments
  std::string expectedGmtModified;  // updates only
  std::string sceneType;
  std::string strategyId;
  std::string topic;
  std::string content;
};
[[nodiscard]] std::expected<ChatAnalysisReceptionSaveRequest, errors::Error> chatAnalysisBuildReceptionSavePayload(
    std::string_view file, std::string_view sceneType, std::string_view strategyId,
    std::string_view expectedGmtModified, std::string_view topic, std::string_view description);

[[nodiscard]] errors::Error chatAnalysisReceptionSaveOutcomeError(const errors::Error& saveErr,
                                                                  const errors::Error& reconcileErr,
                                                                  std::string_view snapshotDir,
                                                                  std::string_view finding,
                                                                  std::string_view sceneType = {});
void chatAnalysisSetReceptionPartialSuccess(jsonstrict::Value& result, const errors::Error& refreshErr);

}  // namespace sellbox::app::chatanalysis
