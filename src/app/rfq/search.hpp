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

struct BuyerFilter {
  std::string Field;
  std::string Op;
  Json Value;
};

struct CallSpec {
  std::string CallID;
  std::string Dimension;
  std::string MatchLevel;
  std::int64_t QueryIndex = 0;
  std::int64_t Page = 0;
  std::vector<BuyerFilter> BuyerFilters;
  Json Params;  // null when absent
};

struct Spec {
  std::string RunID;
  std::string UserQuery;
  bool QualityFilter = false;
  Json NormalizedIntent;  // null when absent
  std::vector<CallSpec> Calls;
  std::string SearchScope;
  std::vector<CallSpec> ExternalCalls;
  std::string SourceLabel;
  // Keys the query spec does not know, by path ("keywords",
  // "calls[0].searchText"): ignored, and reported in the answer.
  std::vector<std::string> UnknownKeys;
  // By index into Calls: the tool arguments written beside the call's params
  // instead of in it, as the call spells them.
  std::map<std::size_t, std::vector<std::string>> MisplacedParams;
};

struct WorkflowOptions {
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

inline constexpr std::int64_t kSingleQueryLimit = 200;
inline constexpr std::string_view kLimitNotice = "200 是单次查询上限，本次最多返回 200 条 RFQ。";
inline constexpr std::string_view kInternalTool = "rfq-tw-search";
inline constexpr std::string_view kExternalTool = "external_rfq_search";

// Binding of the request files: the member whose key matches without regard
// to letter case (the last such member wins), the mismatch error, and text
// and boolean fields (absent or null give the zero value).
[[nodiscard]] const Json* foldMember(const Json& object, std::string_view name);
[[nodiscard]] errors::Error bindMismatch(std::string_view path, const Json& v, std::string_view want);
[[nodiscard]] std::expected<std::string, errors::Error> bindText(const Json& obj, std::string_view key,
                                                                    std::string_view path);
[[nodiscard]] std::expected<bool, errors::Error> bindBool(const Json& obj, std::string_view key,
                                                             std::string_view path);
// Decodes the search request from its JSON value (numbers as decoded).
[[nodiscard]] std::expected<Spec, errors::Error> decodeSpec(const Json& value);
[[nodiscard]] bool upgradeLegacySingleCallSpec(const Json& raw, Spec& spec);
[[nodiscard]] std::string inferLegacyCallDimension(const Json& params);
[[nodiscard]] std::int64_t lenientIntField(const Json& object, std::string_view key);
// The value as loaded, the source label and the clean-up candidate.
struct LoadedSpec {
  Spec spec;
  std::string cleanupPath;
  std::string cleanupFlag;
};
[[nodiscard]] std::expected<LoadedSpec, errors::Error> loadRFQSpec(const WorkflowOptions& options);
// The keys of a decoded query spec value that its record does not know,
// by path; `legacy` when the value was upgraded from a single top-level call.
[[nodiscard]] std::vector<std::string> specUnknownKeys(const Json& value, bool legacy);
// The warning an answer gives for the unknown keys; empty when there are none.
[[nodiscard]] std::string unknownKeysWarning(const std::vector<std::string>& keys);
void normalizeSearchLimits(WorkflowOptions& options);
[[nodiscard]] errors::Error validateRFQCalls(Spec& spec);
[[nodiscard]] errors::Error validateExternalCalls(const std::vector<CallSpec>& calls);
[[nodiscard]] errors::Error callValidationError(std::string_view label, const errors::Error& failure);
[[nodiscard]] errors::Error specValidationError(std::string_view label, const errors::Error& failure);
// Rewrites field and op in place; the failure text, or "" when valid.
[[nodiscard]] std::string validateBuyerFilters(std::vector<BuyerFilter>& filters);

// --- call results and pagination ------------------------------------------------------

struct CallResult {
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
  ResponseMeta Meta;
  Json Params;
  std::vector<BuyerFilter> BuyerFilters;
  std::int64_t Attempts = 0;
  std::int64_t Fallbacks = 0;
  std::vector<std::string> AttemptReasons;
  std::string FallbackType;
  std::vector<std::string> DroppedParams;
  Json DroppedParamValues;  // object or null
};

struct Pagination {
  std::int64_t TargetCount = 0;
  std::int64_t RequestedTargetCount = 0;
  bool TargetCountCapped = false;
  std::int64_t SingleQueryLimit = 0;
  std::string LimitNotice;
  std::int64_t MaxCalls = 0;
  std::int64_t ActualCalls = 0;
  std::string StoppedReason;
};
[[nodiscard]] Json paginationJSON(const Pagination& p);
[[nodiscard]] Pagination paginationFromJSON(const Json& value);
void applyCappedTarget(Pagination& p, const WorkflowOptions& options);

// --- items ----------------------------------------------------------------------------

struct NormalizedItem {
  Json Record;
  bool Displayable = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
};

struct BuyerFilterDiagnostic {
  std::string CallID, Field, Op;
  std::int64_t Evaluated = 0, Matched = 0, Missing = 0, Filtered = 0;
};
struct BuyerFilterCounts {
  std::int64_t Evaluated = 0, Matched = 0, Missing = 0, Filtered = 0;
};
struct BuyerSignalTruncation {
  std::string Field;
  std::int64_t Original = 0, Kept = 0, Overlong = 0;
};

struct Validation {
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
  std::vector<BuyerFilterDiagnostic> BuyerFilters;
  std::optional<BuyerFilterCounts> BuyerFilterTotals;
  std::vector<BuyerSignalTruncation> BuyerSignalTruncations;
  bool Truncated = false;
  std::int64_t DroppedCount = 0;
  std::string TruncatedBy;
  std::string TruncationHint;
};
[[nodiscard]] Json validationAsJSON(const Validation& v);
[[nodiscard]] Validation validationFromJSON(const Json& value);
[[nodiscard]] std::string truncationHint(std::string_view truncatedBy);

struct CoverageEntry {
  std::string CallID, Dimension, Reason;
  std::int64_t PagesFailed = 0, ItemsGot = 0;
};
struct Coverage {
  std::vector<CoverageEntry> Complete;
  std::vector<CoverageEntry> Incomplete;
};
[[nodiscard]] Json coverageJSON(const Coverage& c);

struct DegradedCall {
  std::string CallID, FallbackType;
  std::vector<std::string> DroppedParams;
  Json ParamsActuallySent;  // null when absent
  bool DisclosureRequired = true;
};
[[nodiscard]] Json degradedJSON(const std::vector<DegradedCall>& calls);

// Parsing and normalisation.
struct ParsedResponse {
  ResponseMeta meta;
  std::vector<Json> items;
  std::string error;
};
[[nodiscard]] ParsedResponse parseResponse(const Json* response);
[[nodiscard]] NormalizedItem normalizeItem(const Json& raw, const Json& context);
[[nodiscard]] NormalizedItem normalizeExternalItem(const Json& raw, const Json& context,
                                                         std::chrono::system_clock::time_point now);
[[nodiscard]] std::pair<std::vector<NormalizedItem>, Validation> normalize(
    const std::vector<CallResult>& results, const std::vector<CallSpec>& calls);
[[nodiscard]] std::pair<std::vector<NormalizedItem>, Validation> normalizeExternal(
    const std::vector<CallResult>& results, std::chrono::system_clock::time_point now);
[[nodiscard]] std::string dedupKey(const Json& record);
[[nodiscard]] std::optional<Coverage> buildCoverage(const Spec& spec,
                                                          const std::vector<CallResult>& results);
[[nodiscard]] std::vector<DegradedCall> collectDegraded(const Spec& spec,
                                                              const std::vector<CallResult>& results);
[[nodiscard]] std::string baseCallID(std::string_view id, const std::vector<std::string>& specIDs);
[[nodiscard]] std::pair<std::optional<std::int64_t>, bool> externalParseDayMillis(std::string_view text);
[[nodiscard]] std::string externalRelativeTime(std::int64_t millis, std::chrono::system_clock::time_point now);

// Buyer signals and filters.
[[nodiscard]] std::optional<std::int64_t> finiteInteger(const Json& value);
[[nodiscard]] Json normalizeBuyerSignals(const Json& raw);
struct BuyerFilterEvaluation {
  std::string Field, Op;
  bool Matched = false, Missing = false;
};

// Buyer-filter diagnostics by (call id, field, op), kept in that order.
struct BuyerFilterTable {
  std::map<std::tuple<std::string, std::string, std::string>, BuyerFilterDiagnostic> entries;

