// The records and steps of one RFQ search: the search request, the call
// execution with its adaptive gate, normalisation, selection, the run state
// and the batch and merged artifacts of a run directory.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <tuple>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rfq/shared.hpp"
#include "catalogrun/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::rfq {

// --- search request -----------------------------------------------------------

struct RfqBuyerFilter {
  std::string Field;
  std::string Op;
  Json Value;
};

struct RfqCallSpec {
  std::string CallID;
  std::string Dimension;
  std::string MatchLevel;
  std::int64_t QueryIndex = 0;
  std::int64_t Page = 0;
  std::vector<RfqBuyerFilter> BuyerFilters;
  Json Params;  // null when absent
};

struct RfqSpec {
  std::string RunID;
  std::string UserQuery;
  bool QualityFilter = false;
  Json NormalizedIntent;  // null when absent
  std::vector<RfqCallSpec> Calls;
  std::string SearchScope;
  std::vector<RfqCallSpec> ExternalCalls;
  std::string SourceLabel;
  // Keys the query spec does not know, by path ("keywords",
  // "calls[0].searchText"): ignored, and reported in the answer.
  std::vector<std::string> UnknownKeys;
  // By index into Calls: the tool arguments written beside the call's params
  // instead of in it, as the call spells them.
  std::map<std::size_t, std::vector<std::string>> MisplacedParams;
};

struct RfqWorkflowOptions {
  std::string SpecFile;
  std::string JSONFile;
  std::string SpecJSON;
  std::string RunRoot;
  std::int64_t MaxDisplay = 50;
  std::int64_t DisplayLimit = 0;
  std::int64_t MaxDetailChars = 500;
  std::int64_t MaxTotalSeconds = 60;
  std::int64_t MaxConcurrency = 3;
  std::int64_t MaxCalls = 20;
  std::int64_t TargetCount = 50;
  std::int64_t RequestedTargetCount = 0;
  bool TargetCountCapped = false;
  std::int64_t InlineLimit = 10;
  bool KeepRaw = false;
  // --max-display was given on the command line.
  bool MaxDisplayGiven = false;
  // What the answer reports about the query spec (its ignored keys).
  std::vector<std::string> SpecWarnings;
};

inline constexpr std::int64_t kRFQSingleQueryLimit = 200;
inline constexpr std::string_view kRFQLimitNotice = "200 是单次查询上限，本次最多返回 200 条 RFQ。";
inline constexpr std::string_view kRFQInternalTool = "rfq-tw-search";
inline constexpr std::string_view kRFQExternalTool = "external_rfq_search";

// Binding of the request files: the member whose key matches without regard
// to letter case (the last such member wins), the mismatch error, and text
// and boolean fields (absent or null give the zero value).
[[nodiscard]] const Json* rfqFoldMember(const Json& object, std::string_view name);
[[nodiscard]] errors::Error rfqBindMismatch(std::string_view path, const Json& v, std::string_view want);
[[nodiscard]] std::expected<std::string, errors::Error> rfqBindText(const Json& obj, std::string_view key,
                                                                    std::string_view path);
[[nodiscard]] std::expected<bool, errors::Error> rfqBindBool(const Json& obj, std::string_view key,
                                                             std::string_view path);
