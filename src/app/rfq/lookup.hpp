// The RFQ lookups: `rfq detail`, `rfq quote-detail` and `rfq quote-history`.
// Target files and their prepared targets, the shared call budget with
// bounded attempts, the readers that turn a reply into one reason, the
// per-target results with their files, the quote replies, and the quote
// history's records, statistics and report.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/frame/commands/workflow_inputs.hpp"
#include "app/rfq/search.hpp"
#include "app/rfq/shared.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::rfq {

// --- targets --------------------------------------------------------------------

inline constexpr std::size_t kRFQMaxTargets = 50;

struct RfqTarget {
  std::string TargetRef;
  std::string Type;
  std::string Value;
};

struct RfqTargetInput {
  std::vector<RfqTarget> Targets;
  bool IncludeContacts = false;
};

// The target file as loaded: its targets, the contacts switch and the
// clean-up path with its candidate flag.
struct RfqLoadedTargets {
  RfqTargetInput input;
  std::string cleanupPath;
  bool cleanup = false;
};

struct RfqPreparedTarget {
  std::string TargetRef;
  std::string Type;
  std::string Value;
  std::string Key;      // type, NUL, value (canonical decimal for the numeric types)
  std::string Invalid;  // empty for a valid target
};

// Binds a decoded value to the target-file record (keys without regard to
// case); the binding error on failure.
[[nodiscard]] std::expected<RfqTargetInput, errors::Error> rfqBindTargetInput(const Json& value);
[[nodiscard]] std::expected<RfqLoadedTargets, errors::Error> rfqLoadTargetInput(std::string_view path);
[[nodiscard]] std::expected<std::vector<RfqPreparedTarget>, errors::Error> rfqPrepareTargets(
    const std::vector<RfqTarget>& targets, const std::vector<std::string_view>& accepted);
[[nodiscard]] std::expected<std::int64_t, errors::Error> rfqParsePositiveInt64(std::string_view text);
[[nodiscard]] bool rfqValidTargetURL(std::string_view text);
[[nodiscard]] bool rfqKnownTargetURLTypeMismatch(std::string_view type, std::string_view link);
[[nodiscard]] bool rfqHostMatchesDomain(std::string_view host, std::string_view domain);
// The domains of the two external sourcing marketplaces, one each.
[[nodiscard]] const std::vector<std::string>& rfqExternalMarketplaceDomains();
[[nodiscard]] std::expected<Json, errors::Error> rfqTargetSingleParams(const RfqPreparedTarget& target);
[[nodiscard]] std::expected<Json, errors::Error> rfqTargetBatchDetailParams(
    std::string_view type, const std::vector<RfqPreparedTarget>& targets);
[[nodiscard]] std::expected<Json, errors::Error> rfqTargetBatchQuoteParams(
    std::string_view type, const std::vector<RfqPreparedTarget>& targets);
[[nodiscard]] std::expected<std::string, errors::Error> rfqTargetBatchMapKey(const RfqPreparedTarget& target);
// The valid targets, first of each key, in input order.
[[nodiscard]] std::vector<RfqPreparedTarget> rfqDedupTargets(const std::vector<RfqPreparedTarget>& prepared);

// --- calls ----------------------------------------------------------------------

// A reply that gives no usable detail, named by the reason its targets'
// results carry: it classifies the reply and never ends the command.
struct RfqReplyFault {
  std::string reason;
};

class RfqWorkflowCallBudget {
 public:
  explicit RfqWorkflowCallBudget(std::int64_t limit) : limit_(limit) {}
  [[nodiscard]] bool Take();
  [[nodiscard]] std::int64_t Used() const;

 private:
  mutable std::mutex mu_;
  std::int64_t limit_;
  std::int64_t used_ = 0;
};

struct RfqCallOutcome {
  Json payload;  // the last successful reply's payload; null when none
  bool hasPayload = false;
  std::string reason;
  std::string code;
  std::string message;
  std::int64_t attempts = 0;
};