  // One evaluation of a filter on an item of call `callID`.
  void record(const std::string& callID, const BuyerFilterEvaluation& e);
  // The counts of a diagnostic tabled before (another batch's).
  void add(const BuyerFilterDiagnostic& d);
  // The diagnostics, in order, and their totals into `v`; nothing when none.
  void result(Validation& v) const;
};
[[nodiscard]] std::pair<bool, std::vector<BuyerFilterEvaluation>> evaluateBuyerFilters(
    const Json& record, const std::vector<BuyerFilter>& filters);
[[nodiscard]] std::pair<Json, std::vector<BuyerSignalTruncation>> compactBuyerSignalsWithDiagnostics(
    const Json& signals);
[[nodiscard]] std::vector<BuyerSignalTruncation> collectBuyerSignalTruncations(
    const std::vector<NormalizedItem>& items);
[[nodiscard]] std::string normalizeBusinessType(const Json& value);
[[nodiscard]] std::vector<std::string> normalizeStringArray(const Json& value);

// Selection and quality.
void markQuantitySuspect(Json& record);
[[nodiscard]] bool isLowQuality(const Json& record);
void applyQualityFilter(std::vector<NormalizedItem>& items, Validation& validation);
[[nodiscard]] std::int64_t countItemsTowardTarget(const std::vector<NormalizedItem>& items, bool qualityFilter);
[[nodiscard]] bool resultItemPassesAttachmentFallback(const Json& record, const CallResult& result);
struct Selection {
  std::vector<NormalizedItem> items;
  bool truncated = false;
  std::int64_t dropped = 0;
  std::string limitName;
};
[[nodiscard]] Selection selectItems(const std::vector<NormalizedItem>& items, const WorkflowOptions& o);
[[nodiscard]] Selection selectBySourceQuota(const std::vector<NormalizedItem>& market,
                                                  const std::vector<NormalizedItem>& offsite, std::int64_t limit,
                                                  std::string limitName);
[[nodiscard]] Json buildReportItems(const std::vector<NormalizedItem>& selected, std::int64_t cut);
[[nodiscard]] Json buildRenderPlan(std::size_t selected, const std::string& runDir);
void writeRawFilesBatched(const std::string& runDir, std::int64_t batch, const std::vector<CallResult>& results);

// --- execution ----------------------------------------------------------------------------

// One call of the source's tool with the given parameters: the payload.
using ToolCaller = std::function<std::expected<Json, errors::Error>(const ctx::Context&, const Json& params)>;

// The time budget of one search: the context every task sees and, when set,
// the instant it ends.
struct Deadline {
  ctx::Context context;
  std::optional<std::chrono::steady_clock::time_point> at;
  [[nodiscard]] bool ended() const { return context.StopToken().stop_requested(); }
};

// Clock, waits and randomness, replaced by tests.
struct ExecHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(const ctx::Context&, std::chrono::nanoseconds)> wait;
  RandomFunc random;
  std::function<std::chrono::system_clock::time_point()> wallNow;
};