// Decodes the search request from its JSON value (numbers as decoded).
[[nodiscard]] std::expected<RfqSpec, errors::Error> rfqDecodeSpec(const Json& value);
[[nodiscard]] bool rfqUpgradeLegacySingleCallSpec(const Json& raw, RfqSpec& spec);
[[nodiscard]] std::string rfqInferLegacyCallDimension(const Json& params);
[[nodiscard]] std::int64_t rfqIntField(const Json& object, std::string_view key);
// The value as loaded, the source label and the clean-up candidate.
struct RfqLoadedSpec {
  RfqSpec spec;
  std::string cleanupPath;
  std::string cleanupFlag;
};
[[nodiscard]] std::expected<RfqLoadedSpec, errors::Error> loadRFQSpec(const RfqWorkflowOptions& options);
// The keys of a decoded query spec value that its record does not know,
// by path; `legacy` when the value was upgraded from a single top-level call.
[[nodiscard]] std::vector<std::string> rfqSpecUnknownKeys(const Json& value, bool legacy);
// The warning an answer gives for the unknown keys; empty when there are none.
[[nodiscard]] std::string rfqUnknownKeysWarning(const std::vector<std::string>& keys);
void rfqNormalizeSearchLimits(RfqWorkflowOptions& options);
[[nodiscard]] errors::Error validateRFQCalls(RfqSpec& spec);
[[nodiscard]] errors::Error rfqValidateExternalCalls(const std::vector<RfqCallSpec>& calls);
[[nodiscard]] errors::Error rfqCallValidationError(std::string_view label, const errors::Error& failure);
[[nodiscard]] errors::Error rfqSpecValidationError(std::string_view label, const errors::Error& failure);
// Rewrites field and op in place; the failure text, or "" when valid.
[[nodiscard]] std::string rfqValidateBuyerFilters(std::vector<RfqBuyerFilter>& filters);

// --- call results and pagination ------------------------------------------------------

struct RfqCallResult {
  std::string CallID;
  std::string Dimension;
  std::string MatchLevel;
  std::string Status;
  std::string Reason;
  std::string ErrorCode;
  std::string ErrorMsg;
  std::int64_t ItemCount = 0;
  Json RawData;  // null when absent
  bool HasRawData = false;
  std::vector<Json> Items;
  RfqResponseMeta Meta;
  Json Params;
  std::vector<RfqBuyerFilter> BuyerFilters;
  std::int64_t Attempts = 0;
  std::int64_t Fallbacks = 0;
  std::vector<std::string> AttemptReasons;
  std::string FallbackType;
  std::vector<std::string> DroppedParams;
  Json DroppedParamValues;  // object or null
};

struct RfqPagination {
  std::int64_t TargetCount = 0;
  std::int64_t RequestedTargetCount = 0;
  bool TargetCountCapped = false;
  std::int64_t SingleQueryLimit = 0;
  std::string LimitNotice;
  std::int64_t MaxCalls = 0;
  std::int64_t ActualCalls = 0;
  std::string StoppedReason;
};
[[nodiscard]] Json rfqPaginationJSON(const RfqPagination& p);
[[nodiscard]] RfqPagination rfqPaginationFromJSON(const Json& value);
void rfqApplyCappedTarget(RfqPagination& p, const RfqWorkflowOptions& options);

// --- items ----------------------------------------------------------------------------

struct RfqNormalizedItem {
  Json Record;
  bool Displayable = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
};

struct RfqBuyerFilterDiagnostic {
  std::string CallID, Field, Op;
  std::int64_t Evaluated = 0, Matched = 0, Missing = 0, Filtered = 0;
};
struct RfqBuyerFilterTotals {
  std::int64_t Evaluated = 0, Matched = 0, Missing = 0, Filtered = 0;
};
struct RfqBuyerSignalTruncation {
  std::string Field;
  std::int64_t Original = 0, Kept = 0, Overlong = 0;
};

struct RfqValidation {
  std::int64_t RawItemCount = 0;
  std::int64_t DisplayableCount = 0;
  std::int64_t FilteredByQuality = 0;
  std::int64_t SelectedCount = 0;
  std::int64_t DuplicateCount = 0;
  std::int64_t InvalidCount = 0;
  std::map<std::string, std::int64_t> InvalidReasons;
  bool HasRelaxedResult = false;
  bool HasPartialFailure = false;
  std::int64_t FilteredByBuyer = 0;
  std::vector<RfqBuyerFilterDiagnostic> BuyerFilters;
  std::optional<RfqBuyerFilterTotals> BuyerFilterTotals;
  std::vector<RfqBuyerSignalTruncation> BuyerSignalTruncations;
  bool Truncated = false;
  std::int64_t DroppedCount = 0;
  std::string TruncatedBy;
  std::string TruncationHint;
};
[[nodiscard]] Json rfqValidationJSON(const RfqValidation& v);
[[nodiscard]] RfqValidation rfqValidationFromJSON(const Json& value);
[[nodiscard]] std::string rfqTruncationHint(std::string_view truncatedBy);

