// The `rfq` group and `rfq search`: the driver that runs one search
// request from its file to the printed merged result.
#include <fmt/format.h>
#include "strutil/rfc3339.hpp"

#include <array>
#include <ctime>
#include <filesystem>
#include <thread>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_json_input.hpp"
#include "app/rfq/flags.hpp"
#include "app/rfq/reasons.hpp"
#include "catalogrun/catalog_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/version.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "app/rfq/command_frame.hpp"
#include "app/rfq/commands.hpp"
#include "app/rfq/search.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ctx/time_limit.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/lock.hpp"
#include "output/files.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {
namespace fs = std::filesystem;

namespace {

// How long a second invocation on a busy run directory waits for the first.
constexpr auto kRunLockWait = std::chrono::seconds(3);
// With a wait of 3 seconds this allows about 60 tries before a second invocation gives up.
constexpr auto kRunLockPoll = std::chrono::milliseconds(50);
constexpr std::string_view kRunLockName = "rfq_run";

// An id from the spec wins if sanitizeRunID leaves anything of it. Otherwise the id is built from
// the local time and random hex, as in rfq_YYYYMMDD_HHMMSS_ plus the hex part, so two searches
// started in the same second still get different names.
std::string runIdentifier(const Spec& spec) {
  if (std::string id = sanitizeRunID(spec.RunID); !id.empty()) return id;
  const std::string stamp = strutil::FormatLocalTime(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
  return fmt::format("rfq_{}_{}", stamp, randomHex(4));
}

// The run directory is one run: invocations on it take turns from reading
// the state to the merged result, so the budget and batch numbers hold.
std::expected<objectstore::LockHandle, errors::Error> lockRunDir(const std::string& runDir) {
  // The lock belongs to the run directory itself, so searches on different directories don't wait
  // for each other.
  const objectstore::LockManager locks = objectstore::NewLockManagerAt(runDir);
  objectstore::LockOptions options;
  options.RecoverOrphaned = true;
  // The steady clock keeps the wait at its set length even if the system time is changed
  // meanwhile.
  const auto until = std::chrono::steady_clock::now() + kRunLockWait;
  while (true) {
    auto held = locks.Acquire(kRunLockName, options);
    if (held) return held;
    // Only a lock held by someone else is worth waiting for. Any other error would not go away by
    // trying again, so it is returned at once with the directory's name.
    if (!objectcontract::HasErrorKind(held.error(), objectstore::ErrDownloadRuntimeLockHeld())) {
      return std::unexpected(errors::Wrapf(fmt::format("lock run directory {}", strutil::Quote(runDir)), held.error()));
    }
    // The time is checked after a failed try, so at least one attempt is made, and the last one
    // may fall slightly after the 3 seconds.
    if (std::chrono::steady_clock::now() >= until) {
      return std::unexpected(errors::NewValidation(
          fmt::format("run directory {} is in use by another rfq search", strutil::Quote(runDir)),
          {errors::WithReason(reasons::kManifestLocked), errors::WithSubreason("rfq_run_locked"),
           errors::WithHint("Wait for the other search on this --run-root to finish, then rerun."),
           errors::WithCause(held.error())}));
    }
    std::this_thread::sleep_for(kRunLockPoll);
  }
}

// Looks up both tools and records in the has flags which of them the search may use. Callers must
// check the flag before using a tool, since the caller object next to a false flag may be empty.
std::expected<ResolvedTools, errors::Error> resolveTools(const LoadedCatalog& loaded, std::string_view scope) {
  ResolvedTools tools;
  if (auto internal = findCatalogTool(loaded, kInternalTool)) {
    tools.internal = std::move(*internal);
    tools.hasInternal = true;
  }
  if (auto external = findCatalogTool(loaded, kExternalTool)) {
    tools.external = std::move(*external);
    tools.hasExternal = true;
  }
  // The internal tool is required for every scope but "external". A missing external tool is no
  // error here: it is passed on as hasExternal false, so a combined search can still run on the
  // internal tool alone.
  if (scope != "external" && !tools.hasInternal) {
    return std::unexpected(errors::NewValidation(
        "RFQ tool not found in catalog",
        {errors::WithReason(reasons::kToolNotFound), errors::WithHint("Run `sellbox schema --search rfq` to check available tools.")}));
  }
  // The external tool may well be in the catalog, but a search limited to internal calls must not
  // use it, so only the flag is cleared.
  if (scope == "internal") tools.hasExternal = false;
  return tools;
}

// Collects the paths that the cleanup of the --json-file input is given as protected: the
// command's own output, the report and the fixed file names in the run directory. A new file kept
// in the run directory under a fixed name belongs in this list too, as the spec may have been read
// from the same directory.
std::vector<std::string> protectedPaths(cobracmd::Command& cmd, const std::string& runDir, const std::string& reportPath) {
  std::vector<std::string> paths = {commandOutputPath(&cmd)};
  if (!strutil::Blank(reportPath)) paths.push_back(reportPath);
  if (!strutil::Blank(runDir)) {
    for (const char* name : {"rfq_report_input.json", "rfq_result.json", "rfq_query_spec.json", "rfq_validation.json",
                             "rfq_call_log.json"}) {
      paths.push_back((fs::path(runDir) / name).string());
    }
  }
  return paths;
}

// Sends one result to two places in two shapes. rfq_result.json gets the whole output under
// "data", while the printed answer of a successful search is only the inner data. What is printed
// as data.x is therefore found in the file as data.data.x.
std::expected<void, errors::Error> emit(cobracmd::Command& cmd, const std::string& runID, const std::string& runDir,
                                        std::int64_t batch, const Finalized& final, const WorkflowOptions& options,
                                        bool drift, std::string_view defaultReason) {
  const Json output = searchOutputJSON(runID, runDir, batch, final, options, drift, defaultReason);
  if (!strutil::Blank(runDir)) {
    Json result = Json::object();
    // This says that the command ran through, not that items were found. The verdict of the search
    // is the "success" inside the output below it.
    result["success"] = true;
    result["data"] = output;
    result["meta"] = commandEnvelopeMeta(&cmd);
    // The file is written before anything is printed, so a failed write is reported as an error
    // and no success envelope has gone out ahead of it.
    if (auto w = output::WriteJSONFile((fs::path(runDir) / "rfq_result.json").string(), result); !w) {
      return std::unexpected(errors::Wrapf("write rfq_result", w.error()));
    }
  }
  // A search that found items answers with their data, as every command
  // answers; an empty one keeps the verdict and reason it carries.
  if (output.value("success", false) && output.contains("data")) {
    return writeSuccessEnvelopeJSONWithMeta(&cmd, output["data"], nullptr);
  }
  return writeSuccessEnvelopeJSONWithMeta(&cmd, output, nullptr);
}

// Ends a run that has no calls left without contacting any tool. The three null pointers tell the
// merge that there is no new batch, so the answer rests on what the run directory already holds.
// Reserved calls count as used here, matching the sum by which runRFQSearch found the budget
// empty. Batch 0 is reported because no batch was started.
std::expected<void, errors::Error> finishBudgetExhausted(cobracmd::Command& cmd, const Spec& spec,
                                                         const std::string& runID, const std::string& runDir,
                                                         const RunState& state, bool drift,
                                                         const WorkflowOptions& options) {
  SELLBOX_ASSIGN_OR_RETURN(
      Finalized final,
      finalizeMergedRFQArtifacts(runDir, nullptr, nullptr, nullptr, state.Budget, state.CallsUsed + state.CallsReserved,
                                    "task_budget_exhausted", options));
  // A reference, so the fields filled in below reach both the file written here and the final
  // result that emit prints. Only empty fields are filled; values from earlier batches stay.
  Json& log = final.diagnostics.callLog;
  if (log.is_object()) {
    if (log.value("run_id", "").empty()) log["run_id"] = spec.RunID;
    if (log.value("user_query", "").empty()) log["user_query"] = spec.UserQuery;
    // Indexing adds the key with a null value when it is missing, so a missing intent and a null
    // one take the same path.
    const Json& intent = log["normalized_intent"];
    // Null, {}, [] and "" all count as no intent and are replaced by the one in the spec. Other
    // values, such as a filled object, are kept.
    if (intent.is_null() || ((intent.is_object() || intent.is_array()) && intent.empty()) ||
        (intent.is_string() && intent.get_ref<const std::string&>().empty())) {
      log["normalized_intent"] = jsonstrict::SortedDeep(spec.NormalizedIntent);
    }
    if (auto w = output::WriteJSONFile((fs::path(runDir) / "rfq_call_log.json").string(), log); !w) {
      return std::unexpected(errors::Wrapf("write call_log", w.error()));
    }
  }
  return emit(cmd, runID, runDir, 0, final, options, drift, "task_budget_exhausted");
}

// Runs one search in an order that matters: check the spec, lock the directory, load the state,
// reserve calls on disk, search, settle the real count, merge with earlier batches, print, and
// only then clean up the input. A step that fails returns at once, so the spec file is not cleaned
// up after an error.
std::expected<void, errors::Error> runRFQSearch(cobracmd::Command& cmd, const BatchCatalogLoader& load,
                                                WorkflowOptions options) {
  // The flag has a default of 50, so the value alone can't show whether the user asked for 50 or
  // said nothing.
  options.MaxDisplayGiven = cmd.Flags().Lookup(flagnames::kFlagMaxDisplay) != nullptr &&
                            cmd.Flags().Lookup(flagnames::kFlagMaxDisplay)->Changed;

  SELLBOX_ASSIGN_OR_RETURN(LoadedSpec loaded, loadRFQSpec(options));
  Spec& spec = loaded.spec;
  if (std::string warning = unknownKeysWarning(spec.UnknownKeys); !warning.empty()) {
    options.SpecWarnings.push_back(std::move(warning));
  }
  normalizeSearchLimits(options);
  const std::string scope = inferSearchScope(spec);
  // A combined scope passes through both checks. With a single scope the calls of the other side
  // are not checked, since they take no part in the search. Both checks come before the run
  // directory is created, so a bad spec leaves nothing on disk.
  if (scope != "external") {
    if (errors::Error failed = validateRFQCalls(spec)) {
      return std::unexpected(callValidationError(spec.SourceLabel, failed));
    }
  }
  if (scope != "internal") {
    if (errors::Error failed = validateExternalCalls(spec.ExternalCalls)) {
      return std::unexpected(callValidationError(spec.SourceLabel, failed));
    }
  }
  const std::string runID = runIdentifier(spec);
  const std::string runDir = strutil::Blank(options.RunRoot) ? std::string(".") : options.RunRoot;
  std::error_code ec;
  fs::create_directories(runDir, ec);
  if (ec) return std::unexpected(errors::WithErrno(fmt::format("create output dir {}: {}", runDir, ec.message()), ec));
  if (!fs::is_directory(runDir, ec)) return std::unexpected(errors::New("create output dir: not a directory"));

  // Must come before the state is read: two searches reading the same state could both spend the
  // same remaining calls.
  SELLBOX_ASSIGN_OR_RETURN(objectstore::LockHandle lock, lockRunDir(runDir));
  // Gives the lock back on each return below, early errors included. It is declared after the
  // lock, so it is destroyed first, while the handle still exists. A destructor can't return an
  // error, so the result of the release is dropped.
  struct ReleaseOnExit {
    objectstore::LockHandle& handle;
    ~ReleaseOnExit() { (void)handle.Release(); }
  } release{lock};

  auto loadedState = loadRunState(runDir);
  if (!loadedState) return std::unexpected(errors::Wrapf("read run state", loadedState.error()));
  RunState state = std::move(*loadedState);
  // A search that stopped between saving its reservation and settling it leaves reserved calls in
  // the state. They have to be dealt with before the remaining budget is worked out, and before
  // the ledger is dropped further down.
  recountUnsettledReservation(runDir, state);
  // The comparison comes before this spec's keys are recorded, so it sees the state as earlier
  // searches left it.
  const bool drift = checkConditionDrift(state, spec);
  recordQueryKeys(state, spec);

  // The cap limits this invocation, while the budget limits the whole run directory and is set by
  // its first search. Say the first search ran with a cap of 20 and used 8 calls: 12 remain. A
  // second one with --max-calls 50 still gets min(12, 50) = 12, and one with --max-calls 5 gets 5.
  const std::int64_t cap = options.MaxCalls > 0 ? options.MaxCalls : 20;
  const std::int64_t budget = state.Budget > 0 ? state.Budget : cap;
  const std::int64_t remaining = budget - state.CallsUsed - state.CallsReserved;
  // Only a spec given by --json-file is ever cleaned up; --spec-file and inline specs are left
  // alone. It is called after the result has been printed.
  auto cleanup = [&](const std::string& reportPath) {
    if (loaded.cleanupFlag == "--json-file") {
      cleanupStaticJSONFilePathForCommand(cmd, options.JSONFile, "--json-file", protectedPaths(cmd, runDir, reportPath));
    }
  };
  // Checked before the catalog is loaded, so the merged result of a spent run can be shown even
  // when the catalog or its tools can't be had.
  if (remaining <= 0) {
    SELLBOX_TRY(finishBudgetExhausted(cmd, spec, runID, runDir, state, drift, options));
    cleanup((fs::path(runDir) / "rfq_report_input.json").string());
    return {};
  }

  const ctx::Context context = cli::CommandContext();
  // Loading the catalog and finding the tools comes before the reservation, so a failure here
  // costs no calls and no batch number.
  SELLBOX_ASSIGN_OR_RETURN(LoadedCatalog catalog, load(context));
  SELLBOX_ASSIGN_OR_RETURN(ResolvedTools tools, resolveTools(catalog, scope));

  // The first search fixes the budget for the directory. Later ones find it above zero and leave
  // it as it is.
  if (state.Budget <= 0) state.Budget = cap;
  const std::int64_t allowed = std::min(remaining, cap);
  // The reservation is saved before the first call goes out. If the process dies during the
  // search, the next one finds these calls in the state instead of taking them for unspent.
  state.CallsReserved = allowed;
  const std::int64_t batch = state.NextBatch;
  // The raised number is saved together with the reservation, so a batch that fails later does not
  // hand its number to the next search.
  ++state.NextBatch;
  if (auto saved = saveRunState(runDir, state); !saved) {
    return std::unexpected(errors::Wrapf("reserve rfq run state", saved.error()));
  }
  // The old ledger goes only after the new state is safely saved; if the save fails, the ledger is
  // still there for the next search.
  dropCallLedger(runDir);
  // The wrapped callers replace the plain ones, so the search can reach the tools only through the
  // ledger.
  if (tools.hasInternal) tools.internal = ledgerCalls(runDir, batch, std::move(tools.internal));
  if (tools.hasExternal) tools.external = ledgerCalls(runDir, batch, std::move(tools.external));
  // From here on the options carry the calls really allowed, for example 12 instead of the 20
  // asked for. Without this the search could run past the directory's budget.
  options.MaxCalls = allowed;

  SourceOutcome outcome;
  {
    // The time budget bounds the search itself, nothing after it.
    Deadline deadline;
    // Declared outside the branch because the deadline's context comes from it and it must stay
    // alive until the search returns. It is built only when there is time to limit.
    std::optional<ctx::TimeLimit> limit;
    std::stop_source expired;
    if (options.MaxTotalSeconds > 0) {
      limit.emplace(context, std::chrono::seconds(options.MaxTotalSeconds));
      deadline.context = limit->context();
      deadline.at = std::chrono::steady_clock::now() + std::chrono::seconds(options.MaxTotalSeconds);
    } else {
      // Zero or fewer seconds means no time at all, not unlimited time: the search gets a context
      // that is already stopped and a deadline of now.
      expired.request_stop();
      deadline.context = context.WithStopToken(expired.get_token());
      deadline.at = std::chrono::steady_clock::now();
    }
    outcome = executeScopedSearch(deadline, spec, scope, tools, options);
  }

  // Marking comes before the selection and before the displayable items are copied, so the report
  // and the candidates both carry the mark.
  for (auto& item : outcome.normalized) {
    if (item.Displayable) markQuantitySuspect(item.Record);
  }
  Validation& validation = outcome.validation;
  // Has to run before the selection, so that the display limit is applied to what the filter
  // leaves.
  if (spec.QualityFilter) applyQualityFilter(outcome.normalized, validation);
  const Selection selection = selectItems(outcome.normalized, options);
  validation.SelectedCount = static_cast<std::int64_t>(selection.items.size());
  validation.Truncated = selection.truncated;
  // The count, limit name and hint are reset together when nothing was cut, so they can't
  // contradict the Truncated flag.
  validation.DroppedCount = selection.truncated ? selection.dropped : 0;
  validation.TruncatedBy = selection.truncated ? selection.limitName : std::string();
  validation.TruncationHint = selection.truncated ? truncationHint(selection.limitName) : std::string();
  // A call skipped for budget or one that found nothing is not a failure. Results of ok, empty and
  // budget-skipped leave this false; one more call ending in any other error sets it to true.
  validation.HasPartialFailure = false;
  for (const CallResult& r : outcome.results) {
    if (isBudgetSkipCode(r.Reason)) continue;
    if (r.Status != "ok" && !isEmptyResultCode(r.Reason)) {
      validation.HasPartialFailure = true;
      break;
    }
  }
  const std::optional<Coverage> coverage = buildCoverage(spec, outcome.results);
  const std::vector<DegradedCall> degraded = collectDegraded(spec, outcome.results);
  const Json reportItems = buildReportItems(selection.items, options.MaxDetailChars);
  // The candidates are built from all displayable items, not only from the selected ones. With 80
  // displayable items and a limit of 50, the report gets the selection while the later merge still
  // has all 80 to draw on.
  std::vector<NormalizedItem> displayable;
  for (const auto& item : outcome.normalized) {
    if (item.Displayable) displayable.push_back(item);
  }
  validation.BuyerSignalTruncations = collectBuyerSignalTruncations(displayable);
  const std::vector<Candidate> candidates = buildCandidates(displayable, options.MaxDetailChars);
  const Json reportInput = reportInputJSON(validation, reportItems, options);
  const Json callLog = buildCallLog(spec, outcome.results, outcome.pagination, coverage, degraded, batch,
                                       options.KeepRaw);
  const Json validationJSON = validationAsJSON(validation);

  // Replaces the reservation by the calls really made: with 12 reserved and 7 made, the other 5
  // are free again. It must come before the merge, which is given state.CallsUsed.
  SELLBOX_TRY(settleAndWriteBatchArtifacts(runDir, batch, state, outcome.pagination.ActualCalls, outcome.results,
                                              reportInput, validationJSON, callLog));
  // A failed write does not end the search. The result only decides below how the merge gets this
  // batch.
  const bool candidatesWritten = writeCandidates(runDir, batch, candidates);
  if (options.KeepRaw) writeRawFilesBatched(runDir, batch, outcome.results);

  // Candidates are handed over in memory only when they could not be written. Once they are in the
  // run directory, passing them as well would offer the same batch twice.
  SELLBOX_ASSIGN_OR_RETURN(
      Finalized final,
      finalizeMergedRFQArtifacts(runDir, candidatesWritten ? nullptr : &candidates, &callLog, &validation,
                                    state.Budget, state.CallsUsed, "", options));
  SELLBOX_TRY(emit(cmd, runID, runDir, batch, final, options, drift, "empty_result"));
  // Comes last, so if the result could not be printed the spec file is still there for a rerun.
  cleanup(final.reportInputPath);
  return {};
}

}  // namespace

// Returns a callable for the first tool with this RPC name in catalog order, or nothing if there
// is none. The callable holds its own copies of the product and tool and shares the runner, so it
// stays usable after the loaded catalog is gone.
std::optional<ToolCaller> findCatalogTool(const LoadedCatalog& loaded, std::string_view rpcName) {
  for (const ir::Product& product : loaded.catalog.Products) {
    for (const ir::Tool& tool : product.Tools) {
      if (tool.RPCName != rpcName) continue;
      std::shared_ptr<executor::Runner> runner = loaded.runner;
      return ToolCaller([runner, product, tool](const ctx::Context& context,
                                                   const Json& params) -> std::expected<Json, errors::Error> {
        auto envelope = catalogrun::runCatalogCommand(context, *runner, params, product, tool);
        if (!envelope) return std::unexpected(envelope.error());
        // A run that gives no envelope becomes a null JSON value, not an error, so callers have to
        // expect null.
        if (!*envelope) return Json();
        const Json& value = **envelope;
        // Unwraps the envelope to its "data" when it has one; otherwise the whole value is taken
        // as the answer.
        if (const Json* data = member(value, "data")) return *data;
        return value;
      });
    }
  }
  return std::nullopt;
}

// The shape of the search specification (rfq_query_spec.json), with an
// example to copy, for the schema.
constexpr std::string_view kSpecSchema = R"json({
  "type": "object",
  "description": "The search specification read from --json-file, --spec-file or --spec-json; keys match without regard to case, unknown keys are ignored and listed in data.spec_warnings",
  "required": ["calls"],
  "properties": {
    "run_id": {"type": "string", "description": "Wanted run id (letters, digits, - and _)"},
    "user_query": {"type": "string", "description": "The seller's request in words"},
    "quality_filter": {"type": "boolean"},
    "normalized_intent": {"type": "object", "description": "The agent's structured reading of the request"},
    "search_scope": {"type": "string", "enum": ["internal", "external", "combined"]},
    "calls": {"type": "array", "description": "Internal calls to rfq-tw-search", "items": {"$ref": "#/$defs/call"}},
    "external_calls": {"type": "array", "description": "Off-site calls to external_rfq_search", "items": {"$ref": "#/$defs/call"}}
  },
  "$defs": {
    "call": {
      "type": "object",
      "required": ["call_id", "params"],
      "properties": {
        "call_id": {"type": "string"},
        "dimension": {"type": "string", "description": "keyword, category, ..."},
        "match_level": {"type": "string", "description": "strict, relaxed or related"},
        "query_index": {"type": "integer", "description": "From 1"},
        "page": {"type": "integer"},
        "buyer_filters": {"type": "array", "items": {"type": "object", "properties": {"field": {"type": "string"}, "op": {"type": "string"}, "value": {}}}},
        "params": {"type": "object", "description": "The tool's arguments: categoryIds, searchText, fullMatchSearchText, batchSearchWords, excludeWords, ..."}
      }
    }
  },
  "example": {"user_query": "LED strip lights buyers", "calls": [{"call_id": "q1", "dimension": "keyword", "match_level": "strict", "query_index": 1, "page": 1, "params": {"searchText": "LED strip"}}]}
})json";