struct RfqInspection {
  std::string reason;
  std::string code;
  std::string message;
};
using RfqPayloadInspector = std::function<RfqInspection(const Json& payload)>;
using RfqDetailMatcher = std::function<bool(const Json& object)>;

[[nodiscard]] bool rfqIsRetryableReason(std::string_view reason);
[[nodiscard]] RfqCallOutcome rfqInvokeWorkflowToolWithMaxAttempts(const ctx::Context& context, const RfqToolCaller& call,
                                                                  const Json& params, RfqWorkflowCallBudget& budget,
                                                                  const RfqPayloadInspector& inspect,
                                                                  std::int64_t maxAttempts,
                                                                  const RfqExecHooks& hooks = {});
[[nodiscard]] RfqCallOutcome rfqInvokeSingleDetailToolWithInspector(const ctx::Context& context,
                                                                    const RfqToolCaller& call, const Json& params,
                                                                    RfqWorkflowCallBudget& budget,
                                                                    const RfqPayloadInspector& inspect,
                                                                    const RfqExecHooks& hooks = {});
[[nodiscard]] RfqInspection rfqInspectExplicitDetailFailure(const Json& payload, int depth);
[[nodiscard]] RfqInspection rfqInspectDetailPayload(const Json& payload);
[[nodiscard]] RfqInspection rfqInspectSingleDetailPayload(const Json& payload);
[[nodiscard]] RfqInspection rfqInspectQuotePayload(const Json& payload);
[[nodiscard]] bool rfqLooksLikeRFQDetail(const Json& object);
// A batch answer unwraps to its list of details, a single one to one detail.
enum class RfqDetailShape { Single, Batch };
[[nodiscard]] std::expected<Json, RfqReplyFault> rfqUnwrapRFQDetailPayloadWithMatcher(const Json& payload,
                                                                                      RfqDetailShape shape, int depth,
                                                                                      const RfqDetailMatcher& matcher);
[[nodiscard]] std::expected<Json, RfqReplyFault> rfqExtractRFQSingleDetail(const Json& payload);
[[nodiscard]] std::expected<std::vector<Json>, RfqReplyFault> rfqExtractRFQBatchDetails(const Json& payload);

struct RfqBatchMaps {
  Json success = Json::object();
  Json failure = Json::object();
  bool found = false;
  std::string reason;
};
[[nodiscard]] RfqBatchMaps rfqExtractBatchMapsAtDepth(const Json& payload, int depth);
[[nodiscard]] std::optional<Json> rfqFirstMCPTextJSON(const Json& object);
using RfqBatchKeyIndex = std::map<std::string, std::vector<std::size_t>>;
[[nodiscard]] std::expected<RfqBatchKeyIndex, RfqReplyFault> rfqValidateBatchMapKeys(
    const std::vector<RfqPreparedTarget>& targets, const Json& success, const Json& failure);
// (code, message) of a failure-map value; nullopt unless a non-blank text.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> rfqBatchFailureText(const Json& value);
[[nodiscard]] std::optional<std::string> rfqClassifyDetailBusinessCode(std::string_view code);
[[nodiscard]] std::string rfqClassifyDetailBusinessFailure(std::string_view code, std::string_view message);
[[nodiscard]] bool rfqDetailHasNonEmptyField(const Json& object, std::span<const std::string_view> keys);
[[nodiscard]] errors::Error rfqMissingDetailToolError(std::string_view tool);
// The first non-blank text of the keys, trimmed.
[[nodiscard]] std::string rfqFirstText(const Json& object, std::span<const std::string_view> keys);

// --- results and files ------------------------------------------------------------

struct RfqDetailItemResult {
  std::string TargetRef;
  bool HasTarget = false;
  std::string TargetType;
  std::string TargetValue;
  std::string Status;
  std::int64_t Attempts = 0;
  Json Detail;  // null when absent
  bool HasError = false;
  std::string ErrorReason;
  bool ErrorRetryable = false;
};

