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

inline constexpr std::size_t kMaxTargets = 50;

struct TargetEntry {
  std::string TargetRef;
  std::string Type;
  std::string Value;
};

struct TargetInput {
  std::vector<TargetEntry> Targets;
  bool IncludeContacts = false;
};

// The target file as loaded: its targets, the contacts switch and the
// clean-up path with its candidate flag.
struct LoadedTargets {
  TargetInput input;
  std::string cleanupPath;
  bool cleanup = false;
};

struct PreparedTarget {
  std::string TargetRef;
  std::string Type;
  std::string Value;
  std::string Key;      // type, NUL, value (canonical decimal for the numeric types)
  std::string Invalid;  // empty for a valid target
};

// Binds a decoded value to the target-file record (keys without regard to
// case); the binding error on failure.
[[nodiscard]] std::expected<TargetInput, errors::Error> bindTargetInput(const Json& value);
[[nodiscard]] std::expected<LoadedTargets, errors::Error> loadTargetInput(std::string_view path);
[[nodiscard]] std::expected<std::vector<PreparedTarget>, errors::Error> prepareTargets(
    const std::vector<TargetEntry>& targets, const std::vector<std::string_view>& accepted);
[[nodiscard]] std::expected<std::int64_t, errors::Error> parsePositiveInt64(std::string_view text);
[[nodiscard]] bool validTargetURL(std::string_view text);
[[nodiscard]] bool knownTargetURLTypeMismatch(std::string_view type, std::string_view link);
[[nodiscard]] bool hostMatchesDomain(std::string_view host, std::string_view domain);
// The domains of the two external sourcing marketplaces, one each.
[[nodiscard]] const std::vector<std::string>& externalMarketplaceDomains();
[[nodiscard]] std::expected<Json, errors::Error> targetSingleParams(const PreparedTarget& target);
[[nodiscard]] std::expected<Json, errors::Error> targetBatchDetailParams(
    std::string_view type, const std::vector<PreparedTarget>& targets);
[[nodiscard]] std::expected<Json, errors::Error> targetBatchQuoteParams(
    std::string_view type, const std::vector<PreparedTarget>& targets);
[[nodiscard]] std::expected<std::string, errors::Error> targetBatchMapKey(const PreparedTarget& target);
// The valid targets, first of each key, in input order.
[[nodiscard]] std::vector<PreparedTarget> dedupTargets(const std::vector<PreparedTarget>& prepared);

// --- calls ----------------------------------------------------------------------

// A reply that gives no usable detail, named by the reason its targets'
// results carry: it classifies the reply and never ends the command.
struct ReplyFault {
  std::string reason;
};

class WorkflowCallBudget {
 public:
  explicit WorkflowCallBudget(std::int64_t limit) : limit_(limit) {}
  [[nodiscard]] bool Take();
  [[nodiscard]] std::int64_t Used() const;

 private:
  mutable std::mutex mu_;
  std::int64_t limit_;
  std::int64_t used_ = 0;
};

struct CallOutcome {
  Json payload;  // the last successful reply's payload; null when none
  bool hasPayload = false;
  std::string reason;
  std::string code;
  std::string message;
  std::int64_t attempts = 0;
};

struct Inspection {
  std::string reason;
  std::string code;
  std::string message;
};
using PayloadInspector = std::function<Inspection(const Json& payload)>;
using DetailMatcher = std::function<bool(const Json& object)>;

[[nodiscard]] bool isRetryableReason(std::string_view reason);
[[nodiscard]] CallOutcome invokeWorkflowToolWithMaxAttempts(const ctx::Context& context, const ToolCaller& call,
                                                                  const Json& params, WorkflowCallBudget& budget,
                                                                  const PayloadInspector& inspect,
                                                                  std::int64_t maxAttempts,
                                                                  const ExecHooks& hooks = {});
[[nodiscard]] CallOutcome invokeSingleDetailToolWithInspector(const ctx::Context& context,
                                                                    const ToolCaller& call, const Json& params,
                                                                    WorkflowCallBudget& budget,
                                                                    const PayloadInspector& inspect,
                                                                    const ExecHooks& hooks = {});
