/*
 * Turns a run's state and plan into the JSON that the orchestrator commands print. The payload
 * builder collects keys in reading order, lets the stage decide whether working files or customer
 * links appear, and sorts them at the end. Discovery diagnostics and the store handoff are read
 * from files named by the state's artifacts; their failures become fields or omissions, so a
 * damaged file does not stop the payload. The same store name cleaning serves the handoff's
 * supplier entries. Printing sorts once more, since callers may have added keys in between.
 */
#include "app/competitor/orchestrator/workflow_payload.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/orchestrator/next_action.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using ojson = nlohmann::ordered_json;

// Settled means that the run has something for the customer, in full or in part. "blocked" is not
// in the list: such a run shows neither links nor working files.
bool payloadSettled(std::string_view stage) {
  return stage == "delivered" || stage == "delivered_partial" || stage == "selection_ready" ||
         stage == "selection_partial";
}

// A list that reads as null when empty, as the run's records print it.
template <class T>
ojson payloadListOrNull(const std::vector<T>& values) {
  // A default-constructed ojson is null, while an empty vector would convert to [].
  return values.empty() ? ojson() : ojson(values);
}

// Null means that there are no links and the caller leaves the key out. A full report always gets
// three links built from the stem, without a look at the disk; other levels link only to files
// recorded as artifacts.
ojson payloadDataURLs(const ca::WorkflowState& state, const ca::WorkflowPlan& plan, const std::string& stem) {
  // An empty level counts as a full report, so a plan that names none still gets the report links.
  if (plan.OutputLevel == "full_report" || plan.OutputLevel.empty()) {
    ojson urls = ojson::object();
    urls["report_html"] = analysisFileURL(pathutils::JoinPath(state.OutputDir, stem + ".html"));
    urls["report_md"] = analysisFileURL(pathutils::JoinPath(state.OutputDir, stem + ".md"));
    urls["report_xlsx"] = analysisFileURL(pathutils::JoinPath(state.OutputDir, stem + ".xlsx"));
    return urls;
  }
  const std::string summary = workflowArtifact(state, "level_summary");
  // The summary decides for both links: without it a recorded store_list_xlsx is not offered
  // either.
  if (summary.empty()) return ojson();
  ojson urls = ojson::object();
  if (const std::string xlsx = workflowArtifact(state, "store_list_xlsx"); !xlsx.empty()) {
    urls["store_list_xlsx"] = analysisFileURL(xlsx);
  }
  urls["summary"] = analysisFileURL(summary);
  // Keys in byte order, as every map of the payload.
  return ojson(nlohmann::json(urls));
}

}  // namespace

// For "  Acme\r\nLighting  Ltd. " the breaks become blanks, the fields are joined to "Acme
// Lighting Ltd.", and the trim gives "Acme Lighting Ltd". Only the ends are trimmed, so the stops
// inside a domain such as "a.en.veltrix.com" stay.
std::string workflowDisplayStoreName(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::string joined = strutil::Join(strutil::SpaceFields(flat), " ");
  const std::size_t first = joined.find_first_not_of(" .");
  // Text made only of blanks and stops, such as "...", ends here as "". Callers rely on that to
  // try their next source. Past this point the search from the end must find a character too, so
  // `last` needs no check.
  if (first == std::string::npos) return "";
  const std::size_t last = joined.find_last_not_of(" .");
  return joined.substr(first, last - first + 1);
}

std::string workflowCustomerStoreName(std::string_view name, std::string_view domain,
                                                std::string_view storeURL) {
  if (std::string cleaned = workflowDisplayStoreName(name); !cleaned.empty()) return cleaned;
  if (std::string cleaned = workflowDisplayStoreName(domain); !cleaned.empty()) return cleaned;
  const std::string url = strutil::Trim(storeURL);
  if (!url.empty()) {
    // A URL that does not parse is no error here; it falls through to the fixed text, so the
    // result is never empty.
    if (auto parsed = strutil::ParseURL(url)) {
      if (std::string host = workflowDisplayStoreName(parsed->Hostname()); !host.empty()) return host;
    }
  }
  return "本次未取得";
}