class ConcurrencyGate {
 public:
  explicit ConcurrencyGate(std::int64_t maxWidth);
  [[nodiscard]] std::int64_t current() const;
  void onRateLimited();
  void onCleanBatch();

 private:
  mutable std::mutex mu_;
  std::int64_t limit_;
  std::int64_t max_;
  std::int64_t okStreak_ = 0;
};

enum class SearchSource { Internal, External };

[[nodiscard]] std::vector<CallResult> executeRFQCallsGated(const Deadline& deadline,
                                                              const ToolCaller& call,
                                                              const std::vector<CallSpec>& specs,
                                                              ConcurrencyGate& gate);
[[nodiscard]] std::pair<std::vector<CallResult>, Pagination> executeRFQCallsProgressiveWithNormalizer(
    const Deadline& deadline, const ToolCaller& call, const Spec& spec, SearchSource source,
    const WorkflowOptions& options, const ExecHooks& hooks = {});

// The first tool of the catalog (products in order, tools in product order)
// whose remote name is `rpcName`, as a caller whose payload is the reply's
// data; nullopt when the catalog has none.
[[nodiscard]] std::optional<ToolCaller> findCatalogTool(const catalogrun::LoadedCatalog& loaded, std::string_view rpcName);
struct ResolvedTools {
  ToolCaller internal;
  bool hasInternal = false;
  ToolCaller external;
  bool hasExternal = false;
};
struct SourceOutcome {
  std::vector<CallResult> results;
  std::vector<NormalizedItem> normalized;
  Validation validation;
  Pagination pagination;
};
[[nodiscard]] std::string inferSearchScope(const Spec& spec);
[[nodiscard]] SourceOutcome executeScopedSearch(const Deadline& deadline, const Spec& spec,
                                                      std::string_view scope, const ResolvedTools& tools,
                                                      const WorkflowOptions& options,
                                                      const ExecHooks& hooks = {});