[[nodiscard]] Inspection inspectExplicitDetailFailure(const Json& payload, int depth);
[[nodiscard]] Inspection inspectDetailPayload(const Json& payload);
[[nodiscard]] Inspection inspectSingleDetailPayload(const Json& payload);
[[nodiscard]] Inspection inspectQuotePayload(const Json& payload);
[[nodiscard]] bool looksLikeRFQDetail(const Json& object);
// A batch answer unwraps to its list of details, a single one to one detail.
enum class DetailShape { Single, Batch };
[[nodiscard]] std::expected<Json, ReplyFault> unwrapRFQDetailPayloadWithMatcher(const Json& payload,
                                                                                      DetailShape shape, int depth,
                                                                                      const DetailMatcher& matcher);
[[nodiscard]] std::expected<Json, ReplyFault> extractRFQSingleDetail(const Json& payload);
[[nodiscard]] std::expected<std::vector<Json>, ReplyFault> extractRFQBatchDetails(const Json& payload);

struct BatchMaps {
  Json success = Json::object();
  Json failure = Json::object();
  bool found = false;
  std::string reason;
};
[[nodiscard]] BatchMaps extractBatchMapsAtDepth(const Json& payload, int depth);
[[nodiscard]] std::optional<Json> firstMCPTextJSON(const Json& object);
using BatchKeyIndex = std::map<std::string, std::vector<std::size_t>>;
[[nodiscard]] std::expected<BatchKeyIndex, ReplyFault> validateBatchMapKeys(
    const std::vector<PreparedTarget>& targets, const Json& success, const Json& failure);
// (code, message) of a failure-map value; nullopt unless a non-blank text.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> batchFailureText(const Json& value);
[[nodiscard]] std::optional<std::string> classifyDetailBusinessCode(std::string_view code);
[[nodiscard]] std::string classifyDetailBusinessFailure(std::string_view code, std::string_view message);
[[nodiscard]] bool detailHasNonEmptyField(const Json& object, std::span<const std::string_view> keys);
[[nodiscard]] errors::Error missingDetailToolError(std::string_view tool);
// The first non-blank text of the keys, trimmed.
[[nodiscard]] std::string firstText(const Json& object, std::span<const std::string_view> keys);

// --- results and files ------------------------------------------------------------

