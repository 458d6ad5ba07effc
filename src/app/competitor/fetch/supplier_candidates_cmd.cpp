// The fetch-supplier-candidates command: fetches a category's 30-day supplier rankings (gmv, order, inquiry,
// visitor) and publishes a candidate summary with its receipt, for the leaf or the parent stage. A published or
// recoverable fetch is answered again without a call; in a selection run the rankings are attempted once, marked
// before the first call, except that a ranking turned away by a rate limit gives its attempt back.
#include "app/competitor/shared/run_dir_command.hpp"
#include "app/competitor/fetch/supplier_candidates_cmd.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include <algorithm>
#include <set>

#include "app/competitor/shared/command_errors.hpp"
#include "errors/rate_limit.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/fetch_reuse.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/workflow_binding.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "catalogrun/exact_source.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/receipts/parent_category_receipt.hpp"
#include "competitoranalysis/workflow/receipt_time.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "executor/runner.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {

// The table that ties a ranking's flag name to the order-by value sent to the tool and to the stem
// of its files. Its row order is the canonical one: requiredRankingOrder emits values in it, so
// requests, file paths and the recorded scope line up however the flags were typed. The static is
// built on the first call and lives until the program ends, so the returned reference stays valid.
const std::vector<SupplierRanking>& supplierRankings() {
  static const std::vector<SupplierRanking> kRankings = {
      {"gmv", "rec_ord_amt", "supplier-rec-ord-amt"},
      {"order", "prepay_ord_cnt", "supplier-prepay-ord-cnt"},
      {"inquiry", "ab_cnt", "supplier-ab-cnt"},
      {"visitor", "uv_detail", "supplier-uv-detail"},
  };
  return kRankings;
}

// Turns ranking names into order-by values, in table order rather than in the order given; no
// names means all four. For example {"Visitor", " gmv"} gives {"rec_ord_amt", "uv_detail"}. A
// successful result is never empty, which the fetch relies on when it resolves its tool with the
// first request.
std::expected<std::vector<std::string>, errors::Error> requiredRankingOrder(
    const std::vector<std::string>& names) {
  const auto& rankings = supplierRankings();
  std::vector<std::string> out;
  if (names.empty()) {
    for (const auto& r : rankings) out.emplace_back(r.OrderBy);
    return out;
  }
  std::set<std::string> seen;
  bool unknown = false;
  for (const std::string& raw : names) {
    // Names are compared after trimming and lower-casing, so "GMV" and "gmv " count as duplicates.
    // A duplicate returns at once and so wins over an unknown name seen earlier: {"foo", "gmv",
    // "GMV"} reports the duplicate.
    const std::string name = strutil::Lower(strutil::Trim(raw));
    if (!seen.insert(name).second) return std::unexpected(errors::New("duplicate ranking " + strutil::Quote(name)));
    unknown = unknown || std::none_of(rankings.begin(), rankings.end(), [&](const auto& r) { return r.Name == name; });
  }
  // Walking the table instead of the names is what produces the canonical order.
  for (const auto& r : rankings) {
    if (seen.contains(std::string(r.Name))) out.emplace_back(r.OrderBy);
  }
  // One unknown name rejects the whole list, even beside valid ones: {"gmv", "foo"} is an error,
  // not a fetch of gmv alone.
  if (unknown || out.empty()) return std::unexpected(errors::New("rankings must be gmv, order, inquiry, or visitor"));
  return out;
}