[[nodiscard]] std::string rfqStatusForReason(std::string_view reason);
[[nodiscard]] RfqDetailItemResult rfqResultFromOutcome(std::string_view targetRef, std::string_view reason,
                                                       std::int64_t attempts);
// How a failed target's result reads beside its reason: not retryable and no
// attempt unless the caller says so.
struct RfqFailure {
  bool retryable = false;
  std::int64_t attempts = 0;
};
// An error result of `status`'s vocabulary with the reason.
[[nodiscard]] RfqDetailItemResult rfqFailedResult(std::string_view targetRef, std::string_view status,
                                                  std::string_view reason, RfqFailure failure = {});
// The payload as written to the result file, and as printed.
enum class RfqPayloadFor { File, Stdout };
// One item as `target` takes it: the result file keeps each item's target,
// the printed copy leaves it out.
[[nodiscard]] Json rfqDetailItemJSON(const RfqDetailItemResult& item, RfqPayloadFor target);
using RfqResultsByKey = std::map<std::string, RfqDetailItemResult>;
[[nodiscard]] std::vector<RfqDetailItemResult> rfqExpandTargetResults(const std::vector<RfqPreparedTarget>& prepared,
                                                                      const RfqResultsByKey* results);

struct RfqDetailEmitRequest {
  std::string runRoot;
  std::string fileName;
  std::vector<RfqDetailItemResult> items;
  std::int64_t callsUsed = 0;
  std::int64_t inlineLimit = 10;
  bool contactsIncluded = false;
  bool cleanupFailed = false;
  std::string complianceNotice;
};
[[nodiscard]] Json rfqDetailWorkflowPayload(const RfqDetailEmitRequest& request, RfqPayloadFor target);
[[nodiscard]] std::expected<void, errors::Error> rfqEmitDetailWorkflowResult(cobracmd::Command& cmd,
                                                                            const RfqDetailEmitRequest& request);
// Removes the loaded target file when it is a clean-up candidate; true when
// it is still there afterwards.
[[nodiscard]] bool rfqCleanupTargetInput(cobracmd::Command& cmd, const RfqLoadedTargets& loaded,
                                         std::string_view runRoot, const std::vector<std::string>& protectedPaths);
[[nodiscard]] bool rfqRegularFileInsideRoot(std::string_view path, std::string_view root);
[[nodiscard]] bool rfqPathMatchesAny(std::string_view path, const std::vector<std::string>& paths);
void rfqWriteSecureRaw(std::string_view runRoot, std::string_view kind, std::int64_t seq, const Json& payload);

// The options of `detail` and `quote-detail`.
struct RfqDetailWorkflowOptions {
  std::string JSONFile;
  std::string RunRoot;
  bool Yes = false;
  std::int64_t MaxTotalSeconds = 120;
  std::int64_t InlineLimit = 10;
  bool KeepRaw = false;
};

struct RfqSingleLookup {
  RfqDetailItemResult result;
  Json raw;
  bool hasRaw = false;
};

// What both lookup commands do before their first call: the target file read
// and its targets prepared and deduplicated, the confirmation checked, and
// the consumed file cleaned up; `emit` is ready but for items and calls.
struct RfqLookupKind {
  std::vector<std::string_view> accepted;
  std::string resultFile;
  std::function<bool(const std::vector<RfqPreparedTarget>& kept)> needsConfirmation;
  std::string confirmationMessage;
};
struct RfqLookupStart {
  RfqLoadedTargets loaded;
  std::vector<RfqPreparedTarget> prepared;
  std::vector<RfqPreparedTarget> kept;
  RfqDetailEmitRequest emit;
};
[[nodiscard]] std::expected<RfqLookupStart, errors::Error> rfqStartLookup(cobracmd::Command& cmd,
                                                                         const RfqDetailWorkflowOptions& options,
                                                                         const RfqLookupKind& kind);

