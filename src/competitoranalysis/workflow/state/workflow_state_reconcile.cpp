// Reconcile: the position of a competitor-analysis run re-derived from the files in its directory alone (which
// stage outputs are still bound to their receipts, what a parent handed down, which of facts, notes and report
// exist, why the run is blocked), never from the status last recorded. It writes at most buyer_behavior_summary.json,
// from evidence a parent run handed down.
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/reasons.hpp"
#include "competitoranalysis/workflow/receipts/workflow_receipts.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/state/workflow_state_health.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Position in this array is the order of progress, and completedCompetitorWorkflowStages copies a
// prefix of it, so a new stage belongs where it is reached. The declared size must match the list:
// with fewer than 16 names the tail would hold empty views, and an empty stage name would then
// count as known.
constexpr std::array<std::string_view, 16> kStageOrder = {
    "initialized",   "scope_ready",         "discovery_ready",        "parent_discovery_ready",
    "supplier_search_discovery_ready",      "suppliers_ready",        "business_metrics_ready",
    "shop_products_ready",                  "customer_profiles_ready", "awaiting_wexo_evidence",
    "page_collection_ready",                "facts_ready",            "awaiting_analysis",
    "rendering",     "delivered",           "delivered_partial"};

// Present: exists (links followed), is no directory and holds a byte.
bool present(const std::string& path) {
  struct stat st {};
  // Looser than nonEmptyRegularFile, which the report files of steps 19 and 20 must pass: here
  // only directories are ruled out. A dangling link or any other stat failure counts as absent.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

// Used for modes, so " Product " and "product" compare equal.
std::string lowerTrim(std::string_view s) { return strutil::Lower(strutil::Trim(s)); }

// The gaps the supplier-metrics receipt names (stores that went on without
// metrics), for the delivery's warnings; none when it names none.
std::vector<std::string> supplierMetricsReceiptWarnings(const ctx::Context& context, const std::string& path) {
  // Warnings are optional extras, so an unreadable file yields an empty list and never fails the
  // reconcile.
  auto bytes = readFileContext(context, path);
  if (!bytes) return {};
  // With exceptions off, malformed text gives a discarded value for which is_object() is false, so
  // the next check covers both bad JSON and JSON of another shape.
  const nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  auto it = doc.find("warnings");
  if (it == doc.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const nlohmann::json& w : *it) {
    // The type test must come first, because get_ref throws on a value that is not a string and
    // nothing here catches it.
    if (w.is_string() && !strutil::Blank(w.get_ref<const std::string&>())) out.push_back(w.get<std::string>());
  }
  return out;
}

// What the reconcile reads of a collect run's data file: the coverage, and
// the identities the shop-product evidence is checked against. Anything
// else in the file is not looked at.
std::expected<AnalysisResult, errors::Error> readAnalysisResultForReconcile(const ctx::Context& context,
                                                                            const std::string& path) {
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(bytes.error());
  try {
    // This parse throws on malformed text, unlike the one for the receipt warnings; the catch
    // below turns it into an error value.
    const nlohmann::json doc = nlohmann::json::parse(*bytes);
    if (!doc.is_object()) return std::unexpected(errors::New("analysis result is not an object"));
    // A missing or null field reads as "", while a field of another type throws and fails the
    // whole read. With run_id set to 5 the caller gets "decode analysis result: wrong type for
    // field run_id".
    const auto text = [](const nlohmann::json& o, const char* key) -> std::string {
      if (!o.is_object()) return "";
      auto it = o.find(key);
      if (it == o.end() || it->is_null()) return "";
      if (!it->is_string()) throw std::runtime_error(std::string("wrong type for field ") + key);
      return it->get<std::string>();
    };
    // Returns a copy, or a JSON null when the key or its parent is missing. As text accepts a
    // non-object parent too, nested lookups such as candidate then store_url need no checks in
    // between.
    const auto member = [](const nlohmann::json& o, const char* key) -> nlohmann::json {
      if (!o.is_object()) return nullptr;
      auto it = o.find(key);
      return it == o.end() ? nlohmann::json() : *it;
    };
    AnalysisResult r;
    const nlohmann::json meta = member(doc, "metadata");
    r.Metadata.RunID = text(meta, "run_id");
    r.Metadata.Mode = text(meta, "mode");
    const nlohmann::json cov = member(doc, "coverage");
    r.Coverage.Status = text(cov, "status");
    // A count that is missing or not an integer leaves the field at its default and does not fail
    // the read.
    if (const nlohmann::json c = member(cov, "complete"); c.is_number_integer()) r.Coverage.Complete = c.get<int>();
    // Both addresses of a store are kept, since the candidate and the profile can each name one;
    // either may be empty.
    const auto storeOf = [&](const nlohmann::json& s) {
      StoreBenchmark b;
      b.Candidate.StoreURL = text(member(s, "candidate"), "store_url");
      b.Profile.StoreURL = text(member(s, "profile"), "store_url");
      return b;
    };
    if (const nlohmann::json stores = member(doc, "stores"); stores.is_array()) {
      // An element that is not an object still adds a store, with both addresses empty, so the
      // number of stores matches the file.
      for (const nlohmann::json& s : stores) r.Stores.push_back(storeOf(s));
    }
    if (const nlohmann::json products = member(doc, "products"); products.is_array()) {
      for (const nlohmann::json& p : products) {
        Product product;
        product.StoreURL = text(p, "store_url");
        r.Products.push_back(std::move(product));
      }
    }
    // The pointer is set only when the file holds an object, so an absent or null own_store stays
    // distinguishable from a store without an address.
    if (const nlohmann::json own = member(doc, "own_store"); own.is_object()) {
      r.OwnStore = std::make_shared<StoreBenchmark>(storeOf(own));
    }
    if (const nlohmann::json own = member(doc, "own_product"); own.is_object()) {
      auto product = std::make_shared<Product>();
      product->StoreURL = text(own, "store_url");
      r.OwnProduct = std::move(product);
    }
    return r;
  } catch (const std::exception& e) {
    return std::unexpected(errors::New(std::string("decode analysis result: ") + e.what()));
  }
}

// A thin editor over a map it does not own. The reconcile binds it to state.Artifacts, so each
// change lands in the returned state at once, and the map must outlive this object.
class ArtifactMap {
 public:
  explicit ArtifactMap(std::map<std::string, std::string>& m) : m_(m) {}
  void set(const std::string& key, const std::string& path) { m_[key] = path; }
  void drop(const std::string& key) { m_.erase(key); }
  // Records `path` under `key` when the file is present.
  bool setIfPresent(const std::string& key, const std::string& path) {
    // A miss leaves an entry already under the key as it was; a caller that wants it gone has to
    // call drop.
    if (!present(path)) return false;
    m_[key] = path;
    return true;
  }
  [[nodiscard]] std::string get(const std::string& key) const {
    // Looks up with find, because operator[] would insert an empty entry into the state for a key
    // that was merely asked about.
    auto it = m_.find(key);
    return it == m_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, std::string>& m_;
};

// An entry whose path is blank counts as not handed down, so callers need only test for an empty
// result. The path is returned as the parent recorded it, not trimmed.
std::string inheritedPath(const std::map<std::string, WorkflowDeliveryArtifact>& inherited, const std::string& key) {
  auto it = inherited.find(key);
  if (it == inherited.end() || strutil::Trim(it->second.Path).empty()) return "";
  return it->second.Path;
}

// Keeps the order of first insertion. Several steps can report the same partial stage, for
// instance "delivery" from both step 20 and step 21.
void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

// Lists the stages up to and including the given one: "parent_discovery_ready" gives initialized,
// scope_ready, discovery_ready and parent_discovery_ready. The result follows from the order
// alone, not from which steps this run really took.
std::vector<std::string> completedCompetitorWorkflowStages(std::string_view stage) {
  std::vector<std::string> out;
  // The two final stages are alternatives. Copying a plain prefix for "delivered_partial" would
  // also list "delivered", so the walk stops at "rendering" and the actual outcome is added, 15
  // names in all.
  if (stage == "delivered" || stage == "delivered_partial") {
    for (std::string_view s : kStageOrder) {
      out.emplace_back(s);
      if (s == "rendering") break;
    }
    out.emplace_back(stage);
    return out;
  }
  // Without this test an unknown name would never meet the break below and would come back with
  // the full list.
  if (std::find(kStageOrder.begin(), kStageOrder.end(), stage) == kStageOrder.end()) return out;
  for (std::string_view s : kStageOrder) {
    out.emplace_back(s);
    if (s == stage) break;
  }
  return out;
}

// Works on copies of both inputs and fills flags step by step; step 24 turns those flags into a
// stage. Most findings against a file only drop its artifact entry and leave its flag false. An
// error is returned only for mismatched identity, an unsupported output level, an extension
// receipt that cannot be examined or validated, or a delivery plan or level summary path that
// cannot be formed.
std::expected<WorkflowState, errors::Error> ReconcileCompetitorWorkflowStateContext(const ctx::Context& context,
                                                                                    const WorkflowState& loaded,
                                                                                    const WorkflowPlan& given_plan) {
  // 1. Identity, before any file is read.
  if (loaded.RunID != given_plan.RunID) return std::unexpected(errors::New("competitor workflow plan and state run_id mismatch"));
  // The run id has to match exactly, the mode only after trimming and lowercasing.
  if (lowerTrim(loaded.Mode) != lowerTrim(given_plan.Mode)) {
    return std::unexpected(errors::New("competitor workflow plan and state mode mismatch"));
  }
  const WorkflowOutputLevelLookup level = CompetitorWorkflowOutputLevelSpec(given_plan.OutputLevel);
  if (!level.Found) {
    return std::unexpected(
        errors::New("unsupported competitor workflow output_level " + strutil::Quote(given_plan.OutputLevel)));
  }
  // The copy starts with the recorded artifacts, so an entry no step touches is carried over.
  // `loaded` itself stays unchanged because step 22 still consults its stage and block reason.
  WorkflowState state = loaded;
  WorkflowPlan plan = given_plan;
  ArtifactMap artifacts(state.Artifacts);
  const std::string out = state.OutputDir;
  const auto at = [&](std::string_view name) { return pathutils::JoinPath(out, name); };
  // Resolves to the run directory itself when only the older location holds the file, and to the
  // internal directory otherwise, even if neither exists; a presence test therefore still has to
  // follow.
  const auto internal = [&](std::string_view name) {
    return competitorWorkflowExistingInternalArtifactPath(out, name);
  };
  const bool product_mode = lowerTrim(plan.Mode) == "product";

  // 2. Category.
  bool category_done = false;
  if (auto category = LoadAndValidateCompetitorWorkflowCategoryReceiptContext(context, out, plan); !category) {
    artifacts.drop("category_response");
    artifacts.drop("category_receipt");
  } else {
    if (artifacts.setIfPresent("category_response", at("category-infer-response.json"))) {
      category_done = true;
      artifacts.set("category_receipt", at("category_infer_receipt.json"));
    }
    // Taken from the valid receipt even when the response file is absent. Later validators receive
    // this plan, so the category has to be settled before they run.
    plan.CategoryID = category->category_id;
  }

  // 3. Parent category receipts.
  artifacts.drop("parent_category_receipt_1");
  artifacts.drop("parent_category_receipt_2");
  // Both keys are cleared before this load, so an attempt missing from the result leaves no old
  // entry behind.
  if (auto parents = LoadCompetitorWorkflowParentCategoryReceiptsContext(context, out, plan)) {
    for (const WorkflowParentCategoryReceipt& r : *parents) {
      // The attempt number appears in both names: attempt 2 is stored under
      // parent_category_receipt_2 and points at parent_category_infer_attempt_2_receipt.json.
      artifacts.set(fmt::format("parent_category_receipt_{}", r.attempt),
                    at(fmt::format("parent_category_infer_attempt_{}_receipt.json", r.attempt)));
    }
  }

  // 4 and 5. Leaf and parent candidates.
  bool leaf_done = false, leaf_partial = false, parent_done = false;
  // Both passes share the same naming, with "parent_" put in front for the second:
  // supplier_candidate_summary.json, then parent_supplier_candidate_summary.json.
  for (const std::string prefix : {"", "parent_"}) {
    const std::string summary_key = prefix + "supplier_candidate_summary";
    const std::string receipt_key = prefix + "supplier_candidate_receipt";
    bool done = false;
    // A truthy result from the health checks is a finding against the stage. That is why this
    // branch drops the entries, and why steps 12 to 14 negate the same kind of call.
    if (competitorWorkflowSupplierCandidateHealthForStage(context, out, prefix.empty() ? "leaf" : "parent", plan)) {
      artifacts.drop(summary_key);
      artifacts.drop(receipt_key);
    } else if (artifacts.setIfPresent(summary_key, at(summary_key + ".json"))) {
      done = true;
      // The summary alone decides that the stage is done; the receipt is recorded when it is
      // there.
      artifacts.setIfPresent(receipt_key, at(prefix + "supplier_candidate_fetch_receipt.json"));
    }
    if (prefix.empty()) {
      leaf_done = done;
      if (done) {
        // Only the leaf pass looks at partial delivery, which step 18 may report as
        // supplier_discovery. A summary that cannot be read does not count as partial.
        auto summary = readCompetitorWorkflowCandidateSummary(artifacts.get(summary_key));
        leaf_partial = summary && summary->delivery_status == "partial";
      }
    } else {
      parent_done = done;
    }
  }

  // 6 and 7. The two bounded discovery fallbacks.
  bool product_search_done = false;
  for (const std::string stage : {"product_supplier_search", "keyword"}) {
    const std::string key = stage == "keyword" ? "keyword_supplier_discovery_receipt" : "product_supplier_search_receipt";
    if (LoadCompetitorWorkflowSupplierDiscoveryReceiptContext(context, out, stage, plan).err) {
      artifacts.drop(key);
    } else if (artifacts.setIfPresent(key, at(key + ".json")) && stage != "keyword") {
      // The condition above records the receipt of either stage before it tests the name, so the
      // order of its two halves matters. Only the product search moves the stage forward; the
      // keyword outcome is weighed in step 22.
      product_search_done = true;
    }
  }

  // 8. Selection.
  bool selection_done = false, selection_partial = false;
  // Stays empty without a valid selection. Step 18 compares it with "external" to decide whether a
  // short leaf list still matters.
  std::string producer_stage;
  if (auto selection = LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(context, out, plan);
      !selection) {
    artifacts.drop("selected_suppliers");
    artifacts.drop("supplier_selection_receipt");
  } else if (artifacts.setIfPresent("selected_suppliers", at("selected_supplier_candidates.json"))) {
    selection_done = true;
    artifacts.set("supplier_selection_receipt", at("supplier_selection_receipt.json"));
    selection_partial = selection->selection_status == "partial";
    producer_stage = selection->producer_stage;
    state.MissingReasonIndexes = selection->missing_reason_indexes;
  }

  // 9. Store-list selection handoff.
  bool handoff_delivered = false;
  // A store_list run made for "selection" ends with this handoff, which step 24 ranks above every
  // other outcome. One made for "delivery" is settled by step 20 instead.
  if (selection_done && CompetitorWorkflowOutputLevel(plan) == "store_list" &&
      CompetitorWorkflowSelectionPurpose(plan) == "selection") {
    if (ReadStoreSelectionHandoffContext(context, at("store_selection_handoff.json"))) {
      artifacts.set("selection_handoff", at("store_selection_handoff.json"));
      artifacts.set("selection_handoff_receipt", at("store_selection_handoff_receipt.json"));
      handoff_delivered = true;
    } else {
      artifacts.drop("selection_handoff");
      artifacts.drop("selection_handoff_receipt");
    }
  }

  // 10. Extension from a parent run.
  std::map<std::string, WorkflowDeliveryArtifact> inherited;
  {
    const std::string path = at("workflow_extension_receipt.json");
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as an existing receipt and goes to
    // validation; it is not mistaken for a run without a parent.
    if (::lstat(path.c_str(), &st) != 0) {
      // Saved at once, because later calls may overwrite errno.
      const int e = errno;
      // Only ENOENT proves that there is no receipt. Any other failure, such as denied access,
      // leaves the question open, so the reconcile stops.
      if (e != ENOENT) {
        errors::Error cause = errors::FromErrno("lstat", path, e);
        return std::unexpected(errors::Wrap("stat workflow extension receipt: " + cause.Text(), cause));
      }
      artifacts.drop("extension_receipt");
    } else {
      auto extension = LoadAndValidateCompetitorWorkflowExtensionReceiptContext(context, out, plan);
      if (!extension) {
        // Unlike the receipts of the earlier steps, an invalid one here is fatal: it decides which
        // parent files steps 11 to 14 may take over.
        return std::unexpected(
            errors::Wrap("workflow extension receipt is invalid: " + extension.error().Text(), extension.error()));
      }
      artifacts.set("extension_receipt", path);
      inherited = extension->Artifacts;
    }
  }

  // 11. Inherited page snapshot.
  if (std::string p = inheritedPath(inherited, "inherited_page_snapshot_data"); !p.empty()) {
    artifacts.set("inherited_page_snapshot_data", p);
  } else {
    artifacts.drop("inherited_page_snapshot_data");
  }

  // 12. Supplier metrics.
  bool metrics_done = false;
  std::vector<std::string> metrics_warnings;
  // The run's own metrics come first; the parent's file is considered only when the check has a
  // finding against them. Inherited metrics bring no warnings, since only the local receipt is
  // read for those.
  if (!competitorWorkflowSupplierMetricsHealth(context, out, plan)) {
    if (artifacts.setIfPresent("supplier_selection_results", at("supplier_selection_results.json"))) {
      metrics_done = true;
      artifacts.setIfPresent("supplier_metrics_receipt", at("supplier_metrics_fetch_receipt.json"));
      metrics_warnings = supplierMetricsReceiptWarnings(context, at("supplier_metrics_fetch_receipt.json"));
    }
  } else if (std::string p = inheritedPath(inherited, "supplier_selection_results"); !p.empty()) {
    artifacts.set("supplier_selection_results", p);
    metrics_done = true;
  } else {
    artifacts.drop("supplier_selection_results");
    artifacts.drop("supplier_metrics_receipt");
  }
  // The checks of steps 13 and 14 are made against this metrics file, so it must name the parent's
  // file when the metrics were inherited. Without an entry the run's default path stands in.
  std::string metrics_input = artifacts.get("supplier_selection_results");
  if (strutil::Trim(metrics_input).empty()) metrics_input = at("supplier_selection_results.json");

  // 13. Shop products.
  bool shop_done = false;
  // Product mode has no separate shop-product stage, so it counts as done. The shop_product_status
  // entry is left alone here because step 17 sets or drops it after checking the evidence against
  // the collected data.
  if (product_mode) {
    artifacts.drop("shop_product_summary");
    artifacts.drop("shop_product_receipt");
    shop_done = true;
  } else if (!competitorWorkflowShopProductExecutionHealth(context, out, metrics_input, plan)) {
    if (present(at("shop_product_requests.json")) && present(at("buyer_behavior_summary.json"))) {
      artifacts.set("shop_product_status", at("shop_product_requests.json"));
      artifacts.set("shop_product_summary", at("buyer_behavior_summary.json"));
      shop_done = true;
      artifacts.setIfPresent("shop_product_receipt", at("shop_product_fetch_receipt.json"));
    }
  } else if (std::string p = inheritedPath(inherited, "shop_product_status"); !p.empty()) {
    artifacts.set("shop_product_status", p);
    // The parent hands down only the status file, and the summary is built from it. If that fails,
    // the stage stays not done although the status entry is recorded.
    if (auto summary = materializeInheritedShopProductSummary(context, out, p)) {
      artifacts.set("shop_product_summary", *summary);
      shop_done = true;
    } else {
      artifacts.drop("shop_product_summary");
    }
  } else {
    artifacts.drop("shop_product_status");
    artifacts.drop("shop_product_summary");
    artifacts.drop("shop_product_receipt");
  }

  // 14. Customer profiles.
  bool profiles_done = false, profiles_partial = false;
  std::vector<std::string> profile_warnings;
  {
    const std::string receipt = at("customer_profile_fetch_receipt.json");
    // In product mode the first operand is already false, so neither receipt check runs. Otherwise
    // both must be without a finding.
    const bool healthy =
        !product_mode &&
        !competitorWorkflowStatusSummaryFetchHealth(out, metrics_input, "customer_profile_requests.json",
                                                    "customer_profile_summary.json",
                                                    "customer_profile_fetch_receipt.json",
                                                    {"customer_profile_fetch_receipt/v1"}, plan) &&
        !competitorWorkflowBoundStoreReceiptHealth(receipt, plan);
    // Means that a pair of files has been chosen, the run's own or the parent's. Whether their
    // content is acceptable is decided separately below.
    bool in_place = false;
    if (healthy) {
      if (present(at("customer_profile_requests.json")) && present(at("customer_profile_summary.json"))) {
        artifacts.set("customer_profile_status", at("customer_profile_requests.json"));
        artifacts.set("customer_profile_summary", at("customer_profile_summary.json"));
        in_place = true;
        artifacts.setIfPresent("customer_profile_receipt", receipt);
      }
    } else {
      const std::string status = inheritedPath(inherited, "customer_profile_status");
      const std::string summary = inheritedPath(inherited, "customer_profile_summary");
      // Status and summary are taken over only as a pair; if one is missing, neither is used.
      if (!status.empty() && !summary.empty()) {
        artifacts.set("customer_profile_status", status);
        artifacts.set("customer_profile_summary", summary);
        in_place = true;
      } else {
        artifacts.drop("customer_profile_status");
        artifacts.drop("customer_profile_summary");
        artifacts.drop("customer_profile_receipt");
      }
    }
    if (in_place) {
      // The paths are read back from the artifact entries, so own and inherited files pass through
      // the same content check.
      auto content = competitorWorkflowCustomerProfileHealth(artifacts.get("customer_profile_status"),
                                                             artifacts.get("customer_profile_summary"), plan);
      if (content) {
        profiles_done = true;
        profiles_partial = content->partial;
        profile_warnings = content->warnings;
      } else {
        artifacts.drop("customer_profile_status");
        artifacts.drop("customer_profile_summary");
      }
    }
  }

  // 15. The Wexo task and the analysis files.
  artifacts.setIfPresent("cross_platform_task", internal("wexo_browser_task.md"));
  artifacts.setIfPresent("cross_platform_reference", at("wexo_reference_supplier.json"));
  // The flag is kept because step 24 reports awaiting_analysis only when this input exists.
  const bool analysis_input = artifacts.setIfPresent("analysis_input", internal("analysis_input.md"));
  artifacts.setIfPresent("analysis_notes", internal("analysis_notes.md"));

  // 16. Notes.
  const bool notes_complete =
      CompetitorWorkflowAnalysisNotesComplete(internal("analysis_notes.md"), RequiredCompetitorWorkflowAnalysisSlots(plan))
          .complete;

  // 17. Snapshot and facts.
  bool facts_ready = false, page_partial = false;
  // Explains why the facts cannot be used. The checks below run in sequence and a later failure
  // replaces an earlier text; step 22 uses it only when discovery gave no reason.
  std::string report_reason;
  if (auto snapshot = LoadCurrentArtifactSnapshotContext(context, out)) {
    if (!strutil::Trim(snapshot->DataPath).empty()) artifacts.set("snapshot_data", snapshot->DataPath);
    if (!strutil::Trim(snapshot->ReportFactsPath).empty()) {
      artifacts.set("report_facts", snapshot->ReportFactsPath);
      facts_ready = true;
      // Only levels with agent analysis need the report fragments. For those a missing fragment
      // withdraws facts_ready, although the report_facts entry stays.
      if (level.Spec.AgentAnalysis) {
        if (auto fragments = loadRequiredCompetitorWorkflowFragments(context, *snapshot, plan); !fragments) {
          facts_ready = false;
          report_reason = "required_report_fragments_missing: " + fragments.error().Text();
        }
      }
    }
    if (auto result = readAnalysisResultForReconcile(context, snapshot->DataPath)) {
      const std::string coverage = result->Coverage.Status;
      // An empty coverage status says nothing and is not treated as partial; any value other than
      // "complete" is.
      page_partial = !coverage.empty() && coverage != "complete";
      const std::int64_t requirement = CompetitorWorkflowCandidateRequirement(plan);
      // All three conditions must hold: no explicit selection count, a shortage shown by the leaf
      // summary, and too few completed stores. With a requirement of 5 and 3 completed, the facts
      // are refused with "locked only 3 of 5"; with 5 completed they stand despite the leaf
      // shortage.
      if (plan.Parameters.SelectionCount == 0 &&
          !competitorWorkflowCandidateBlockReasonForPlan(at("supplier_candidate_summary.json"), plan).empty() &&
          result->Coverage.Complete < requirement) {
        report_reason = fmt::format(
            "no_qualified_candidates: native keyword fallback locked only {} of {} requested suppliers",
            result->Coverage.Complete, requirement);
        facts_ready = false;
      }
      if (product_mode) {
        const ExpectedShopProductDomains expected = expectedShopProductDomains(*result);
        // When the result expects no shop-product domains on either side there is nothing to
        // validate, so the status entry is dropped and the facts stay usable.
        if (!expected.competitors.empty() || !expected.own.empty()) {
          if (auto valid = ValidateShopProductEvidence(context, at("shop_product_requests.json"), *result); !valid) {
            artifacts.drop("shop_product_status");
            report_reason = "product_shop_product_evidence_invalid: " + valid.error().Text();
            facts_ready = false;
          } else {
            artifacts.set("shop_product_status", at("shop_product_requests.json"));
          }
        } else {
          artifacts.drop("shop_product_status");
        }
      }
    }
    // Recorded whenever a snapshot loads, even if the checks above refused its facts.
    artifacts.set("current_manifest", CurrentArtifactManifestPath(out));
  }

  // 18. Partial stages, afresh.
  state.PartialStages.clear();
  // These fields are rebuilt by the steps below, so values from the loaded state must not survive
  // into them.
  state.DeliveryStatus.clear();
  state.QualityStatus.clear();
  state.DeliveryWarnings.clear();
  if (page_partial) addOnce(state.PartialStages, "page_collection");
  // A short leaf list is no gap once a requested selection was completed from an external
  // producer. Without a selection count, or with another producer, it still marks the run partial.
  if (leaf_partial && !(plan.Parameters.SelectionCount > 0 && selection_done && producer_stage == "external")) {
    addOnce(state.PartialStages, "supplier_discovery");
  }
  if (selection_partial) addOnce(state.PartialStages, "supplier_selection");
  if (profiles_partial) {
    addOnce(state.PartialStages, "customer_profile");
    state.DeliveryWarnings.insert(state.DeliveryWarnings.end(), profile_warnings.begin(), profile_warnings.end());
  }
  // Metrics gaps only add warnings; unlike partial profiles they do not mark a stage partial.
  state.DeliveryWarnings.insert(state.DeliveryWarnings.end(), metrics_warnings.begin(), metrics_warnings.end());

  // 19. The delivered report files.
  WorkflowDeliveryPlanResult delivery_plan = EffectiveCompetitorWorkflowDeliveryPlan(state, plan);
  if (delivery_plan.Err) return std::unexpected(delivery_plan.Err);
  // These entries alone do not make the run delivered. That takes the receipt of step 21 or the
  // summary of step 20.
  for (const char* ext : {"md", "html", "xlsx"}) {
    const std::string path = at(delivery_plan.Plan.ReportStem + "." + ext);
    if (nonEmptyRegularFile(path)) artifacts.set(std::string("report_") + ext, path);
  }

  // 20. The summary of a lightweight level.
  bool level_summary_delivered = false;
  // An empty level is skipped just like full_report, so neither can be delivered through a
  // summary.
  if (!plan.OutputLevel.empty() && plan.OutputLevel != "full_report") {
    auto summary = CompetitorWorkflowLevelSummaryPath(state, plan);
    if (!summary) return std::unexpected(summary.error());
    if (nonEmptyRegularFile(*summary)) {
      artifacts.set("level_summary", *summary);
      level_summary_delivered = true;
    } else {
      artifacts.drop("level_summary");
    }
    // A counted store list meant for delivery needs more than its summary: the receipt must
    // validate too, and otherwise the flag set just above is taken back.
    if (plan.Parameters.SelectionCount > 0 && CompetitorWorkflowOutputLevel(plan) == "store_list" &&
        CompetitorWorkflowSelectionPurpose(plan) == "delivery") {
      if (auto receipt = LoadAndValidateStoreListDeliveryReceiptContext(context, out, state.RunID)) {
        artifacts.set("store_list_delivery_receipt", at("store_list_delivery_receipt.json"));
        artifacts.set("store_list_xlsx", receipt->Workbook.Path);
        if (receipt->DeliveryStatus == "partial") addOnce(state.PartialStages, "delivery");
      } else {
        artifacts.drop("store_list_delivery_receipt");
        artifacts.drop("store_list_xlsx");
        level_summary_delivered = false;
      }
    }
  }

  // 21. The delivery receipt.
  bool delivery_valid = false;
  if (auto receipt = LoadAndValidateCompetitorWorkflowDeliveryReceiptContext(context, out, delivery_plan.Plan)) {
    delivery_valid = true;
    artifacts.set("delivery_receipt", at("workflow_delivery_receipt.json"));
    state.DeliveryStatus = receipt->delivery_status;
    state.QualityStatus = receipt->quality_status;
    // This assignment discards the warnings gathered in step 18, so the profile and metrics
    // warnings are appended again. The final normalization trims and removes repeats in order: "a"
    // from the receipt and "a " from the metrics end up as one "a".
    state.DeliveryWarnings = normalizedWorkflowReceiptWarnings(receipt->warnings);
    state.DeliveryWarnings.insert(state.DeliveryWarnings.end(), profile_warnings.begin(), profile_warnings.end());
    state.DeliveryWarnings.insert(state.DeliveryWarnings.end(), metrics_warnings.begin(), metrics_warnings.end());
    state.DeliveryWarnings = normalizedWorkflowReceiptWarnings(state.DeliveryWarnings);
    if (receipt->delivery_status == "partial") addOnce(state.PartialStages, "delivery");
  } else {
    artifacts.drop("delivery_receipt");
  }

  // 22. Block reason.
  std::string reason;
  // A recorded reason is carried forward only for these two kinds, and only if the run was
  // blocked.
  if (loaded.Stage == "blocked" &&
      (loaded.BlockReason.starts_with(reasons::kWorkflowNoProgress) || loaded.BlockReason.starts_with("no_qualified_candidates"))) {
    reason = loaded.BlockReason;
  }
  // A recorded category failure holds until step 2 finds a completed category, and it replaces a
  // reason kept above.
  if (!category_done &&
      (loaded.BlockReason.starts_with("no_category_match") || loaded.BlockReason.starts_with("category_infer_failed"))) {
    reason = loaded.BlockReason;
  }
  std::string shortage;
  // Competitors named in the plan make a shortage of ranked candidates irrelevant.
  if (leaf_done && plan.Parameters.CompetitorURLs.empty()) {
    shortage = competitorWorkflowCandidateBlockReasonForPlan(artifacts.get("supplier_candidate_summary"), plan);
  }
  // With the parent ranking done, the carried reason no longer settles the matter; the keyword
  // receipt below decides whether the shortage still blocks.
  if (!shortage.empty() && parent_done) reason.clear();
  if (!shortage.empty() && !selection_done) {
    WorkflowSupplierDiscoveryReceiptLoad keyword =
        LoadCompetitorWorkflowSupplierDiscoveryReceiptContext(context, out, "keyword", plan);
    // Blocks only when a valid keyword receipt shows that the last fallback ended short of
    // complete. If the receipt does not load, no reason is set here.
    if (!keyword.err && keyword.receipt.status != "complete") {
      reason = fmt::format(
          "no_qualified_candidates: leaf/parent rankings and both bounded discovery fallbacks did not lock {} "
          "suppliers (keyword stage={})",
          CompetitorWorkflowCandidateRequirement(plan), keyword.receipt.status);
    }
  }
  // A discovery reason comes before one found in the report data, since the report builds on
  // discovery.
  const std::string block_reason = reason.empty() ? report_reason : reason;

  // 23. Wexo evidence.
  bool wexo_pending = false;
  {
    auto target = plan.Parameters.PlatformTargets.find("wexo");
    const auto& exclude = plan.Modules.Exclude;
    // Evidence is needed only if the level crosses platforms, the plan asks for at least one and
    // the module is not excluded. The test against end() has to precede the read of
    // target->second.
    if (level.Spec.CrossPlatform && target != plan.Parameters.PlatformTargets.end() && target->second > 0 &&
        std::find(exclude.begin(), exclude.end(), "cross_platform") == exclude.end()) {
      const std::string reference = at("wexo_reference_supplier.json");
      if (!ValidateCompetitorWorkflowWexoReferenceForRun(context, reference, out, plan)) {
        wexo_pending = true;
      } else if (competitorWorkflowWexoReferenceStatus(reference) != "success") {
        // A valid reference with another status does not hold up the run; it only makes the result
        // partial.
        addOnce(state.PartialStages, "cross_platform");
      }
    }
  }

  // 24. Status and stage.
  const bool any_partial = !state.PartialStages.empty();
  const bool profiles_satisfied = !level.Spec.CustomerProfiles || profiles_done || product_mode;
  const bool delivered = delivery_valid || level_summary_delivered;
  std::string status = "running", stage;
  // The first matching branch wins, so the order runs from finished outcomes through blocks and
  // waits to the earliest progress. Moving a branch changes the stage reported whenever several
  // flags are set.
  if (handoff_delivered) {
    const bool partial = selection_partial || any_partial;
    status = stage = partial ? "selection_partial" : "selection_ready";
    state.DeliveryStatus = partial ? "partial" : "complete";
  } else if (delivered && any_partial) {
    status = stage = "delivered_partial";
    // Overrides the receipt: one that says "complete" still ends as "partial" when, say,
    // page_collection is a partial stage.
    state.DeliveryStatus = "partial";
  } else if (delivered) {
    // The delivery status stays as the receipt gave it, or empty when only a level summary was
    // delivered.
    status = stage = "delivered";
  } else if (!block_reason.empty()) {
    stage = "blocked";
    // The stage is "blocked" in all three cases and only the status differs. Too few candidates is
    // a failure when a number of suppliers was requested, and an ordinary block otherwise.
    if (plan.Parameters.SelectionCount > 0 && block_reason.starts_with("no_qualified_candidates")) {
      status = "failed";
    } else if (block_reason.starts_with(reasons::kWorkflowNoProgress)) {
      status = "continuation_failed";
    } else {
      status = "blocked";
    }
  } else if (wexo_pending && metrics_done && shop_done && profiles_satisfied) {
    // Input is requested only once metrics, shop products and any required profiles are done;
    // until then the lower branches report the progress made.
    status = "awaiting_input";
    stage = "awaiting_wexo_evidence";
  } else if (facts_ready && level.Spec.AgentAnalysis && notes_complete) {
    stage = "rendering";
  } else if (facts_ready && level.Spec.AgentAnalysis && analysis_input) {
    status = "awaiting_input";
    stage = "awaiting_analysis";
  } else if (facts_ready) {
    // Reached by levels without agent analysis, and by those with it while neither complete notes
    // nor an analysis input exists.
    stage = "facts_ready";
  } else if (metrics_done && shop_done && profiles_satisfied) {
    // Also the stage of a level that needs no customer profiles, and of product mode, because
    // profiles_satisfied covers both.
    stage = "customer_profiles_ready";
  } else if (metrics_done && shop_done) {
    stage = "shop_products_ready";
  } else if (metrics_done) {
    stage = "suppliers_ready";
  } else if (selection_done) {
    // Tested before the parent and product-search flags, so a finished selection reports
    // discovery_ready whichever route supplied it.
    stage = "discovery_ready";
  } else if (parent_done) {
    stage = "parent_discovery_ready";
  } else if (product_search_done) {
    stage = "supplier_search_discovery_ready";
  } else if (leaf_done) {
    stage = "discovery_ready";
  } else {
    stage = "scope_ready";
  }
  state.Status = status;
  state.Stage = stage;

  // 25. Block reason and completed stages.
  state.BlockReason = stage == "blocked" ? block_reason : "";
  if (stage == "blocked") {
    // "blocked" is not in the stage order and would give an empty list, so a fixed prefix of three
    // stages is reported whatever the cause.
    state.CompletedStages = completedCompetitorWorkflowStages("discovery_ready");
  } else if (stage == "awaiting_wexo_evidence") {
    // Stops one stage short, because the run is still waiting for the evidence this stage is named
    // after.
    state.CompletedStages = completedCompetitorWorkflowStages("customer_profiles_ready");
  } else {
    state.CompletedStages = completedCompetitorWorkflowStages(stage);
  }
  return state;
}

}  // namespace sellbox::competitoranalysis