struct DetailItemResult {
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

[[nodiscard]] std::string statusForReason(std::string_view reason);
[[nodiscard]] DetailItemResult resultFromOutcome(std::string_view targetRef, std::string_view reason,
                                                       std::int64_t attempts);
// How a failed target's result reads beside its reason: not retryable and no
// attempt unless the caller says so.
struct Failure {
  bool retryable = false;
  std::int64_t attempts = 0;
};
// An error result of `status`'s vocabulary with the reason.
[[nodiscard]] DetailItemResult failedResult(std::string_view targetRef, std::string_view status,
                                                  std::string_view reason, Failure failure = {});
// The payload as written to the result file, and as printed.
enum class PayloadFor { File, Stdout };
// One item as `target` takes it: the result file keeps each item's target,
// the printed copy leaves it out.
[[nodiscard]] Json detailItemJSON(const DetailItemResult& item, PayloadFor target);
using ResultsByKey = std::map<std::string, DetailItemResult>;
[[nodiscard]] std::vector<DetailItemResult> expandTargetResults(const std::vector<PreparedTarget>& prepared,
                                                                      const ResultsByKey* results);

struct DetailEmitRequest {
  std::string runRoot;
  std::string fileName;
  std::vector<DetailItemResult> items;
  std::int64_t callsUsed = 0;
  std::int64_t inlineLimit = 10;
  bool contactsIncluded = false;
  bool cleanupFailed = false;
  std::string complianceNotice;
};
[[nodiscard]] Json detailWorkflowPayload(const DetailEmitRequest& request, PayloadFor target);
[[nodiscard]] std::expected<void, errors::Error> emitDetailWorkflowResult(cobracmd::Command& cmd,
                                                                            const DetailEmitRequest& request);
// Removes the loaded target file when it is a clean-up candidate; true when
// it is still there afterwards.
[[nodiscard]] bool cleanupTargetInput(cobracmd::Command& cmd, const LoadedTargets& loaded,
                                         std::string_view runRoot, const std::vector<std::string>& protectedPaths);
[[nodiscard]] bool regularFileInsideRoot(std::string_view path, std::string_view root);
[[nodiscard]] bool pathMatchesAny(std::string_view path, const std::vector<std::string>& paths);
void writeSecureRaw(std::string_view runRoot, std::string_view kind, std::int64_t seq, const Json& payload);

// The options of `detail` and `quote-detail`.
struct DetailWorkflowOptions {
  std::string JSONFile;
  std::string RunRoot;
  bool Yes = false;
  std::int64_t MaxTotalSeconds = 120;
  std::int64_t InlineLimit = 10;
  bool KeepRaw = false;
};

struct SingleLookup {
  DetailItemResult result;
  Json raw;
  bool hasRaw = false;
};

// What both lookup commands do before their first call: the target file read
// and its targets prepared and deduplicated, the confirmation checked, and
// the consumed file cleaned up; `emit` is ready but for items and calls.
struct LookupKind {
  std::vector<std::string_view> accepted;
  std::string resultFile;
  std::function<bool(const std::vector<PreparedTarget>& kept)> needsConfirmation;
  std::string confirmationMessage;
};
struct LookupStart {
  LoadedTargets loaded;
  std::vector<PreparedTarget> prepared;
  std::vector<PreparedTarget> kept;
  DetailEmitRequest emit;
};
[[nodiscard]] std::expected<LookupStart, errors::Error> startLookup(cobracmd::Command& cmd,
                                                                         const DetailWorkflowOptions& options,
                                                                         const LookupKind& kind);

// Runs task(i) for every i below n on worker threads, at most `width` at
// once and started in order. Each task fills only its own slot; `finished(i)`
// runs on the calling thread once task i is done, and a true answer starts no
// further task (those running are still awaited). Returns which tasks ran.
[[nodiscard]] std::vector<bool> runInOrderBounded(std::size_t n, std::size_t width,
                                                     const std::function<void(std::size_t)>& task,
                                                     const std::function<bool(std::size_t)>& finished);

// The command of a lookup with the shared flags.
struct LookupCommandText {
  std::string use;
  std::string shortText;
  std::string jsonFileHelp;
  std::string yesHelp;
  std::int64_t maxTotalSeconds = 60;
  std::vector<std::string> targetTypes;  // the target types the file may name
  std::string exampleType, exampleValue;  // one target of the example file
};
using LookupRunFunc = std::expected<void, errors::Error> (*)(cobracmd::Command& cmd, const BatchCatalogLoader& load,
                                                                const DetailWorkflowOptions& options);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newRFQLookupCommand(const WorkflowGroupInputs& inputs,
                                                                     const LookupCommandText& text,
                                                                     LookupRunFunc run);

// One single lookup with its inspector and extractor: the result (the
// detail when found), the reply, and `paramFailure` as the invalid reason
// when the target gives no parameters.
using DetailExtractor = std::function<std::expected<Json, ReplyFault>(const Json& payload)>;
[[nodiscard]] SingleLookup runSingleLookup(const ctx::Context& context, const ToolCaller& call,
                                                 const PreparedTarget& target, WorkflowCallBudget& budget,
                                                 const PayloadInspector& inspect, const DetailExtractor& extract,
                                                 std::string_view paramFailure, const ExecHooks& hooks);

// --- rfq detail ------------------------------------------------------------------

inline constexpr std::string_view kDetailTool = "rfq-detail-search";
inline constexpr std::string_view kDetailBatchTool = "rfq-detail-search-batch";
inline constexpr std::string_view kExternalDetailTool = "external_rfq_detail_search";
inline constexpr std::int64_t kDetailCallBudget = 60;

// The tools a `detail` run calls; absent ones stay empty.
struct DetailTools {
  std::optional<ToolCaller> single;
  std::optional<ToolCaller> batch;
  std::optional<ToolCaller> external;
};

[[nodiscard]] SingleLookup runSingleRFQDetail(const ctx::Context& context, const ToolCaller& call,
                                                    const PreparedTarget& target, WorkflowCallBudget& budget,
                                                    const ExecHooks& hooks = {});
[[nodiscard]] SingleLookup runSingleExternalDetail(const ctx::Context& context, const ToolCaller& call,
                                                         const PreparedTarget& target, WorkflowCallBudget& budget,
                                                         const ExecHooks& hooks = {});
// The results in chunk order, or a reason for the whole chunk.
[[nodiscard]] std::expected<std::vector<DetailItemResult>, ReplyFault> detailResultsFromBatchMaps(
    const std::vector<PreparedTarget>& chunk, const Json& success, const Json& failure, std::int64_t attempts);
[[nodiscard]] std::string classifyRFQDetailMapFailure(std::string_view code, std::string_view message);

struct DetailRecoveryResult {
  PreparedTarget Target;
  DetailItemResult Result;
  Json Raw;
  bool HasRaw = false;
};
[[nodiscard]] std::vector<DetailRecoveryResult> recoverAmbiguousDetailChunk(
    const ctx::Context& context, const ToolCaller& call, const std::vector<PreparedTarget>& chunk,
    WorkflowCallBudget& budget, const ExecHooks& hooks = {});
[[nodiscard]] bool isDetailStopReason(std::string_view reason);

// One `detail` run after the targets were prepared and the tools found: the
// results by key, with the raw replies written on the way when asked.
struct DetailRun {
  const DetailTools* tools = nullptr;
  WorkflowCallBudget* budget = nullptr;
  bool keepRaw = false;
  std::string runRoot;
  std::int64_t rawSeq = 0;
  ExecHooks hooks;
};
[[nodiscard]] ResultsByKey runDetailLookups(const ctx::Context& context, DetailRun& run,
                                                  const std::vector<PreparedTarget>& kept);

// External lookups.
[[nodiscard]] Inspection inspectExternalDetailPayload(const Json& payload);
[[nodiscard]] std::expected<Json, ReplyFault> extractExternalDetail(const Json& payload);
[[nodiscard]] Json compactExternalDetail(const Json& normalized);
[[nodiscard]] bool looksLikeExternalRFQDetail(const Json& object);
void dispatchExternalDetails(const ctx::Context& context, DetailRun& run,
                                const std::vector<PreparedTarget>& external, ResultsByKey& results);

// --- rfq quote-detail ----------------------------------------------------------------

inline constexpr std::string_view kQuoteDetailTool = "rfq-quote-detail";
inline constexpr std::string_view kQuoteDetailBatchTool = "rfq-quote-detail-batch";
inline constexpr std::int64_t kQuoteCallBudget = 15;
inline constexpr std::size_t kQuoteChunkSize = 10;
inline constexpr std::size_t kQuoteChunksInFlight = 3;
inline constexpr std::string_view kContactNotice = "以上联系方式仅在您成功报价后可见，请勿用于非业务目的";

struct QuoteDetailChunkResult {
  std::vector<PreparedTarget> Targets;
  std::vector<DetailItemResult> Results;
  Json Raw;
  bool HasRaw = false;
  bool ContainsContacts = false;
  bool StopDispatch = false;
};

[[nodiscard]] std::vector<std::vector<PreparedTarget>> quoteDetailChunksByType(
    const std::vector<PreparedTarget>& dispatch);
[[nodiscard]] QuoteDetailChunkResult runQuoteDetailChunk(const ctx::Context& context, const ToolCaller& batch,
                                                               const std::vector<PreparedTarget>& chunk,
                                                               WorkflowCallBudget& budget, bool includeContacts,
                                                               const ExecHooks& hooks = {});
[[nodiscard]] std::vector<QuoteDetailChunkResult> runQuoteDetailChunks(
    const ctx::Context& context, const ToolCaller& batch, const std::vector<std::vector<PreparedTarget>>& chunks,
    WorkflowCallBudget& budget, bool includeContacts, const ExecHooks& hooks = {});
struct SingleQuoteLookup {
  DetailItemResult result;
  Json raw;
  bool hasRaw = false;
  bool containsContacts = false;
};
[[nodiscard]] SingleQuoteLookup runSingleQuoteDetail(const ctx::Context& context, const ToolCaller& single,
                                                           const PreparedTarget& target,
                                                           WorkflowCallBudget& budget, bool includeContacts,
                                                           const ExecHooks& hooks = {});

// Quote replies.
struct QuoteBatchReading {
  std::vector<DetailItemResult> results;
  bool containsContacts = false;
  std::string failure;
};
[[nodiscard]] QuoteBatchReading quoteResultsFromBatchPayload(const std::vector<PreparedTarget>& targets,
                                                                   const Json& payload, std::int64_t attempts,
                                                                   bool includeContacts);
[[nodiscard]] QuoteBatchReading quoteResultsFromBatchMaps(const std::vector<PreparedTarget>& targets,
                                                                const Json& success, const Json& failure,
                                                                std::int64_t attempts, bool includeContacts);
[[nodiscard]] std::expected<std::vector<Json>, ReplyFault> extractQuoteBatchItems(const Json& payload);
[[nodiscard]] std::pair<DetailItemResult, bool> parseQuoteEnvelope(const PreparedTarget& target,
                                                                         const Json& item, std::int64_t attempts,
                                                                         bool includeContacts);
[[nodiscard]] bool quoteEnvelopeEchoMatches(const PreparedTarget& target, const Json& item);
[[nodiscard]] std::expected<Json, ReplyFault> extractQuoteSingleDetail(const Json& payload);
[[nodiscard]] Json stripQuoteEnvelopeFields(const Json& object);
[[nodiscard]] std::pair<Json, bool> prepareQuoteDetail(const Json& detail, bool includeContacts);
[[nodiscard]] bool isQuoteDetail(const Json& object);

// --- rfq quote-history ------------------------------------------------------------------

inline constexpr std::string_view kQuoteHistoryTool = "rfq-quote-history-search";
inline constexpr std::string_view kQuoteHistoryReportFile = "RFQ报价历史记录.md";
inline constexpr std::string_view kQuoteHistoryRawFile = "rfq_quote_history.json";

struct QuoteHistoryOptions {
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

struct QuoteHistoryItem {
  Json RfqID;
  std::string RfqTitle, RfqURL, RfqCreateTime, BuyerName, BuyerLevel, BuyerCountry;
  Json QuoteID;
  std::string QuoteTitle, QuoteURL, QuoteCreateTime, LoginID, DocumentaryStatus;
  Json QuotationTags;  // a list, or null
  std::vector<std::string> QuotationTagLabels;
};
[[nodiscard]] Json quoteHistoryItemJSON(const QuoteHistoryItem& item);

// The business zone as seconds east of UTC at an instant, and its name;
// "Asia/Shanghai", else a fixed "CST" at UTC+8.
struct BusinessZone {
  std::string name;
  std::function<std::int64_t(std::int64_t utcSeconds)> offsetAt;
  // Unix seconds of a local wall-clock time given as seconds since 1970-01-01 local.
  std::function<std::int64_t(std::int64_t localSeconds)> toUTC;
};
using ZoneLookup = std::function<std::optional<BusinessZone>(std::string_view name)>;
[[nodiscard]] BusinessZone quoteHistoryZone(const ZoneLookup& lookup = {});

struct QuoteHistoryPage {
  std::vector<QuoteHistoryItem> records;
  std::int64_t totalNum = 0;
  std::int64_t totalPage = 0;
  bool hasTotalPage = false;
};
[[nodiscard]] std::expected<QuoteHistoryPage, errors::Error> parseQuoteHistoryResponse(const Json& reply,
                                                                                         const BusinessZone& zone);
[[nodiscard]] errors::Error quoteHistoryMalformedResponseError(std::string_view detail);
[[nodiscard]] errors::Error quoteHistoryBusinessResponseError(const Json& reply);
[[nodiscard]] std::string formatDateField(const Json& value, const BusinessZone& zone);
[[nodiscard]] std::string quoteHistoryDedupKey(const QuoteHistoryItem& item);
// Unix seconds of a quote time read in the business zone.
[[nodiscard]] std::optional<std::int64_t> parseQuoteHistorySortTime(std::string_view text,
                                                                   const BusinessZone& zone);
void sortQuoteHistoryItems(std::vector<QuoteHistoryItem>& items, const BusinessZone& zone);

struct QuoteHistoryPagination {
  std::vector<QuoteHistoryItem> records;
  std::int64_t totalRecords = 0;
  bool sourceComplete = true;
  std::string stoppedReason;
  std::int64_t nextPage = 0;
  std::int64_t failedPage = 0;
  std::string pageErrorReason;
  std::string pageErrorMessage;
};
[[nodiscard]] std::expected<QuoteHistoryPagination, errors::Error> paginateRFQQuoteHistory(
    const ctx::Context& context, const ToolCaller& call, std::int64_t maxPages, std::int64_t pageSize,
    const Json& baseParams, const BusinessZone& zone);
[[nodiscard]] errors::Error newQuoteHistoryQueryError(const errors::Error& err, bool contextEnded);
[[nodiscard]] std::string quoteHistoryRegisteredReason(std::string_view reason, const errors::Error& cause = {});
[[nodiscard]] bool shouldPreserveQuoteHistoryMCPError(const errors::Error& err);
[[nodiscard]] std::string quoteHistoryErrorMessage(const errors::Error& err);

struct QuoteHistoryStats {
  std::map<std::string, std::int64_t> ByDate, ByStatus, ByAccount;
};
[[nodiscard]] QuoteHistoryStats buildQuoteHistoryStats(const std::vector<QuoteHistoryItem>& items);

// The dates a run asks for: the given ones or the default week, checked.
struct QuoteHistoryRange {
  std::string start;
  std::string end;
};
[[nodiscard]] std::expected<QuoteHistoryRange, errors::Error> resolveQuoteHistoryRange(
    std::string_view startFlag, std::string_view endFlag, std::chrono::system_clock::time_point now,
    const BusinessZone& zone);

// Report.
struct QuoteHistoryColumn {
  std::string Key;
  std::string Title;
  std::function<std::string(const QuoteHistoryItem&)> Render;
};
[[nodiscard]] const std::map<std::string, const QuoteHistoryColumn*>& quoteHistoryColumnRegistry();
[[nodiscard]] std::expected<std::vector<const QuoteHistoryColumn*>, errors::Error> resolveQuoteHistoryColumns(
    std::string_view text);
[[nodiscard]] std::string normalizeQuoteHistoryColumnKey(std::string_view name);
[[nodiscard]] std::vector<QuoteHistoryItem> filterQuoteHistoryItems(const std::vector<QuoteHistoryItem>& items,
                                                                       std::string_view keyword);
[[nodiscard]] std::vector<std::string> quoteHistoryTagLabels(const Json& tags);
[[nodiscard]] std::string quoteHistoryTagsText(const std::vector<std::string>& labels);
[[nodiscard]] std::string quoteHistoryMarkdownCell(std::string_view text);
[[nodiscard]] std::string quoteHistoryMarkdownLabel(std::string_view text);
[[nodiscard]] std::string quoteHistoryMarkdownLink(std::string_view label, std::string_view link);
[[nodiscard]] std::string normalizeQuoteHistoryDisplayURL(std::string_view link);
[[nodiscard]] std::string quoteHistoryReportText(const std::vector<QuoteHistoryItem>& items, std::string_view start,
                                                 std::string_view end, std::string_view keyword,
                                                 const std::vector<const QuoteHistoryColumn*>& columns);
[[nodiscard]] std::expected<void, errors::Error> writeQuoteHistoryReport(
    std::string_view path, const std::vector<QuoteHistoryItem>& items, std::string_view start,
    std::string_view end, std::string_view keyword, const std::vector<const QuoteHistoryColumn*>& columns);

}  // namespace sellbox::app::rfq