// Runs task(i) for every i below n on worker threads, at most `width` at
// once and started in order. Each task fills only its own slot; `finished(i)`
// runs on the calling thread once task i is done, and a true answer starts no
// further task (those running are still awaited). Returns which tasks ran.
[[nodiscard]] std::vector<bool> rfqRunInOrderBounded(std::size_t n, std::size_t width,
                                                     const std::function<void(std::size_t)>& task,
                                                     const std::function<bool(std::size_t)>& finished);

// The command of a lookup with the shared flags.
struct RfqLookupCommandText {
  std::string use;
  std::string shortText;
  std::string jsonFileHelp;
  std::string yesHelp;
  std::int64_t maxTotalSeconds = 60;
  std::vector<std::string> targetTypes;  // the target types the file may name
  std::string exampleType, exampleValue;  // one target of the example file
};
using RfqLookupRunFunc = std::expected<void, errors::Error> (*)(cobracmd::Command& cmd, const BatchCatalogLoader& load,
                                                                const RfqDetailWorkflowOptions& options);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newRFQLookupCommand(const WorkflowGroupInputs& inputs,
                                                                     const RfqLookupCommandText& text,
                                                                     RfqLookupRunFunc run);

// One single lookup with its inspector and extractor: the result (the
// detail when found), the reply, and `paramFailure` as the invalid reason
// when the target gives no parameters.
using RfqDetailExtractor = std::function<std::expected<Json, RfqReplyFault>(const Json& payload)>;
[[nodiscard]] RfqSingleLookup rfqRunSingleLookup(const ctx::Context& context, const RfqToolCaller& call,
                                                 const RfqPreparedTarget& target, RfqWorkflowCallBudget& budget,
                                                 const RfqPayloadInspector& inspect, const RfqDetailExtractor& extract,
                                                 std::string_view paramFailure, const RfqExecHooks& hooks);

// --- rfq detail ------------------------------------------------------------------

inline constexpr std::string_view kRFQDetailTool = "rfq-detail-search";
inline constexpr std::string_view kRFQDetailBatchTool = "rfq-detail-search-batch";
inline constexpr std::string_view kRFQExternalDetailTool = "external_rfq_detail_search";
inline constexpr std::int64_t kRFQDetailCallBudget = 60;

// The tools a `detail` run calls; absent ones stay empty.
struct RfqDetailTools {
  std::optional<RfqToolCaller> single;
  std::optional<RfqToolCaller> batch;
  std::optional<RfqToolCaller> external;
};

[[nodiscard]] RfqSingleLookup rfqRunSingleRFQDetail(const ctx::Context& context, const RfqToolCaller& call,
                                                    const RfqPreparedTarget& target, RfqWorkflowCallBudget& budget,
                                                    const RfqExecHooks& hooks = {});
[[nodiscard]] RfqSingleLookup rfqRunSingleExternalDetail(const ctx::Context& context, const RfqToolCaller& call,
                                                         const RfqPreparedTarget& target, RfqWorkflowCallBudget& budget,
                                                         const RfqExecHooks& hooks = {});
// The results in chunk order, or a reason for the whole chunk.
[[nodiscard]] std::expected<std::vector<RfqDetailItemResult>, RfqReplyFault> rfqRFQDetailResultsFromBatchMaps(
    const std::vector<RfqPreparedTarget>& chunk, const Json& success, const Json& failure, std::int64_t attempts);
[[nodiscard]] std::string rfqClassifyRFQDetailMapFailure(std::string_view code, std::string_view message);

struct RfqDetailRecoveryResult {
  RfqPreparedTarget Target;
  RfqDetailItemResult Result;
  Json Raw;
  bool HasRaw = false;
};
[[nodiscard]] std::vector<RfqDetailRecoveryResult> rfqRecoverAmbiguousDetailChunk(
    const ctx::Context& context, const RfqToolCaller& call, const std::vector<RfqPreparedTarget>& chunk,
    RfqWorkflowCallBudget& budget, const RfqExecHooks& hooks = {});
[[nodiscard]] bool rfqIsDetailStopReason(std::string_view reason);