namespace {

namespace ca = competitoranalysis;
using ojson = nlohmann::ordered_json;

// These two names serve the leaf stage as they stand; the parent stage puts "parent_" before them.
constexpr std::string_view kSupplierSummaryFile = "supplier_candidate_summary.json";
constexpr std::string_view kSupplierReceiptFile = "supplier_candidate_fetch_receipt.json";
constexpr std::string_view kSupplierReceiptSchema = "supplier_candidate_fetch_receipt/v1";

// The flag values as typed; runFetchSupplierCandidates trims and checks them. The defaults are
// repeated where the flags are registered, so change both together.
struct SupplierFetchOptions {
  std::int64_t CateID = 0;
  std::vector<std::string> RequiredRankings;
  std::string Stage = "leaf";
  std::string CountryID = "TOTAL";
  std::string StatisticsType = "30d";
  std::string OutputDir;
  std::chrono::nanoseconds Timeout{std::chrono::minutes(2)};
};

// Used where the caller's input or stored run data is at fault; the hint usually carries the text
// of the underlying error. Failures to write go through analysisInternalError instead.
errors::Error supplierFetchInvalid(std::string message, std::string_view reason, std::string hint = {}) {
  return analysisValidationError(std::move(message), reason, std::move(hint));
}

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
// Any lstat failure, not just a missing file, reads as absent.
bool supplierFetchFileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Looks the stem up in the table; a value outside it gets one by the same pattern the rows follow,
// so "a_b" would become "supplier-a-b".
std::string supplierFileStem(std::string_view orderBy) {
  for (const auto& r : supplierRankings()) {
    if (r.OrderBy == orderBy) return std::string(r.FileStem);
  }
  std::string stem = "supplier-" + std::string(orderBy);
  std::replace(stem.begin(), stem.end(), '_', '-');
  return stem;
}

// What the run's frozen state asks of a bound fetch.
struct SupplierBoundExpectation {
  std::string InputPath;  // the receipt the binding names
  std::string LeafTerm;   // for the relevance disclosure of a parent fetch
};

// Checks a fetch inside a run against that run's plan and category receipts, and returns what the
// caller needs from them. The category must be the one the stage's receipt proves: the leaf
// category's own, or the parent's resolved from it.
std::expected<SupplierBoundExpectation, errors::Error> supplierCheckBoundRun(const ctx::Context& context,
                                                                             const std::string& out,
                                                                             const ca::WorkflowPlan& plan,
                                                                             const SupplierFetchOptions& o,
                                                                             std::string_view stage,
                                                                             const std::vector<std::string>& order) {
  // A plan with no selection count skips these three rules but still has to pass the category and
  // country checks below.
  if (plan.Parameters.SelectionCount > 0) {
    if (ca::CompetitorWorkflowSelectionMode(plan) != "rankings") {
      return std::unexpected(supplierFetchInvalid("custom selection workflows do not execute fixed supplier rankings",
                                                  reasons::kInvalidParameterValue));
    }
    if (stage != "leaf") {
      return std::unexpected(
          supplierFetchInvalid("new workflow runs do not support parent supplier rankings", reasons::kInvalidParameterValue));
    }
    // The plan's list goes through the same normalisation as the flags, so case and order make no
    // difference. An empty list in the plan means all four, and then matches both an omitted flag
    // and all four names spelled out.
    auto frozen = requiredRankingOrder(plan.Parameters.RequiredRankings);
    if (!frozen || *frozen != order) {
      return std::unexpected(supplierFetchInvalid(
          "--required-ranking must equal the immutable workflow required_rankings", reasons::kInvalidParameterValue));
    }
  }
  auto receipt = ca::LoadAndValidateCompetitorWorkflowCategoryReceiptContext(context, out, plan);
  if (!receipt) {
    return std::unexpected(supplierFetchInvalid(
        "fetch-supplier-candidates requires the current Workflow category receipt", reasons::kInvalidData,
        receipt.error().Text()));
  }
  // The plan's description is only the starting value. A non-blank description from the stored
  // category response replaces it, and an unreadable response is no error here because the plan's
  // text still serves.
  SupplierBoundExpectation expect;
  expect.LeafTerm = strutil::Trim(plan.CategoryDescription);
  if (auto raw = pathutils::ReadInputFile(pathutils::JoinPath(out, ca::kWorkflowCategoryResponseFile),
                                          {.bound = pathutils::kJSONInput});
      raw) {
    std::string described = ca::CompetitorWorkflowCategoryDescriptionFromRaw(*raw, receipt->category_id);
    if (!strutil::Blank(described)) expect.LeafTerm = std::move(described);
  }
  // The id and the receipt path change together for a parent fetch, so that the binding names the
  // very receipt that justifies the requested category.
  std::int64_t expectedID = receipt->category_id;
  expect.InputPath = pathutils::JoinPath(out, ca::kWorkflowCategoryReceiptFile);
  if (stage == "parent") {
    auto parent = ca::ResolveCompetitorWorkflowParentCategoryContext(context, out, plan);
    if (!parent) {
      return std::unexpected(supplierFetchInvalid(
          "fetch parent supplier candidates requires one validated parent category receipt", reasons::kInvalidData,
          parent.error().Text()));
    }
    expectedID = parent->parent_category_id;
    expect.InputPath = pathutils::JoinPath(out, parent->receipt_name);
  }
  if (expectedID <= 0 || expectedID != o.CateID) {
    return std::unexpected(supplierFetchInvalid(
        "--cate-id must equal the requested discovery category in the current Workflow response",
        reasons::kInvalidParameterValue));
  }
  // The comparison ignores case and surrounding blanks.
  if (strutil::Lower(strutil::Trim(o.CountryID)) != "total") {
    return std::unexpected(supplierFetchInvalid(
        "Workflow v1 supplier discovery requires --country-id TOTAL; target market is an analysis focus only",
        reasons::kInvalidParameterValue));
  }
  return expect;
}

// Runs the command in a fixed order: check the flags, bind to the run, answer from a stored or
// recovered fetch, check the targets, mark the attempt, call the tool, write requests and
// responses, publish summary and receipt. Everything that can refuse the command cheaply comes
// before the marker, since the marker uses up a selection run's attempt.
cobracmd::Result runFetchSupplierCandidates(cobracmd::Command& cmd, const SupplierFetchOptions& o,
                                            const FetchCatalogLoader& loader) {
  // A blank stage means leaf, the same as leaving the flag out.
  std::string stage = strutil::Lower(strutil::Trim(o.Stage));
  if (stage.empty()) stage = "leaf";
  if (stage != "leaf" && stage != "parent") {
    return std::unexpected(supplierFetchInvalid("--stage must be leaf or parent", reasons::kInvalidParameterValue));
  }
  if (o.CateID <= 0 || strutil::Blank(o.OutputDir)) {
    return std::unexpected(
        supplierFetchInvalid("--cate-id and --output-dir are required", reasons::kMissingRequiredParameter));
  }
  const std::string country = strutil::Trim(o.CountryID);
  if (country.empty() || strutil::Trim(o.StatisticsType) != "30d") {
    return std::unexpected(supplierFetchInvalid(
        "--country-id must be non-empty and --statistics-type must be 30d", reasons::kInvalidParameterValue));
  }
  auto budget = fetchRequestBudget(o.Timeout);
  if (!budget) return std::unexpected(budget.error());
  auto outDir = fetchOutputDir(o.OutputDir);
  if (!outDir) return std::unexpected(outDir.error());
  const std::string& out = *outDir;
  const ctx::Context context = cli::CommandContext();

  // A directory that belongs to no run is allowed: Bound is then false, the run checks are
  // skipped, and the binding is made with an empty input path.
  auto bound = loadOptionalCompetitorWorkflowBinding(context, out);
  if (!bound) {
    return std::unexpected(
        supplierFetchInvalid("bind supplier candidate fetch to Workflow", reasons::kInvalidData, bound.error().Text()));
  }
  auto order = requiredRankingOrder(o.RequiredRankings);
  if (!order) {
    return std::unexpected(supplierFetchInvalid("--required-ranking", reasons::kInvalidParameterValue, order.error().Text()));
  }
  SupplierBoundExpectation expect;
  if (bound->Bound) {
    auto checked = supplierCheckBoundRun(context, out, bound->Plan, o, stage, *order);
    if (!checked) return std::unexpected(checked.error());
    expect = std::move(*checked);
  }
  auto binding = fetchBindingForRun(out, bound->Bound, expect.InputPath, bound->Plan);
  if (!binding) {
    return std::unexpected(
        supplierFetchInvalid("bind supplier candidate receipt", reasons::kInvalidData, binding.error().Text()));
  }

  // The prefix keeps both stages apart in one output directory. The gmv ranking is
  // "supplier-rec-ord-amt.json" for the leaf and "parent_supplier-rec-ord-amt.json" for the
  // parent, under the request directory and the output directory alike.
  const std::string prefix = stage == "parent" ? "parent_" : "";
  const std::string requestDir = pathutils::JoinPath(out, "mcp-requests");
  std::vector<std::string> requestPaths, responsePaths, targets;
  // Position i means the same ranking in the order, the paths, the parameters, the results and the
  // records. The loops below index them side by side, so no entry may be dropped or reordered in
  // one of them alone.
  for (const std::string& orderBy : *order) {
    const std::string file = prefix + supplierFileStem(orderBy) + ".json";
    requestPaths.push_back(pathutils::JoinPath(requestDir, file));
    responsePaths.push_back(pathutils::JoinPath(out, file));
    targets.push_back(requestPaths.back());
    targets.push_back(responsePaths.back());
  }
  const std::string summaryPath = pathutils::JoinPath(out, prefix + std::string(kSupplierSummaryFile));
  const std::string receiptPath = pathutils::JoinPath(out, prefix + std::string(kSupplierReceiptFile));
  targets.push_back(summaryPath);
  targets.push_back(receiptPath);
  // The scope given to the reuse check. The tool's command path is not part of it, because the
  // catalog is loaded only after that check; publish adds the path to a copy.
  ojson scope = ojson::object();
  scope["cate_id"] = o.CateID;
  scope["country_id"] = country;
  scope["statistics_type"] = "30d";
  scope["order"] = "desc";
  scope["discovery_stage"] = stage;
  scope["required_rankings"] = *order;

  // The stage is part of the transaction's name, so a leaf fetch does not take up the interrupted
  // publication of a parent fetch, or the reverse.
  const std::string transaction = "supplier-candidates-" + stage;
  // Recovery runs before the files are looked for, because it may be what puts them in place.
  auto recovered = recoverCompetitorFetchTransaction(context, out, transaction, *binding, {summaryPath, receiptPath});
  if (!recovered) {
    return std::unexpected(
        supplierFetchInvalid("recover supplier candidate fetch", reasons::kInvalidData, recovered.error().Text()));
  }
  // Without a recovery both files must be there to be considered for reuse; one alone leads on to
  // the target check, which is given both paths.
  if (*recovered || (supplierFetchFileExists(summaryPath) && supplierFetchFileExists(receiptPath))) {
    auto existing = existingSupplierFetchPayload(summaryPath, receiptPath, *binding, scope);
    // After a recovery the pair has just been completed, so an empty payload is an error here.
    // Without one, an empty payload just means there is nothing to reuse, and the command goes on.
    if (*recovered) {
      if (!existing || !*existing) {
        return std::unexpected(
            analysisInternalError("read recovered supplier candidate fetch", reasons::kInvalidData,
                                            existing ? "recovered artifacts are incomplete" : existing.error().Text()));
      }
      return writeSuccessEnvelopeJSON(&cmd, **existing);
    }
    if (!existing) {
      return std::unexpected(
          supplierFetchInvalid("validate existing supplier candidate fetch", reasons::kInvalidData, existing.error().Text()));
    }
    if (*existing) return writeSuccessEnvelopeJSON(&cmd, **existing);
  }
  // Checked before the marker is written, so a target that is refused does not cost the run its
  // attempt.
  if (auto ok = preflightCompetitorFetchTargets(out, targets); !ok) return std::unexpected(ok.error());

  // Written after the reuse and target checks but before the catalog is loaded. Of the exits that
  // follow, only the rate limit branch removes it again; a failed load or an unresolved tool
  // leaves the attempt recorded.
  if (bound->Bound && bound->Plan.Parameters.SelectionCount > 0) {
    ojson marker = ojson::object();
    marker["schema_version"] = "competitor_supplier_ranking_attempt/v1";
    marker["run_id"] = bound->Plan.RunID;
    marker["cate_id"] = o.CateID;
    marker["required_rankings"] = *order;
    marker["attempted_at"] = ca::competitorWorkflowReceiptTime();
    if (auto made = ca::CreateSupplierRankingAttemptContext(context, out, marker); !made) {
      // An attempt already on record gets its own answer, pointing to the fallback; any other
      // failure to create the marker is reported as a local write failure.
      if (made.error().SameValue(ca::ErrSupplierRankingsAlreadyAttempted())) {
        return std::unexpected(supplierFetchInvalid(
            "required supplier rankings were already attempted; resume the Workflow for its single external fallback",
            reasons::kInvalidParameterValue));
      }
      return std::unexpected(analysisInternalError("persist supplier ranking attempt",
                                                             reasons::kWriteOutputFailed, made.error()));
    }
  }

  // The requests differ only in orderBy, which is why the first one can stand for all of them when
  // the tool is resolved.
  std::vector<ojson> params;
  for (const std::string& orderBy : *order) {
    ojson p = ojson::object();
    p["cateId"] = o.CateID;
    p["countryId"] = country;
    p["statisticsType"] = "30d";
    p["orderBy"] = orderBy;
    p["order"] = "desc";
    params.push_back(std::move(p));
  }
  // Loaded this late so that a reused or recovered fetch can be answered without a catalog.
  auto catalog = loader(context);
  if (!catalog) return std::unexpected(catalog.error());
  if (!catalog->Runner) return std::unexpected(errors::New("supplier ranking tool runner is not available"));
  auto tool =
      resolveCompetitorFetchTool(catalog->Catalog, catalog->Runner.get(), kSupplierSelectionTool, params[0]);
  if (!tool) return std::unexpected(tool.error());
  // All parameters are adapted before the first call, so one that does not fit the tool stops the
  // command with nothing sent. The adapted form is also what the request files hold, and so what
  // the receipt's request hash covers.
  std::vector<ojson> adapted;
  for (const ojson& p : params) {
    auto sent = adaptCompetitorFetchParams(tool->Path, p, tool->Tool);
    if (!sent) return std::unexpected(sent.error());
    adapted.push_back(std::move(*sent));
  }

  std::vector<FetchInvocationResult> results;
  {
    // The deadline covers the calls alone and ends with this block; the writing that follows has
    // its own.
    const ca::Timeout deadline(context, *budget);
    const std::vector<FetchResponseCheck> checks(adapted.size(), validateSupplierCandidateResponse);
    auto ran = runCompetitorFetchInvocationsRecoverable(deadline.context(), *catalog->Runner, requestPaths,
                                                        responsePaths, adapted, static_cast<int>(adapted.size()),
                                                        *tool, checks);
    // This is a failure of the batch as a whole. A single request that failed arrives as Err in
    // its own result and is handled below.
    if (!ran) {
      return std::unexpected(
          supplierFetchInvalid("recover supplier candidate requests", reasons::kInvalidData, ran.error().Text()));
    }
    results = std::move(*ran);
  }
  // A ranking turned away by a rate limit was not answered: the attempt is
  // given back and the same command goes again after the service's delay,
  // rather than the run moving on to its fallback.
  for (const FetchInvocationResult& r : results) {
    // The first rate-limited result ends the command, even when other rankings were answered: no
    // summary or receipt is published from an incomplete set that can be fetched again.
    if (!r.Err || !errors::FindRateLimit(r.Err)) continue;
    if (bound->Bound && bound->Plan.Parameters.SelectionCount > 0) {
      // The error code overload keeps a failed removal from throwing, so the caller still receives
      // the rate limit error.
      std::error_code ec;
      std::filesystem::remove(
          pathutils::JoinPath(pathutils::JoinPath(out, ca::kWorkflowInternalDir), std::string(ca::kSupplierRankingAttemptFile)), ec);
    }
    return std::unexpected(rateLimitedError("fetch supplier candidates", r.Err));
  }

  // Writing gets a context detached from the command's and a time allowance of its own, so calls
  // that used up their whole budget do not keep the results from being saved.
  const ca::Timeout reserve(ca::Detached(context), kFetchFinalizeReserve);
  const ctx::Context& finalize = reserve.context();
  if (auto made = pathutils::MkdirAll(requestDir, 0700); !made) {
    return std::unexpected(analysisInternalError("create supplier request directory",
                                                           reasons::kWriteOutputFailed, made.error()));
  }
  // Requests are written for failed calls too, since the receipt hashes the full set of request
  // files and publish reads them back from disk.
  for (std::size_t i = 0; i < adapted.size(); ++i) {
    if (auto ok = writeCompetitorFetchJSONRecoverable(finalize, requestPaths[i], adapted[i]); !ok) {
      return std::unexpected(
          analysisInternalError("write supplier request", reasons::kWriteOutputFailed, ok.error()));
    }
  }
  // One record per ranking, answered or not. With four rankings of which one fails, the summary
  // receives four records: three naming a response file and one carrying an error text.
  std::vector<ca::SupplierCandidateFetchRequest> records;
  for (std::size_t i = 0; i < adapted.size(); ++i) {
    ca::SupplierCandidateFetchRequest r;
    r.order_by = (*order)[i];
    r.attempts = results[i].Attempts;
    r.request_file = analysisAbs(requestPaths[i]);
    if (results[i].Err) {
      r.status = kSupplierFetchFailed;
      // The response is written inside this condition. If the write fails, that ranking is
      // recorded as failed and the others go on; response_file is set only once the file is
      // written.
      r.error = results[i].Err.Text();
    } else if (auto ok = writeCompetitorFetchRawRecoverable(finalize, responsePaths[i], results[i].Raw); !ok) {
      r.status = kSupplierFetchFailed;
      r.error = ok.error().Text();
    } else {
      r.status = supplierFetchResponseStatus(results[i].Raw);
      r.response_file = analysisAbs(responsePaths[i]);
    }
    records.push_back(std::move(r));
  }

  // Builds and publishes the two artifacts, gathering the errors of all steps into one result that
  // the caller wraps once. The order matters: the summary must be final before it is serialised,
  // and serialised before the receipt can hold its hash.
  const auto publish = [&]() -> std::expected<ca::SupplierCandidateSummary, errors::Error> {
    ojson fullScope = scope;
    fullScope["command_path"] = tool->Path;
    auto summary = ca::SummarizeSupplierCandidateFiles(finalize, nlohmann::json(fullScope), records, *order);
    if (!summary) return std::unexpected(summary.error());
    // Only a bound parent fetch has a leaf term to compare with. This step must come before
    // serialisation, so that the published bytes and their hash include its changes; the candidate
    // count noted in the scope is the one after it.
    if (stage == "parent" && bound->Bound) {
      *summary = ca::FilterSupplierCandidateSummaryByRelevance(expect.LeafTerm, std::move(*summary));
      // Indexing by key throws on a JSON value such as an array or a string, so anything but an
      // object is replaced first.
      if (!summary->request_scope.is_object()) summary->request_scope = nlohmann::json::object();
      summary->request_scope["parent_category_origin"] = {{"source", "parent_four_rankings"},
                                                          {"relevance_policy", "disclosure_only"},
                                                          {"candidate_count", summary->candidate_count}};
    }
    const ojson summaryJSON = ca::toJSON(*summary);
    auto summaryBytes = marshalCompetitorFetchArtifact(summaryJSON);
    if (!summaryBytes) return std::unexpected(summaryBytes.error());
    auto requestSet = fetchFileSetSHA256(requestPaths);
    if (!requestSet) return std::unexpected(requestSet.error());
    ojson receipt = ojson::object();
    receipt["schema_version"] = kSupplierReceiptSchema;
    receipt["binding"] = toJSON(*binding);
    receipt["scope"] = fullScope;
    receipt["request_set_sha256"] = *requestSet;
    // The hash is taken over the same bytes that are published, not over a second serialisation,
    // so the receipt matches the summary file byte for byte.
    receipt["summary_sha256"] = strutil::SHA256Hex(*summaryBytes);
    // The receipt repeats the summary's request records, or holds an empty array when the summary
    // has none.
    receipt["requests"] = summaryJSON.contains("requests") ? summaryJSON["requests"] : ojson::array();
    auto receiptBytes = marshalCompetitorFetchArtifact(receipt);
    if (!receiptBytes) return std::unexpected(receiptBytes.error());
    // Both files go out in one transaction, under the name, binding and paths that the recovery at
    // the start of the command uses. Changing any of these on one side alone would keep a later
    // run from finishing an interrupted publication.
    if (auto ok = publishCompetitorFetchTransaction(finalize, out, transaction, *binding, false,
                                                    {{summaryPath, *summaryBytes}, {receiptPath, *receiptBytes}});
        !ok) {
      return std::unexpected(ok.error());
    }
    return summary;
  };
  auto summary = publish();
  if (!summary) {
    // Every step of the publication reads or writes this run's own files:
    // a failure there is a file that could not be used, a local fault when
    // its errno says so, never the collection's.
    return std::unexpected(analysisInternalError("fetch supplier candidates", reasons::kWriteOutputFailed,
                                                           summary.error()));
  }
  // A ranking that failed does not by itself make the command fail: once the summary is published
  // the envelope reports success, and the caller has to read delivery_status and next_action.
  ojson data = ojson::object();
  data["delivery_status"] = summary->delivery_status;
  data["candidate_count"] = summary->candidate_count;
  data["fallback_state"] = summary->fallback_state;
  data["next_action"] = summary->next_action;
  // Counts rankings, not calls: a single ranking that took three attempts still gives 1.
  data["request_count"] = order->size();
  data["summary_path"] = analysisAbs(summaryPath);
  data["receipt_path"] = analysisAbs(receiptPath);
  data["warnings"] = summary->warnings;
  return writeSuccessEnvelopeJSON(&cmd, data);
}

}  // namespace

