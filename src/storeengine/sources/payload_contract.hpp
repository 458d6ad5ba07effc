// The payload contract of source pages: which fetched page counts toward its
// dataset, which proves there is no data, and which is refused (with reason,
// subreason and hint); plus business-failure detection, the importable flag
// of raw pages and their request lineage. Pure functions of decoded values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/catalog/capabilities.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// The remote task a page announced.
struct LocalStoreAnalyticsSourceTask {
  std::string Status;
  std::vector<std::string> SuccessStates;
  std::string TaskID{};
  std::string PollPath{};
  std::string PollIDParam{};
  std::string StatusPath{};
  std::vector<std::string> FailureStates{};
  ir::JSONValue PollParams{};  // an object when present
};

// One fetched page: the decoded reply and the items pagination extracted.
struct LocalStoreAnalyticsSourcePage {
  ir::JSONValue Payload;  // absent: no reply value
  std::vector<jsonstrict::Value> Items;
  std::optional<LocalStoreAnalyticsSourceTask> Task;
  // The frozen command that answered and the exact reply bytes.
  std::string CommandPath{};
  std::string SchemaHash{};
  std::optional<std::string> Raw{};
  // Pagination view filled by normalisation; ItemsFound tells an empty
  // item list apart from none extracted yet.
  bool ItemsFound = false;
  std::optional<bool> HasMore{};
  std::string NextCursor{};
  std::optional<std::int64_t> NextOffset{};
  std::optional<std::int64_t> NextPage{};
  std::optional<std::int64_t> Total{};
};

// Both trimmed, equal ignoring letter case to one of `states`.
[[nodiscard]] bool localStoreAnalyticsStateMatches(std::string_view status, const std::vector<std::string>& states);

// `params` is the request's parameter object; `datasetId` the planned
// dataset (blank: outside any dataset).
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsSourcePayload(
    const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params, std::string_view datasetId,
    const LocalStoreAnalyticsSourcePage& page);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsDatasetBusinessShape(
    std::string_view datasetId, const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& payload,
    const jsonstrict::Value& params);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsBusinessSuccess(
    std::string_view adapterName, const jsonstrict::Value& payload);

[[nodiscard]] bool localStoreAnalyticsSourcePageImportable(const LocalStoreAnalyticsSourceAdapter& adapter,
                                                           const LocalStoreAnalyticsSourcePage& page);
// {"params": <normalised, redacted>, and the lineage keys present}; nullopt
// when that would be empty.
[[nodiscard]] std::optional<jsonstrict::Value> localStoreAnalyticsArtifactLineage(const jsonstrict::Value& params);

[[nodiscard]] std::string localStoreAnalyticsAdsRowsMissingHint(const jsonstrict::Value& payload,
                                                                const jsonstrict::Value& params);
// Structure only, never values.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsPayloadShape(const jsonstrict::Value& value, int depth);

}  // namespace sellbox::storeengine