// One `detail` run after the targets were prepared and the tools found: the
// results by key, with the raw replies written on the way when asked.
struct RfqDetailRun {
  const RfqDetailTools* tools = nullptr;
  RfqWorkflowCallBudget* budget = nullptr;
  bool keepRaw = false;
  std::string runRoot;
  std::int64_t rawSeq = 0;
  RfqExecHooks hooks;
};
[[nodiscard]] RfqResultsByKey rfqRunDetailLookups(const ctx::Context& context, RfqDetailRun& run,
                                                  const std::vector<RfqPreparedTarget>& kept);

// External lookups.
[[nodiscard]] RfqInspection rfqInspectExternalDetailPayload(const Json& payload);
[[nodiscard]] std::expected<Json, RfqReplyFault> rfqExtractExternalDetail(const Json& payload);
[[nodiscard]] Json rfqCompactExternalDetail(const Json& normalized);
[[nodiscard]] bool rfqLooksLikeExternalRFQDetail(const Json& object);
void rfqDispatchExternalDetails(const ctx::Context& context, RfqDetailRun& run,
                                const std::vector<RfqPreparedTarget>& external, RfqResultsByKey& results);

// --- rfq quote-detail ----------------------------------------------------------------

inline constexpr std::string_view kRFQQuoteDetailTool = "rfq-quote-detail";
inline constexpr std::string_view kRFQQuoteDetailBatchTool = "rfq-quote-detail-batch";
inline constexpr std::int64_t kRFQQuoteCallBudget = 15;
inline constexpr std::size_t kRFQQuoteChunkSize = 10;
inline constexpr std::size_t kRFQQuoteChunksInFlight = 3;
inline constexpr std::string_view kRFQContactNotice = "以上联系方式仅在您成功报价后可见，请勿用于非业务目的";

struct RfqQuoteDetailChunkResult {
  std::vector<RfqPreparedTarget> Targets;
  std::vector<RfqDetailItemResult> Results;
  Json Raw;
  bool HasRaw = false;
  bool ContainsContacts = false;
  bool StopDispatch = false;
};

[[nodiscard]] std::vector<std::vector<RfqPreparedTarget>> rfqQuoteDetailChunksByType(
    const std::vector<RfqPreparedTarget>& dispatch);
[[nodiscard]] RfqQuoteDetailChunkResult rfqRunQuoteDetailChunk(const ctx::Context& context, const RfqToolCaller& batch,
                                                               const std::vector<RfqPreparedTarget>& chunk,
                                                               RfqWorkflowCallBudget& budget, bool includeContacts,
                                                               const RfqExecHooks& hooks = {});
[[nodiscard]] std::vector<RfqQuoteDetailChunkResult> rfqRunQuoteDetailChunks(
    const ctx::Context& context, const RfqToolCaller& batch, const std::vector<std::vector<RfqPreparedTarget>>& chunks,
    RfqWorkflowCallBudget& budget, bool includeContacts, const RfqExecHooks& hooks = {});
struct RfqSingleQuoteLookup {
  RfqDetailItemResult result;
  Json raw;
  bool hasRaw = false;
  bool containsContacts = false;
};
[[nodiscard]] RfqSingleQuoteLookup rfqRunSingleQuoteDetail(const ctx::Context& context, const RfqToolCaller& single,
                                                           const RfqPreparedTarget& target,
                                                           RfqWorkflowCallBudget& budget, bool includeContacts,
                                                           const RfqExecHooks& hooks = {});

// Quote replies.
struct RfqQuoteBatchReading {
  std::vector<RfqDetailItemResult> results;
  bool containsContacts = false;
  std::string failure;
};
[[nodiscard]] RfqQuoteBatchReading rfqQuoteResultsFromBatchPayload(const std::vector<RfqPreparedTarget>& targets,
                                                                   const Json& payload, std::int64_t attempts,
                                                                   bool includeContacts);