[[nodiscard]] std::pair<std::vector<NormalizedItem>, std::int64_t> mergeCrossSource(
    const std::vector<NormalizedItem>& internal, const std::vector<NormalizedItem>& external);
[[nodiscard]] std::string buyerIdentityKey(const Json& record);
[[nodiscard]] SourceOutcome externalSkippedOutcome(const std::vector<CallSpec>& calls,
                                                         const WorkflowOptions& options);
[[nodiscard]] SourceOutcome syntheticFailureOutcome(const std::vector<CallSpec>& calls,
                                                          std::string_view reason, std::string_view message,
                                                          const WorkflowOptions& options);
[[nodiscard]] std::string mergeSourceStoppedReasons(std::string_view a, std::string_view b, std::int64_t counted,
                                                       std::int64_t target);

// --- run state ------------------------------------------------------------------------------

struct RunState {
  std::int64_t Budget = 0;
  std::int64_t CallsUsed = 0;
  std::int64_t CallsReserved = 0;
  std::int64_t NextBatch = 1;
  std::int64_t Invocations = 0;
  std::vector<std::string> QueryKeys;
  std::map<std::string, std::string> PageStatus;
};
inline constexpr std::string_view kRunStateFile = "rfq_run_state.json";
[[nodiscard]] std::expected<RunState, errors::Error> loadRunState(const std::string& runDir);
[[nodiscard]] std::expected<void, errors::Error> saveRunState(const std::string& runDir, const RunState& state);

// The calls of the batch under way, one line "<batch>" per call, appended
// before the call is made: what a batch killed before settling spent.
inline constexpr std::string_view kCallLedgerFile = "rfq_run_calls.log";
// A reservation found under the run lock belongs to an invocation that
// ended before settling: the calls its ledger records become used, the rest
// of the reservation goes back to the budget. In memory; the next save keeps it.
void recountUnsettledReservation(const std::string& runDir, RunState& state);
// `call`, recording each call of `batch` in the ledger before making it.
[[nodiscard]] ToolCaller ledgerCalls(const std::string& runDir, std::int64_t batch, ToolCaller call);
// Drops the ledger once the state no longer needs it.
void dropCallLedger(const std::string& runDir);
[[nodiscard]] std::string canonicalText(const Json& value);
[[nodiscard]] std::string canonicalQueryKey(const Json& params);
[[nodiscard]] std::string canonicalCallKey(const Json& params, const std::vector<BuyerFilter>& filters);
[[nodiscard]] bool checkConditionDrift(const RunState& state, const Spec& spec);
void recordQueryKeys(RunState& state, const Spec& spec);
[[nodiscard]] std::string pageStatusKey(const CallResult& result);
void updatePageStatus(RunState& state, const std::vector<CallResult>& results);

