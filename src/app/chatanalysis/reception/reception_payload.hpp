// What the reception strategy tools are sent and answer: the save's payload
// read from a SKILL.md file, the arguments of every call, and the readers of
// the answers (artifact receipts followed, the strategy list found in them,
// one strategy looked up, a save seen, two lists compared, an answer summed up).
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// {sceneType, strategyId}, the id left out when empty.
[[nodiscard]] jsonstrict::Value receptionToolArgs(std::string_view sceneType, std::string_view strategyId);

// Trimmed AUTO_RECEPTION or CHAT_RECEPTION; anything else fails.
[[nodiscard]] std::expected<void, errors::Error> validateChatAnalysisSceneType(std::string_view sceneType);

// The first non-empty artifact_id/artifactId, also one level down in data,
// preview and object; "" when none.
[[nodiscard]] std::string chatFindArtifactID(const jsonstrict::Value& value);
// Follows artifact receipts (three at most, never one twice) through the
// default artifact store; returns the final value and the IDs expanded.
[[nodiscard]] std::expected<std::pair<jsonstrict::Value, std::vector<std::string>>, errors::Error>
expandArtifactPayload(jsonstrict::Value value);
[[nodiscard]] std::vector<jsonstrict::Value> findStrategyList(const jsonstrict::Value& value,
                                                                          bool includePreviews);

// The one record with that trimmed ID; null when none or several.
[[nodiscard]] const jsonstrict::Value* findReceptionStrategy(const std::vector<jsonstrict::Value>& list,
                                                                         std::string_view strategyId);
[[nodiscard]] bool receptionSaveVisible(const std::vector<jsonstrict::Value>& list,
                                                    std::string_view strategyId, std::string_view topic,
                                                    std::string_view content);

struct ReceptionSnapshotDiff {
  std::vector<std::string> addedStrategyIds;
  std::vector<std::string> removedStrategyIds;
  std::vector<std::string> modifiedStrategyIds;
};
[[nodiscard]] ReceptionSnapshotDiff receptionSnapshotDiff(
    const std::vector<jsonstrict::Value>& local, const std::vector<jsonstrict::Value>& online);

// The member found under `key` (null pointer: not found), searching data,
// result, response and body of objects and the items of lists.
[[nodiscard]] const jsonstrict::Value* findResultField(const jsonstrict::Value& value, std::string_view key,
                                                                   int depth);
[[nodiscard]] jsonstrict::Value receptionResultSummary(const jsonstrict::Value& answer,
                                                                   const jsonstrict::Value& request);

struct ReceptionSaveRequest {
  jsonstrict::Value printed;  // {payload}
  jsonstrict::Value args;     // the save tool's arguments
  std::string expectedGmtModified;  // updates only
  std::string sceneType;
  std::string strategyId;
  std::string topic;
  std::string content;
};
[[nodiscard]] std::expected<ReceptionSaveRequest, errors::Error> buildReceptionSavePayload(
    std::string_view file, std::string_view sceneType, std::string_view strategyId,
    std::string_view expectedGmtModified, std::string_view topic, std::string_view description);

}  // namespace sellbox::app::chatanalysis
