// Collection of one frozen focused query, one saved local_data_query page
// per call: the collection state that binds the pages to the frozen query,
// the next-page request while pages are truncated, and on the last page the
// detail and evidence files and the compact fact brief.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/businessdata/report/brief.hpp"
#include "app/businessdata/next_action.hpp"
#include "app/businessdata/query_compiler.hpp"
#include "app/businessdata/report/report_values.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

#include "storeengine/fwd.hpp"
namespace sellbox::storeengine {
struct LocalStoreAnalyticsResolvedPath;
}  // namespace sellbox::storeengine

namespace sellbox::app::businessdata {

inline constexpr std::string_view businessDataQueryCollectionSchema = "business-data-query-collection/v1";
inline constexpr std::string_view businessDataFocusedBriefDetailSchema = "business-data-focused-brief-detail/v1";
inline constexpr std::string_view kQueryCollectionStateFile = "query-collection.json";
inline constexpr std::string_view kQueryDetailFile = "query-detail.json";
inline constexpr std::string_view kQueryEvidenceFile = "query-evidence.json";
inline constexpr std::string_view kDefaultQueryArtifactsDir = ".sellbox_tmp/business-data/query/artifacts";

// Pages after the first: the statement asks one row more than the host
// returns, so a full page is truncated exactly when a further row exists.
inline constexpr std::int64_t kCollectPageRows = 1000;
inline constexpr std::int64_t kCollectPageLimit = 1001;

// One accepted page.
struct QueryCollectionPage {
  std::string Path;  // workspace-relative saved page file
  std::int64_t Offset = 0;
  std::int64_t RowCount = 0;
  std::string EvidenceID;
  std::string ResultHash;
  bool Truncated = false;

  bool operator==(const QueryCollectionPage&) const = default;
};

// query-collection.json. Columns is left out of the file when empty.
struct QueryCollectionState {
  std::string Schema{businessDataQueryCollectionSchema};
  std::string QueryHash;
  std::string PlanHash;
  std::string Profile;
  std::string CoverageRequestPath;
  std::vector<std::string> Columns;
  std::vector<std::string> SnapshotIDs;  // trimmed, unique, ascending by bytes
  std::int64_t NextOffset = 0;
  std::vector<QueryCollectionPage> Pages;

  bool operator==(const QueryCollectionState&) const = default;
};

[[nodiscard]] jsonstrict::Value queryCollectionPageJSON(const QueryCollectionPage& page);
[[nodiscard]] jsonstrict::Value queryCollectionStateJSON(const QueryCollectionState& state);

// Fills `state` from one decoded value: keys present overwrite, keys absent
// keep what `state` held; unknown keys and wrong types are refused with a
// plain error.
[[nodiscard]] std::expected<void, errors::Error> decodeBusinessDataQueryCollectionState(
    const jsonstrict::Value& value, QueryCollectionState& state);

// What one collect-query call answers with.
struct QueryCollectionResult {
  std::string Schema{businessDataQueryCollectionSchema};
  std::string Status;     // "in_progress", "ready" or "ready_empty"
  std::string StatePath;  // workspace-relative
  std::int64_t ReceivedRows = 0;
  std::int64_t PageCount = 0;
  NextAction Next;          // only while in_progress
  std::optional<ReportBrief> Brief;  // only on completion
  std::string Summary;
};

[[nodiscard]] jsonstrict::Value queryCollectionResultJSON(const QueryCollectionResult& result);

// SHA-256 (64 lower-case hex) of the compact JSON of {request, plan_hash,
// coverage_request_id}: the identity of one frozen query.
[[nodiscard]] std::expected<std::string, errors::Error> queryCollectionHash(
    std::string_view planHash, std::string_view coverageRequestID, const QueryRequest& request);

// SHA-256 (64 lower-case hex) of the strings joined by one NUL byte.
[[nodiscard]] std::string stringDigest(const std::vector<std::string>& values);

// The workspace-relative inputs of one call, as given on the command line.
struct QueryCollectionPaths {
  std::string Query;
  std::string QueryResult;
  std::string Plan;
  std::string CoverageRequest;
  std::string OutputDir;
};

// Checks the page against the frozen query and the pages before it, records
// it in the state file under the output directory (created 0700), then
// answers with the next page request or, for the last page, the brief. A
// refused page leaves the state file as it was.
[[nodiscard]] std::expected<QueryCollectionResult, errors::Error> collectBusinessDataQueryPage(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, const QueryCollectionPaths& paths,
    const QueryRequest& request, const ReportQueryResult& page,
    const storeengine::LocalStoreAnalyticsDataPlan& plan,
    const storeengine::LocalStoreAnalyticsCoverageRequest& coverage);

// Re-reads every recorded page (each must still be what was accepted),
// joins them, projects the semantic coverage, writes query-detail.json and
// query-evidence.json into `outputDir` and returns the fact brief.
[[nodiscard]] std::expected<ReportBrief, errors::Error> buildCollectedBusinessDataQueryBrief(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace,
    const storeengine::LocalStoreAnalyticsResolvedPath& outputDir, std::string_view queryPath,
    std::string_view planPath, const QueryRequest& request,
    const storeengine::LocalStoreAnalyticsDataPlan& plan, const QueryCollectionState& state);

}  // namespace sellbox::app::businessdata