struct RfqCoverageEntry {
  std::string CallID, Dimension, Reason;
  std::int64_t PagesFailed = 0, ItemsGot = 0;
};
struct RfqCoverage {
  std::vector<RfqCoverageEntry> Complete;
  std::vector<RfqCoverageEntry> Incomplete;
};
[[nodiscard]] Json rfqCoverageJSON(const RfqCoverage& c);

struct RfqDegradedCall {
  std::string CallID, FallbackType;
  std::vector<std::string> DroppedParams;
  Json ParamsActuallySent;  // null when absent
  bool DisclosureRequired = true;
};
[[nodiscard]] Json rfqDegradedJSON(const std::vector<RfqDegradedCall>& calls);

// Parsing and normalisation.
struct RfqParsedResponse {
  RfqResponseMeta meta;
  std::vector<Json> items;
  std::string error;
};
[[nodiscard]] RfqParsedResponse rfqParseResponse(const Json* response);
[[nodiscard]] RfqNormalizedItem rfqNormalizeItem(const Json& raw, const Json& context);
[[nodiscard]] RfqNormalizedItem rfqNormalizeExternalItem(const Json& raw, const Json& context,
                                                         std::chrono::system_clock::time_point now);
[[nodiscard]] std::pair<std::vector<RfqNormalizedItem>, RfqValidation> rfqNormalize(
    const std::vector<RfqCallResult>& results, const std::vector<RfqCallSpec>& calls);
[[nodiscard]] std::pair<std::vector<RfqNormalizedItem>, RfqValidation> rfqNormalizeExternal(
    const std::vector<RfqCallResult>& results, std::chrono::system_clock::time_point now);
[[nodiscard]] std::string rfqDedupKey(const Json& record);
[[nodiscard]] std::optional<RfqCoverage> rfqBuildCoverage(const RfqSpec& spec,
                                                          const std::vector<RfqCallResult>& results);
[[nodiscard]] std::vector<RfqDegradedCall> rfqCollectDegraded(const RfqSpec& spec,
                                                              const std::vector<RfqCallResult>& results);
[[nodiscard]] std::string rfqBaseCallID(std::string_view id, const std::vector<std::string>& specIDs);
[[nodiscard]] std::pair<std::optional<std::int64_t>, bool> rfqExternalParseDayMillis(std::string_view text);
[[nodiscard]] std::string rfqExternalRelativeTime(std::int64_t millis, std::chrono::system_clock::time_point now);

// Buyer signals and filters.
[[nodiscard]] std::optional<std::int64_t> rfqFiniteInteger(const Json& value);
[[nodiscard]] Json rfqNormalizeBuyerSignals(const Json& raw);
struct RfqBuyerFilterEvaluation {
  std::string Field, Op;
  bool Matched = false, Missing = false;
};

// Buyer-filter diagnostics by (call id, field, op), kept in that order.
struct RfqBuyerFilterTable {
  std::map<std::tuple<std::string, std::string, std::string>, RfqBuyerFilterDiagnostic> entries;

  // One evaluation of a filter on an item of call `callID`.
  void record(const std::string& callID, const RfqBuyerFilterEvaluation& e);
  // The counts of a diagnostic tabled before (another batch's).
  void add(const RfqBuyerFilterDiagnostic& d);
  // The diagnostics, in order, and their totals into `v`; nothing when none.
  void result(RfqValidation& v) const;
};
[[nodiscard]] std::pair<bool, std::vector<RfqBuyerFilterEvaluation>> rfqEvaluateBuyerFilters(
    const Json& record, const std::vector<RfqBuyerFilter>& filters);