// Nothing is returned only when no summary path is recorded. Once there is one, each failure comes
// back as an object with the error and the path, which keeps the payload printable and tells the
// reader which file to look at.
std::optional<ojson> workflowSupplierDiscoveryDiagnostics(const ca::WorkflowState& state) {
  std::string path = strutil::Trim(workflowArtifact(state, "parent_supplier_candidate_summary"));
  // The path is trimmed before the test, so a blank parent entry falls back to the other summary.
  // A parent path that cannot be read does not: its error is reported.
  if (path.empty()) path = strutil::Trim(workflowArtifact(state, "supplier_candidate_summary"));
  if (path.empty()) return std::nullopt;
  auto bytes = ca::readFileContext(ctx::Context::Background(), path);
  if (!bytes) return ojson{{"read_error", bytes.error().Text()}, {"summary_path", path}};
  nlohmann::json doc;
  // The parser throws on malformed text; catching it here keeps a damaged file from ending the
  // whole command.
  try {
    doc = nlohmann::json::parse(*bytes);
  } catch (const nlohmann::json::exception& e) {
    return ojson{{"decode_error", e.what()}, {"summary_path", path}};
  }
  auto summary = ca::decodeSupplierCandidateSummary(doc);
  if (!summary) return ojson{{"decode_error", summary.error().Text()}, {"summary_path", path}};

  std::int64_t available = 0;
  ojson rankings = ojson::array();
  for (const auto& r : summary->requests) {
    // Only this status counts as available. Two requests of which one has data and one failed give
    // available_ranking_count 1 and ranking_count 2.
    if (r.status == "success_with_data") ++available;
    rankings.push_back(
        ojson{{"attempts", r.attempts}, {"error", r.error}, {"order_by", r.order_by}, {"status", r.status}});
  }
  // A scope key that the summary lacks becomes null, so cate_id and stage are present in the
  // result either way.
  const auto scoped = [&](const char* key) {
    auto it = summary->request_scope.find(key);
    return it == summary->request_scope.end() ? ojson() : ojson(*it);
  };
  // ordered_json keeps the order of insertion, so byte order of the keys depends on these lines
  // staying alphabetical. The same holds for the handoff object below.
  ojson out = ojson::object();
  out["available_ranking_count"] = available;
  out["candidate_count"] = summary->candidate_count;
  out["cate_id"] = scoped("cate_id");
  out["delivery_status"] = summary->delivery_status;
  out["fallback_state"] = summary->fallback_state;
  out["ranking_count"] = static_cast<std::int64_t>(summary->requests.size());
  out["rankings"] = std::move(rankings);
  out["stage"] = scoped("discovery_stage");
  out["summary_path"] = path;
  out["warnings"] = payloadListOrNull(summary->warnings);
  return out;
}

