// The batch side of the isolated flow: the routes of a split work directory,
// the choice of one batch of them, the first fetch's task map and the
// claimed pipeline state that records each route's progress, bound to the
// account scope and catalog revision it was made under.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/ulvoqmv/flow_deps_pending.hpp"
#include "errors/error.hpp"

namespace sellbox::app::ulvoqmv {

inline constexpr std::string_view kQMVToolkit = "veltrix-qmv";
inline constexpr std::string_view kQMVToolkitService = "ulvo-qmv-product-agent";
inline constexpr std::string_view kQMVProfile = "qmv";
inline constexpr std::string_view kQMVEnvironment = "kestrel";
inline constexpr std::int64_t kBatchManifestReadLimit = 4 * 1024 * 1024;
inline constexpr std::int64_t kBatchRouteListReadLimit = 1024 * 1024;
inline constexpr std::int64_t kBatchTaskMapReadLimit = 4 * 1024 * 1024;
inline constexpr std::int64_t kBatchStateReadLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kBatchManifestMaxRoutes = 5000;

// Fetch progress of a route.
inline constexpr std::string_view kRoutePending = "pending";
inline constexpr std::string_view kRouteDone = "done";
inline constexpr std::string_view kRouteError = "error";
// Publish progress of a route.
inline constexpr std::string_view kPublishBlocked = "blocked";
inline constexpr std::string_view kPublishPartial = "partial";
inline constexpr std::string_view kPublishAmbiguous = "ambiguous";
inline constexpr std::string_view kPublishSucceeded = "succeeded";
inline constexpr std::string_view kPublishBusinessFailed = "business_failed";

struct batchRouteState {
  std::string Name;                 // name
  std::int64_t TaskID = 0;          // taskId
  std::string Status;               // status
  std::string ResultSHA256;         // result_sha256 (omitted when empty)
  std::string ErrorCode;            // error_code (omitted when empty)
  std::string PublishStatus;        // publish_status (omitted when empty)
  std::string PublishResultSHA256;  // publish_result_sha256 (omitted when empty)
};

struct batchPipelineState {
  std::int64_t Version = 0;
  std::string Profile;
  std::string Environment;
  std::string Toolkit;
  std::string ToolkitService;
  std::string ScopeHash;
  std::string CatalogRevision;
  std::string UpdatedAt;
  std::map<std::string, batchRouteState> Routes;
};

// The state record as written (keys in file order) and read back.
[[nodiscard]] Json encodeBatchPipelineState(const batchPipelineState& state);
// Duplicate keys, shape and then validateBatchPipelineState, with the
// errors the state file reports.
[[nodiscard]] std::expected<batchPipelineState, errors::Error> decodeBatchPipelineState(
    std::string_view bytes, const ReceiptIdentity& identity);
[[nodiscard]] std::expected<void, errors::Error> validateBatchPipelineState(const batchPipelineState& state,
                                                                            const ReceiptIdentity& identity);
// A fresh state of the identity with no routes yet.
[[nodiscard]] batchPipelineState newBatchPipelineState(const ReceiptIdentity& identity);

[[nodiscard]] bool isSHA256Hex(std::string_view text);
[[nodiscard]] bool isPortableBatchRouteName(std::string_view name);

// The routes of <work_dir>/split_manifest.json in manifest order.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> loadBatchManifestRoutes(
    FileReader& reader, std::string_view workDir);
// The manifest's checks on an already decoded document.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> batchManifestRoutesOf(const Json& manifest);

// A --dirs value: no list when blank, "@path" to a JSON array, else names
// separated by commas.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> parseBatchRouteList(FileReader& reader,
                                                                                       std::string_view value,
                                                                                       std::string_view label);

struct batchSelection {
  std::vector<std::string> Routes;
  std::int64_t BatchTotal = 0;
};
[[nodiscard]] std::expected<batchSelection, errors::Error> selectBatchRoutes(FileReader& reader,
                                                                            const std::vector<std::string>& routes,
                                                                            std::string_view dirs,
                                                                            std::int64_t batchIndex,
                                                                            std::int64_t batchSize);

using batchTaskMap = std::map<std::string, std::int64_t, std::less<>>;
[[nodiscard]] std::expected<batchTaskMap, errors::Error> parseBatchTaskMap(FileReader& reader,
                                                                         std::string_view value,
                                                                         const std::vector<std::string>& routes);
[[nodiscard]] std::expected<void, errors::Error> ensureStateTaskMapMatches(const batchPipelineState& state,
                                                                           const batchTaskMap& taskMap);
[[nodiscard]] std::expected<void, errors::Error> reconcileBatchRoutes(const batchPipelineState& state,
                                                                      const std::vector<std::string>& routes);

// <work_dir>/.sellbox/ulvo-qmv/pipeline_state.json
[[nodiscard]] std::string batchStatePath(std::string_view workDir);

// A missing file is no state (nullopt in Exists); read and content errors
// otherwise.
struct loadedBatchState {
  bool Exists = false;
  batchPipelineState State;
};
[[nodiscard]] std::expected<loadedBatchState, errors::Error> loadBatchPipelineState(const Dependencies& deps,
                                                                                   const std::string& path);

// The state under its claim. Release(true) leaves the claim in place (the
// state on disk may not reflect what was done), Release(false) removes it.
struct acquiredBatchState {
  std::string Path;
  bool Exists = false;
  batchPipelineState State;
  std::function<std::expected<void, errors::Error>(bool keep)> Release;
};
[[nodiscard]] std::expected<acquiredBatchState, errors::Error> acquireBatchState(const Dependencies& deps,
                                                                               std::string_view workDir);

// Stamps updated_at and writes the whole state.
[[nodiscard]] std::expected<void, errors::Error> checkpointBatchPipelineState(const Dependencies& deps,
                                                                              const std::string& path,
                                                                              batchPipelineState& state);

// The code kept in a route entry for an error ("" for none).
[[nodiscard]] std::string safeBatchErrorCode(const errors::Error& err);

}  // namespace sellbox::app::ulvoqmv