[[nodiscard]] std::pair<Json, std::vector<RfqBuyerSignalTruncation>> rfqCompactBuyerSignalsWithDiagnostics(
    const Json& signals);
[[nodiscard]] std::vector<RfqBuyerSignalTruncation> rfqCollectBuyerSignalTruncations(
    const std::vector<RfqNormalizedItem>& items);
[[nodiscard]] std::string rfqNormalizeBusinessType(const Json& value);
[[nodiscard]] std::vector<std::string> rfqNormalizeStringArray(const Json& value);

// Selection and quality.
void rfqMarkQuantitySuspect(Json& record);
[[nodiscard]] bool rfqIsLowQuality(const Json& record);
void rfqApplyQualityFilter(std::vector<RfqNormalizedItem>& items, RfqValidation& validation);
[[nodiscard]] std::int64_t rfqCountItemsTowardTarget(const std::vector<RfqNormalizedItem>& items, bool qualityFilter);
[[nodiscard]] bool rfqResultItemPassesAttachmentFallback(const Json& record, const RfqCallResult& result);
struct RfqSelection {
  std::vector<RfqNormalizedItem> items;
  bool truncated = false;
  std::int64_t dropped = 0;
  std::string limitName;
};
[[nodiscard]] RfqSelection rfqSelectItems(const std::vector<RfqNormalizedItem>& items, const RfqWorkflowOptions& o);
[[nodiscard]] RfqSelection rfqSelectBySourceQuota(const std::vector<RfqNormalizedItem>& market,
                                                  const std::vector<RfqNormalizedItem>& offsite, std::int64_t limit,
                                                  std::string limitName);
[[nodiscard]] Json rfqBuildReportItems(const std::vector<RfqNormalizedItem>& selected, std::int64_t cut);
[[nodiscard]] Json rfqBuildRenderPlan(std::size_t selected, const std::string& runDir);
void rfqWriteRawFilesBatched(const std::string& runDir, std::int64_t batch, const std::vector<RfqCallResult>& results);

// --- execution ----------------------------------------------------------------------------

// One call of the source's tool with the given parameters: the payload.
using RfqToolCaller = std::function<std::expected<Json, errors::Error>(const ctx::Context&, const Json& params)>;

// The time budget of one search: the context every task sees and, when set,
// the instant it ends.
struct RfqDeadline {
  ctx::Context context;
  std::optional<std::chrono::steady_clock::time_point> at;
  [[nodiscard]] bool ended() const { return context.StopToken().stop_requested(); }
};

// Clock, waits and randomness, replaced by tests.
struct RfqExecHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(const ctx::Context&, std::chrono::nanoseconds)> wait;
  RfqRandomFunc random;
  std::function<std::chrono::system_clock::time_point()> wallNow;
};

class RfqConcurrencyGate {
 public:
  explicit RfqConcurrencyGate(std::int64_t maxWidth);
  [[nodiscard]] std::int64_t current() const;
  void onRateLimited();
  void onCleanBatch();

 private:
  mutable std::mutex mu_;
  std::int64_t limit_;
  std::int64_t max_;
  std::int64_t okStreak_ = 0;
};

enum class RfqSource { Internal, External };

[[nodiscard]] std::vector<RfqCallResult> executeRFQCallsGated(const RfqDeadline& deadline,
                                                              const RfqToolCaller& call,
                                                              const std::vector<RfqCallSpec>& specs,
                                                              RfqConcurrencyGate& gate);
[[nodiscard]] std::pair<std::vector<RfqCallResult>, RfqPagination> executeRFQCallsProgressiveWithNormalizer(
    const RfqDeadline& deadline, const RfqToolCaller& call, const RfqSpec& spec, RfqSource source,
    const RfqWorkflowOptions& options, const RfqExecHooks& hooks = {});