// The handoff has to pass three checks before any of it is shown: it must be readable with its
// receipt, the receipt must name this run, and the recorded receipt path must be the one in this
// run's directory. A failed check gives nothing instead of an error.
std::optional<ojson> workflowSelectionHandoffPayload(const ca::WorkflowState& state) {
  const std::string handoffPath = strutil::Trim(workflowArtifact(state, "selection_handoff"));
  if (handoffPath.empty()) return std::nullopt;
  ca::SupplierCandidateSelection selection;
  auto receipt = ca::ReadStoreSelectionHandoffContext(ctx::Context::Background(), handoffPath, &selection);
  // The missing receipt is tested first, since its RunID may be read only when there is one.
  // `selection` is used only after this line.
  if (!receipt || receipt->RunID != state.RunID) return std::nullopt;
  const std::string expectedReceipt = pathutils::JoinPath(state.OutputDir, ca::kStoreSelectionHandoffReceiptFile);
  // Compares by the path rules of the workflow's operating system and not as plain text, so that
  // spellings it treats as equal are accepted.
  if (!sameCompetitorAnalysisPathForOS(workflowArtifact(state, "selection_handoff_receipt"), expectedReceipt,
                                       ca::competitorWorkflowOS())) {
    return std::nullopt;
  }
  ojson suppliers = ojson::array();
  std::int64_t order = 0;
  for (const auto& s : selection.suppliers) {
    suppliers.push_back(
        ojson{{"domain", s.domain},
              {"order", ++order},
              {"selection_reason", s.selection_reason},
              {"store_name", workflowCustomerStoreName(s.supplier_name, s.domain, s.store_url)},
              {"store_url", s.store_url}});
  }
  ojson out = ojson::object();
  out["missing_reason_indexes"] = payloadListOrNull(selection.missing_reason_indexes);
  out["run_id"] = state.RunID;
  out["schema_version"] = ca::kStoreSelectionHandoffSchema;
  out["selected_count"] = static_cast<std::int64_t>(selection.suppliers.size());
  out["selection_path"] = analysisAbs(handoffPath);
  out["selection_receipt_path"] =
      analysisAbs(workflowArtifact(state, "supplier_selection_receipt"));
  // A selection without a status is shown as complete.
  out["selection_status"] = strutil::Blank(selection.selection_status) ? "complete" : selection.selection_status;
  out["sha256"] = receipt->SelectionSHA256;
  out["suppliers"] = std::move(suppliers);
  // The larger of the two counts is the target: 3 requested with a target of 5 gives 5, and a
  // count left at 0 gives way to the other.
  out["target_count"] = std::max(selection.requested_count, selection.target_count);
  out["unavailable_criteria"] = payloadListOrNull(selection.unavailable_criteria);
  return out;
}

// The command's own description wins when both describe a field. The table below has to follow
// workflowPublicPayload: a key added there without an entry here would be printed but not
// declared.
std::vector<StaticOutputField> withCompetitorWorkflowPayloadFields(std::vector<StaticOutputField> own) {
  // Every key workflowPublicPayload can put.
  static const std::vector<StaticOutputField> payload = {
      {"schema_version", "string", "Schema of the run payload"},
      {"run_id", "string", "Stable workflow run identity"},
      {"mode", "string", "benchmark, store_discovery or explicit store URLs"},
      {"output_level", "string", "The delivery level of the run"},
      {"status", "string", "Persisted workflow status"},
      {"stage", "string", "Current durable workflow stage"},
      {"revision", "integer", "Revision of the saved state"},
      {"output_dir", "string", "The run directory"},
      {"report_title", "string", "Title of the report"},
      {"report_stem", "string", "File name stem of the report files"},
      {"next_action", "object",
       "Only allowed next action and exact command arguments (command_args, one argument per element: to run it "
       "from a shell, --jq '.next_action.command_args | @sh' quotes each one; joined with blanks, a folder whose "
       "name has a blank splits)"},
      {"state_path", "string", "Canonical workflow_state.json path, while the run is in progress"},
      {"plan_path", "string", "Canonical workflow_plan.json path, while the run is in progress"},
      {"request_path", "string", "The stored request, while the run is in progress"},
      {"artifacts", "object", "The run's files by name, while the run is in progress"},
      {"supplier_discovery", "object", "What supplier discovery found, once it ran"},
      {"block_reason", "string", "Why the run is blocked"},
      {"retryable", "boolean", "false when the run is blocked"},
      {"partial_stages", "array", "Stages that finished with partial data"},
      {"delivery_status", "string", "Status of the delivery"},
      {"quality_status", "string", "Status of the quality checks"},
      {"delivery_warnings", "array", "Warnings of the delivery"},
      {"missing_reason_indexes", "array", "Indexes of entries that lack a reason"},
      {"selection_handoff", "object", "The published store selection, once settled"},
      {"data_urls", "object", "Links to the report files, once settled"},
  };
  for (const StaticOutputField& f : payload) {
    // Compared by name only, so a command that declares "status" with its own wording keeps it, in
    // its own place, and gets no second entry.
    if (std::ranges::none_of(own, [&](const StaticOutputField& o) { return o.Name == f.Name; })) own.push_back(f);
  }
  return own;
}