[[nodiscard]] RfqQuoteBatchReading rfqQuoteResultsFromBatchMaps(const std::vector<RfqPreparedTarget>& targets,
                                                                const Json& success, const Json& failure,
                                                                std::int64_t attempts, bool includeContacts);
[[nodiscard]] std::expected<std::vector<Json>, RfqReplyFault> rfqExtractQuoteBatchItems(const Json& payload);
[[nodiscard]] std::pair<RfqDetailItemResult, bool> rfqParseQuoteEnvelope(const RfqPreparedTarget& target,
                                                                         const Json& item, std::int64_t attempts,
                                                                         bool includeContacts);
[[nodiscard]] bool rfqQuoteEnvelopeEchoMatches(const RfqPreparedTarget& target, const Json& item);
[[nodiscard]] std::expected<Json, RfqReplyFault> rfqExtractQuoteSingleDetail(const Json& payload);
[[nodiscard]] Json rfqStripQuoteEnvelopeFields(const Json& object);
[[nodiscard]] std::pair<Json, bool> rfqPrepareQuoteDetail(const Json& detail, bool includeContacts);
[[nodiscard]] bool rfqIsQuoteDetail(const Json& object);

// --- rfq quote-history ------------------------------------------------------------------

inline constexpr std::string_view kRFQQuoteHistoryTool = "rfq-quote-history-search";
inline constexpr std::string_view kQuoteHistoryReportFile = "RFQ报价历史记录.md";
inline constexpr std::string_view kQuoteHistoryRawFile = "rfq_quote_history.json";

struct RfqQuoteHistoryOptions {
  std::string StartDate;
  std::string EndDate;
  std::string Status;
  std::string LoginID;
  std::int64_t MaxPages = 30;
  std::int64_t PageSize = 20;
  std::string OutputDir = ".";
  std::string Columns;
  std::string Keyword;
};

struct RfqQuoteHistoryItem {
  Json RfqID;
  std::string RfqTitle, RfqURL, RfqCreateTime, BuyerName, BuyerLevel, BuyerCountry;
  Json QuoteID;
  std::string QuoteTitle, QuoteURL, QuoteCreateTime, LoginID, DocumentaryStatus;
  Json QuotationTags;  // a list, or null
  std::vector<std::string> QuotationTagLabels;
};
[[nodiscard]] Json rfqQuoteHistoryItemJSON(const RfqQuoteHistoryItem& item);

// The business zone as seconds east of UTC at an instant, and its name;
// "Asia/Shanghai", else a fixed "CST" at UTC+8.
struct RfqBusinessZone {
  std::string name;
  std::function<std::int64_t(std::int64_t utcSeconds)> offsetAt;
  // Unix seconds of a local wall-clock time given as seconds since 1970-01-01 local.
  std::function<std::int64_t(std::int64_t localSeconds)> toUTC;
};
using RfqZoneLookup = std::function<std::optional<RfqBusinessZone>(std::string_view name)>;
[[nodiscard]] RfqBusinessZone rfqQuoteHistoryZone(const RfqZoneLookup& lookup = {});

struct RfqQuoteHistoryPage {
  std::vector<RfqQuoteHistoryItem> records;
  std::int64_t totalNum = 0;
  std::int64_t totalPage = 0;
  bool hasTotalPage = false;
};
[[nodiscard]] std::expected<RfqQuoteHistoryPage, errors::Error> parseQuoteHistoryResponse(const Json& reply,
                                                                                         const RfqBusinessZone& zone);
[[nodiscard]] errors::Error quoteHistoryMalformedResponseError(std::string_view detail);
[[nodiscard]] errors::Error quoteHistoryBusinessResponseError(const Json& reply);
[[nodiscard]] std::string formatDateField(const Json& value, const RfqBusinessZone& zone);
[[nodiscard]] std::string quoteHistoryDedupKey(const RfqQuoteHistoryItem& item);
// Unix seconds of a quote time read in the business zone.
[[nodiscard]] std::optional<std::int64_t> parseQuoteHistorySortTime(std::string_view text,
                                                                   const RfqBusinessZone& zone);