// The first tool of the catalog (products in order, tools in product order)
// whose remote name is `rpcName`, as a caller whose payload is the reply's
// data; nullopt when the catalog has none.
[[nodiscard]] std::optional<RfqToolCaller> rfqFindCatalogTool(const catalogrun::LoadedCatalog& loaded, std::string_view rpcName);
struct RfqResolvedTools {
  RfqToolCaller internal;
  bool hasInternal = false;
  RfqToolCaller external;
  bool hasExternal = false;
};
struct RfqSourceOutcome {
  std::vector<RfqCallResult> results;
  std::vector<RfqNormalizedItem> normalized;
  RfqValidation validation;
  RfqPagination pagination;
};
[[nodiscard]] std::string rfqInferSearchScope(const RfqSpec& spec);
[[nodiscard]] RfqSourceOutcome rfqExecuteScopedSearch(const RfqDeadline& deadline, const RfqSpec& spec,
                                                      std::string_view scope, const RfqResolvedTools& tools,
                                                      const RfqWorkflowOptions& options,
                                                      const RfqExecHooks& hooks = {});
[[nodiscard]] std::pair<std::vector<RfqNormalizedItem>, std::int64_t> rfqMergeCrossSource(
    const std::vector<RfqNormalizedItem>& internal, const std::vector<RfqNormalizedItem>& external);
[[nodiscard]] std::string rfqBuyerIdentityKey(const Json& record);
[[nodiscard]] RfqSourceOutcome rfqExternalSkippedOutcome(const std::vector<RfqCallSpec>& calls,
                                                         const RfqWorkflowOptions& options);
[[nodiscard]] RfqSourceOutcome rfqSyntheticFailureOutcome(const std::vector<RfqCallSpec>& calls,
                                                          std::string_view reason, std::string_view message,
                                                          const RfqWorkflowOptions& options);
[[nodiscard]] std::string rfqMergeSourceStoppedReasons(std::string_view a, std::string_view b, std::int64_t counted,
                                                       std::int64_t target);

// --- run state ------------------------------------------------------------------------------

struct RfqRunState {
  std::int64_t Budget = 0;
  std::int64_t CallsUsed = 0;
  std::int64_t CallsReserved = 0;
  std::int64_t NextBatch = 1;
  std::int64_t Invocations = 0;
  std::vector<std::string> QueryKeys;
  std::map<std::string, std::string> PageStatus;
};
inline constexpr std::string_view kRFQRunStateFile = "rfq_run_state.json";
[[nodiscard]] std::expected<RfqRunState, errors::Error> rfqLoadRunState(const std::string& runDir);
[[nodiscard]] std::expected<void, errors::Error> rfqSaveRunState(const std::string& runDir, const RfqRunState& state);

// The calls of the batch under way, one line "<batch>" per call, appended
// before the call is made: what a batch killed before settling spent.
inline constexpr std::string_view kRFQCallLedgerFile = "rfq_run_calls.log";
// A reservation found under the run lock belongs to an invocation that
// ended before settling: the calls its ledger records become used, the rest
// of the reservation goes back to the budget. In memory; the next save keeps it.
void rfqRecountUnsettledReservation(const std::string& runDir, RfqRunState& state);
// `call`, recording each call of `batch` in the ledger before making it.
[[nodiscard]] RfqToolCaller rfqLedgerCalls(const std::string& runDir, std::int64_t batch, RfqToolCaller call);
// Drops the ledger once the state no longer needs it.
void rfqDropCallLedger(const std::string& runDir);
[[nodiscard]] std::string rfqCanonicalText(const Json& value);
[[nodiscard]] std::string rfqCanonicalQueryKey(const Json& params);
[[nodiscard]] std::string rfqCanonicalCallKey(const Json& params, const std::vector<RfqBuyerFilter>& filters);
[[nodiscard]] bool rfqCheckConditionDrift(const RfqRunState& state, const RfqSpec& spec);
void rfqRecordQueryKeys(RfqRunState& state, const RfqSpec& spec);
[[nodiscard]] std::string rfqPageStatusKey(const RfqCallResult& result);
void rfqUpdatePageStatus(RfqRunState& state, const std::vector<RfqCallResult>& results);