// Reads the state as given and saves nothing. Whether a key appears depends on the stage or on its
// value being set, so readers must expect optional keys to be absent, not null.
ojson workflowPublicPayload(const ca::WorkflowState& state, const ca::WorkflowPlan& plan) {
  ca::WorkflowDeliveryPlanResult effective = ca::EffectiveCompetitorWorkflowDeliveryPlan(state, plan);
  // Falls back to the plan as given when no delivery plan can be formed. The reference may point
  // into `effective`, which therefore has to live until the end of the function.
  const ca::WorkflowPlan& delivery = effective.Err ? plan : effective.Plan;
  const std::string level = ca::CompetitorWorkflowOutputLevel(plan);
  std::string title = delivery.ReportTitle;
  // A lightweight level is titled by its own summary once it has one; a full report keeps the
  // delivery title.
  if (level != "full_report" && !strutil::Blank(state.LevelSummaryTitle)) title = state.LevelSummaryTitle;

  // The state's own encoding gives the next action and the artifact map in
  // the form the state file holds them.
  ojson encoded = ca::WorkflowStateJSON(state);
  // A list first, so that the keys can be put in an order that is easy to read and sorted in one
  // place afterwards.
  std::vector<std::pair<std::string, ojson>> keys;
  const auto put = [&](std::string key, ojson value) { keys.emplace_back(std::move(key), std::move(value)); };
  put("schema_version", state.SchemaVersion);
  put("run_id", state.RunID);
  put("mode", state.Mode);
  put("output_level", level);
  put("status", state.Status);
  put("stage", state.Stage);
  put("revision", state.Revision);
  put("output_dir", state.OutputDir);
  put("report_title", title);
  put("report_stem", delivery.ReportStem);
  // Moved out of `encoded`, as the artifacts are below. Each part can be taken only once.
  put("next_action", std::move(encoded["next_action"]));
  const bool settled = payloadSettled(state.Stage);
  // State, plan, request and artifact paths are working files, of use only to someone who will
  // continue the run.
  if (!settled && state.Stage != "blocked") {
    put("state_path", state.StateFile);
    put("plan_path", state.PlanFile);
    put("request_path", state.RequestFile);
    put("artifacts", std::move(encoded["artifacts"]));
  }
  // Outside the test above on purpose: a blocked or settled run shows its discovery result too,
  // provided a summary is recorded.
  if (auto discovery = workflowSupplierDiscoveryDiagnostics(state)) put("supplier_discovery", *discovery);
  if (!state.BlockReason.empty()) put("block_reason", state.BlockReason);
  // The key is present only for a blocked run and is then false. Its absence does not mean true.
  if (state.Stage == "blocked") put("retryable", false);
  if (!state.PartialStages.empty()) put("partial_stages", state.PartialStages);
  if (!state.DeliveryStatus.empty()) put("delivery_status", state.DeliveryStatus);
  if (!state.QualityStatus.empty()) put("quality_status", state.QualityStatus);
  if (!state.DeliveryWarnings.empty()) put("delivery_warnings", state.DeliveryWarnings);
  if (!state.MissingReasonIndexes.empty()) put("missing_reason_indexes", state.MissingReasonIndexes);
  if (settled) {
    if (auto handoff = workflowSelectionHandoffPayload(state)) put("selection_handoff", *handoff);
    if (ojson urls = payloadDataURLs(state, plan, delivery.ReportStem); !urls.is_null()) put("data_urls", urls);
  }
  // No key is put twice, so the order of equal elements, which std::sort leaves open, does not
  // matter.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ojson payload = ojson::object();
  for (auto& [k, v] : keys) payload[k] = std::move(v);
  return payload;
}

// Sorts again because `delivery` or `completed_action`, added after the payload was built, would
// otherwise stand at the end. Only the top level is reordered; nested objects keep the order they
// were built with.
std::expected<void, errors::Error> writeCompetitorWorkflowPayload(cobracmd::Command& cmd, const ojson& payload) {
  std::vector<std::string> names;
  for (const auto& item : payload.items()) names.push_back(item.key());
  std::sort(names.begin(), names.end());
  ojson sorted = ojson::object();
  for (const std::string& name : names) sorted[name] = payload.at(name);
  return writeSuccessEnvelopeJSON(&cmd, sorted);
}

}  // namespace sellbox::app::competitor