// --- artifacts --------------------------------------------------------------------------------

struct Candidate {
  std::string key;
  Json item;
};
[[nodiscard]] std::string batchPrefix(std::int64_t batch);
[[nodiscard]] Json buildCallLog(const Spec& spec, const std::vector<CallResult>& results,
                                   const Pagination& pagination, const std::optional<Coverage>& coverage,
                                   const std::vector<DegradedCall>& degraded, std::int64_t batch, bool keepRaw);
[[nodiscard]] std::expected<void, errors::Error> writeBatchArtifacts(const std::string& runDir, std::int64_t batch,
                                                                        const Json* reportInput, const Json* validation,
                                                                        const Json* callLog);
[[nodiscard]] std::expected<void, errors::Error> settleAndWriteBatchArtifacts(
    const std::string& runDir, std::int64_t batch, RunState& state, std::int64_t callsMade,
    const std::vector<CallResult>& results, const Json& reportInput, const Json& validation, const Json& callLog);
[[nodiscard]] std::vector<Candidate> buildCandidates(const std::vector<NormalizedItem>& items,
                                                           std::int64_t cut);
[[nodiscard]] bool writeCandidates(const std::string& runDir, std::int64_t batch,
                                      const std::vector<Candidate>& candidates);
[[nodiscard]] std::pair<std::vector<Candidate>, std::int64_t> mergeCandidatePools(
    const std::string& runDir, const std::vector<Candidate>& extra);
[[nodiscard]] std::string compactItemDedupKey(const Json& item);

struct MergedDiagnostics {
  Json callLog;  // null when no log was merged
  Pagination pagination;
  Json calls;  // list of call statuses, or null
  std::optional<Coverage> coverage;
  std::vector<DegradedCall> degraded;
  bool coverageKnown = false;
  bool partialFailure = false;
};
[[nodiscard]] MergedDiagnostics mergeCallLogs(const std::string& runDir, const Json* current,
                                                    std::int64_t budget, std::int64_t callsUsed,
                                                    std::string_view override);
[[nodiscard]] Validation mergeValidations(const std::string& runDir, std::int64_t displayable,
                                                std::int64_t selected, const Selection& selection,
                                                bool partialFailure, bool coverageKnown, const Validation* current);
[[nodiscard]] Json reportInputJSON(const Validation& v, const Json& items, const WorkflowOptions& options);

struct Finalized {
  std::string reportInputPath;
  Json renderPlan;
  std::vector<Json> selected;
  MergedDiagnostics diagnostics;
  Validation validation;
};
[[nodiscard]] std::expected<Finalized, errors::Error> finalizeMergedRFQArtifacts(
    const std::string& runDir, const std::vector<Candidate>* extra, const Json* callLog,
    const Validation* currentValidation, std::int64_t budget,
    std::int64_t callsUsed, std::string_view override, const WorkflowOptions& options);
[[nodiscard]] std::string resolveEmptyOutputReason(std::string_view defaultReason,
                                                      const MergedDiagnostics& diagnostics);
[[nodiscard]] Json searchOutputJSON(const std::string& runID, const std::string& runDir, std::int64_t batch,
                                       const Finalized& final, const WorkflowOptions& options, bool drift,
                                       std::string_view defaultReason);

}  // namespace sellbox::app::rfq