// --- artifacts --------------------------------------------------------------------------------

struct RfqCandidate {
  std::string key;
  Json item;
};
[[nodiscard]] std::string rfqBatchPrefix(std::int64_t batch);
[[nodiscard]] Json rfqBuildCallLog(const RfqSpec& spec, const std::vector<RfqCallResult>& results,
                                   const RfqPagination& pagination, const std::optional<RfqCoverage>& coverage,
                                   const std::vector<RfqDegradedCall>& degraded, std::int64_t batch, bool keepRaw);
[[nodiscard]] std::expected<void, errors::Error> rfqWriteBatchArtifacts(const std::string& runDir, std::int64_t batch,
                                                                        const Json* reportInput, const Json* validation,
                                                                        const Json* callLog);
[[nodiscard]] std::expected<void, errors::Error> rfqSettleAndWriteBatchArtifacts(
    const std::string& runDir, std::int64_t batch, RfqRunState& state, std::int64_t callsMade,
    const std::vector<RfqCallResult>& results, const Json& reportInput, const Json& validation, const Json& callLog);
[[nodiscard]] std::vector<RfqCandidate> rfqBuildCandidates(const std::vector<RfqNormalizedItem>& items,
                                                           std::int64_t cut);
[[nodiscard]] bool rfqWriteCandidates(const std::string& runDir, std::int64_t batch,
                                      const std::vector<RfqCandidate>& candidates);
[[nodiscard]] std::pair<std::vector<RfqCandidate>, std::int64_t> rfqMergeCandidatePools(
    const std::string& runDir, const std::vector<RfqCandidate>& extra);
[[nodiscard]] std::string rfqCompactItemDedupKey(const Json& item);

struct RfqMergedDiagnostics {
  Json callLog;  // null when no log was merged
  RfqPagination pagination;
  Json calls;  // list of call statuses, or null
  std::optional<RfqCoverage> coverage;
  std::vector<RfqDegradedCall> degraded;
  bool coverageKnown = false;
  bool partialFailure = false;
};
[[nodiscard]] RfqMergedDiagnostics rfqMergeCallLogs(const std::string& runDir, const Json* current,
                                                    std::int64_t budget, std::int64_t callsUsed,
                                                    std::string_view override);
[[nodiscard]] RfqValidation rfqMergeValidations(const std::string& runDir, std::int64_t displayable,
                                                std::int64_t selected, const RfqSelection& selection,
                                                bool partialFailure, bool coverageKnown, const RfqValidation* current);
[[nodiscard]] Json rfqReportInput(const RfqValidation& v, const Json& items, const RfqWorkflowOptions& options);

struct RfqFinalized {
  std::string reportInputPath;
  Json renderPlan;
  std::vector<Json> selected;
  RfqMergedDiagnostics diagnostics;
  RfqValidation validation;
};
[[nodiscard]] std::expected<RfqFinalized, errors::Error> rfqFinalizeMergedRFQArtifacts(
    const std::string& runDir, const std::vector<RfqCandidate>* extra, const Json* callLog,
    const RfqValidation* currentValidation, std::int64_t budget,
    std::int64_t callsUsed, std::string_view override, const RfqWorkflowOptions& options);
[[nodiscard]] std::string rfqResolveEmptyOutputReason(std::string_view defaultReason,
                                                      const RfqMergedDiagnostics& diagnostics);
[[nodiscard]] Json rfqSearchOutputJSON(const std::string& runID, const std::string& runDir, std::int64_t batch,
                                       const RfqFinalized& final, const RfqWorkflowOptions& options, bool drift,
                                       std::string_view defaultReason);

}  // namespace sellbox::app::rfq