void sortQuoteHistoryItems(std::vector<RfqQuoteHistoryItem>& items, const RfqBusinessZone& zone);

struct RfqQuoteHistoryPagination {
  std::vector<RfqQuoteHistoryItem> records;
  std::int64_t totalRecords = 0;
  bool sourceComplete = true;
  std::string stoppedReason;
  std::int64_t nextPage = 0;
  std::int64_t failedPage = 0;
  std::string pageErrorReason;
  std::string pageErrorMessage;
};
[[nodiscard]] std::expected<RfqQuoteHistoryPagination, errors::Error> paginateRFQQuoteHistory(
    const ctx::Context& context, const RfqToolCaller& call, std::int64_t maxPages, std::int64_t pageSize,
    const Json& baseParams, const RfqBusinessZone& zone);
[[nodiscard]] errors::Error newQuoteHistoryQueryError(const errors::Error& err, bool contextEnded);
[[nodiscard]] std::string quoteHistoryRegisteredReason(std::string_view reason, const errors::Error& cause = {});
[[nodiscard]] bool shouldPreserveQuoteHistoryMCPError(const errors::Error& err);
[[nodiscard]] std::string quoteHistoryErrorMessage(const errors::Error& err);

struct RfqQuoteHistoryStats {
  std::map<std::string, std::int64_t> ByDate, ByStatus, ByAccount;
};
[[nodiscard]] RfqQuoteHistoryStats buildQuoteHistoryStats(const std::vector<RfqQuoteHistoryItem>& items);

// The dates a run asks for: the given ones or the default week, checked.
struct RfqQuoteHistoryRange {
  std::string start;
  std::string end;
};
[[nodiscard]] std::expected<RfqQuoteHistoryRange, errors::Error> rfqResolveQuoteHistoryRange(
    std::string_view startFlag, std::string_view endFlag, std::chrono::system_clock::time_point now,
    const RfqBusinessZone& zone);

// Report.
struct RfqQuoteHistoryColumn {
  std::string Key;
  std::string Title;
  std::function<std::string(const RfqQuoteHistoryItem&)> Render;
};
[[nodiscard]] const std::map<std::string, const RfqQuoteHistoryColumn*>& quoteHistoryColumnRegistry();
[[nodiscard]] std::expected<std::vector<const RfqQuoteHistoryColumn*>, errors::Error> resolveQuoteHistoryColumns(
    std::string_view text);
[[nodiscard]] std::string normalizeQuoteHistoryColumnKey(std::string_view name);
[[nodiscard]] std::vector<RfqQuoteHistoryItem> filterQuoteHistoryItems(const std::vector<RfqQuoteHistoryItem>& items,
                                                                       std::string_view keyword);
[[nodiscard]] std::vector<std::string> quoteHistoryTagLabels(const Json& tags);
[[nodiscard]] std::string quoteHistoryTagsText(const std::vector<std::string>& labels);
[[nodiscard]] std::string quoteHistoryMarkdownCell(std::string_view text);
[[nodiscard]] std::string quoteHistoryMarkdownLabel(std::string_view text);
[[nodiscard]] std::string quoteHistoryMarkdownLink(std::string_view label, std::string_view link);
[[nodiscard]] std::string normalizeQuoteHistoryDisplayURL(std::string_view link);
[[nodiscard]] std::string quoteHistoryReportText(const std::vector<RfqQuoteHistoryItem>& items, std::string_view start,
                                                 std::string_view end, std::string_view keyword,
                                                 const std::vector<const RfqQuoteHistoryColumn*>& columns);
[[nodiscard]] std::expected<void, errors::Error> writeQuoteHistoryReport(
    std::string_view path, const std::vector<RfqQuoteHistoryItem>& items, std::string_view start,
    std::string_view end, std::string_view keyword, const std::vector<const RfqQuoteHistoryColumn*>& columns);

}  // namespace sellbox::app::rfq