std::unique_ptr<cobracmd::Command> newRFQSearchCommand(const WorkflowGroupInputs& inputs) {
  auto cmd = newNoArgsCommand(
      "search", "Execute RFQ search spec: concurrent MCP calls + normalize + minimal file output");
  // The flags write through pointers into this object after this function has returned, so it is
  // shared with the command and not a local value.
  auto options = std::make_shared<WorkflowOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&options->SpecFile, "spec-file", "", "", "Path to rfq_query_spec.json");
  // Both names fill the same field, so the search itself can't tell which one was used. The old
  // name still works but is marked hidden.
  f.StringVar(&options->SpecFile, flagnames::kFlagSpec, "", "", "Compatibility alias for --spec-file");
  (void)f.MarkHidden(flagnames::kFlagSpec);
  f.StringVar(&options->JSONFile, flagnames::kFlagJsonFile, "", "",
              "Path to rfq_query_spec.json (preferred for Windows)");
  addStaticJSONFileKeepFlag(*cmd);
  f.StringVar(&options->SpecJSON, "spec-json", "", "", "Inline RFQ search spec JSON");
  (void)describeInputFileFlag(*cmd, "spec-file", "JSON");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagJsonFile, "JSON");
  f.StringVar(&options->RunRoot, flagnames::kFlagRunRoot, "", "", "Output directory (typically the delivery dir)");
  f.Int64Var(&options->MaxDisplay, flagnames::kFlagMaxDisplay, "", 50, "Max items in report input");
  f.Int64Var(&options->DisplayLimit, "display-limit", "", 0, "User-visible row limit (0=unspecified)");
  f.Int64Var(&options->MaxDetailChars, "max-detail-chars", "", 500, "Max chars for desc field");
  // Zero does not switch the limit off; runRFQSearch then starts with its time already used up.
  f.Int64Var(&options->MaxTotalSeconds, flagnames::kFlagMaxTotalSeconds, "", 60, "Global timeout in seconds");
  f.Int64Var(&options->MaxConcurrency, "max-concurrency", "", 3, "Max concurrent MCP calls");
  // On the first search in a run directory this value also becomes the budget shared by all later
  // searches there.
  f.Int64Var(&options->MaxCalls, "max-calls", "", 20, "Max total MCP calls (hard limit, enables progressive pagination)");
  f.Int64Var(&options->TargetCount, "target-count", "", 50, "Target displayable item count (stop pagination when reached)");
  f.Int64Var(&options->InlineLimit, flagnames::kFlagInlineItemsLimit, "", 10, "Max items to inline in stdout");
  f.BoolVar(&options->KeepRaw, flagnames::kFlagKeepRaw, "", false, "Write raw files for debugging");
  StaticCommandContract contract;
  contract.Constraints = {oneOfFlags({"json-file", "spec-file", "spec-json"})};
  contract.ExitCodes = {gatewayTokenMissingExit(),
                        {30, reasons::kRunStateDamaged,
                         "The run directory's rfq_run_state.json is there but cannot be read as its call budget; it "
                         "is never reset, so no new budget is spent"},
                        reportedFailureExit("No search call brought items back; error.details.data holds each call's "
                                            "status and the coverage")};
  contract.Samples = {{"json-file", "rfq_query_spec.json"}, {"spec-file", "rfq_query_spec.json"}};
  contract.InputSchema = staticInputSchema(kSpecSchema);
  // --spec-json is left out because it carries the JSON text itself and not a path to a file.
  for (const char* flag : {"json-file", "spec-file"}) {
    contract.InputFiles.push_back({flag, "json",
                                   "The RFQ search spec the agent writes (rfq_query_spec.json); its schema and an "
                                   "example to copy are this command's input_schema",
                                   nullptr, ""});
  }
  contract.OutputFields = {{"success", "boolean", "Whether the search succeeded"},
                           {"data", "object", "The run: its id and directory, the items found and the report input"},
                           {"data.spec_warnings", "array",
                            "What of the query spec was ignored (its unknown keys); absent when nothing was"},
                           {"error", "object", "Why the search failed"}};
  // runRFQSearch takes the options by value, so the lower call limit and the warnings it sets stay
  // in its own copy and don't change the flag values.
  finishCommand(*cmd, inputs, options, runRFQSearch, std::move(contract));
  return cmd;
}

using ChildConstructor = std::unique_ptr<cobracmd::Command> (*)(const WorkflowGroupInputs&);

// The children of `rfq`, in attachment order.
const std::array kChildren = std::to_array<ChildConstructor>({
    newRFQSearchCommand,
    newRFQDetailCommand,
    newRFQQuoteDetailCommand,
    newRFQQuoteHistoryCommand,
});

std::unique_ptr<cobracmd::Command> newRFQWorkflowCommand(const WorkflowGroupInputs& inputs) {
  auto group = newCommandGroup("rfq", "RFQ商机搜索 workflow");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  // Each child is built from the same inputs and handed over to the group, which then owns it. A
  // new subcommand needs only an entry in kChildren.
  for (ChildConstructor build : kChildren) group->AddCommand(build(inputs));
  return group;
}

}  // namespace sellbox::app::rfq