// Builds the command around a loader supplied by the caller, so the catalog and runner can be
// replaced. The flags write through raw pointers into the options, and the Run closure shares
// their ownership, which keeps them alive after this function returns.
std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchSupplierCandidatesCommandWithLoader(
    FetchCatalogLoader loader) {
  auto options = std::make_shared<SupplierFetchOptions>();
  auto cmd = cobracmd::NewCommand(
      "fetch-supplier-candidates", "Fetch and compact the four deterministic supplier rankings");
  // A run's next action leads here: --help and schema list it.
  cmd->Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
  cobracmd::FlagSet& flags = cmd->Flags();
  flags.Int64Var(&options->CateID, "cate-id", "", 0, "the marketplace's category id");
  // The empty default is meaningful: requiredRankingOrder reads it as all four rankings.
  flags.StringSliceVar(&options->RequiredRankings, flagnames::kFlagRequiredRanking, "", {},
                       "Required ranking: gmv, order, inquiry, or visitor; repeat for a subset");
  flags.StringVar(&options->Stage, "stage", "", "leaf", "Discovery stage: leaf or parent");
  flags.StringVar(&options->CountryID, "country-id", "", "TOTAL", "Supplier ranking country scope");
  flags.StringVar(&options->StatisticsType, "statistics-type", "", "30d", "Supplier ranking statistics window");
  flags.StringVar(&options->OutputDir, flagnames::kFlagOutputDir, "", "", "Competitor analysis output directory");
  flags.DurationVar(&options->Timeout, flagnames::kFlagTimeout, "", std::chrono::minutes(2),
                    "Total fetch budget including a 15s finalization reserve");
  registerOutputFlagsWithDefault(*cmd, "json");
  // Describes the command to callers without running it. The output fields mirror the keys written
  // at the end of runFetchSupplierCandidates, so a key added or renamed there has to change here
  // as well.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    // Rests on the reuse check: repeating the command after a publication answers from the stored
    // summary and receipt instead of fetching again.
    contract.Idempotent = true;
    // The run function checks both flags again, since a category id of zero or a blank directory
    // can be given explicitly.
    contract.RequiredFlags = {{"cate-id", true}, {"output-dir", true}};
    contract.OutputFields = {
        {"delivery_status", "string", "complete, success_empty, or partial"},
        {"candidate_count", "integer", "Unique compact supplier candidates"},
        {"fallback_state", "string", "candidates_available or requires_controlled_fallback"},
        {"next_action", "string", "Fail-closed continuation guidance tied to candidate availability"},
        {"request_count", "integer", "Executed category ranking requests"},
        {"summary_path", "string", "Compact supplier candidate summary path"},
        {"receipt_path", "string", "Per-request audit receipt path"},
        {"warnings", "array", "Identity conflicts and skipped invalid rows"},
    };
    contract.ExitCodes.push_back(rateLimitedExit());
    return contract;
  });
  // The loader is moved into the closure and is called only when a run gets as far as needing the
  // catalog, not while the command is being built.
  cmd->Run = [options, loader = std::move(loader)](cobracmd::Command& c, const cobracmd::Args&) {
    return runFetchSupplierCandidates(c, *options, loader);
  };
  return cmd;
}

// The variant for the command tree: it derives the loader from the group's inputs and leaves the
// rest to the function above.
std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchSupplierCandidatesCommand(
    const WorkflowGroupInputs& inputs) {
  return newCompetitorAnalysisFetchSupplierCandidatesCommandWithLoader(fetchCatalogLoaderFor(inputs));
}

}  // namespace sellbox::app::competitor
