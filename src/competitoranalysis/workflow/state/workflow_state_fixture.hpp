// Test fixture of the workflow stage checks and reconcile: a run directory
// whose fetch receipts bind its files as the fetch commands write them.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/state/workflow_state_init.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::competitoranalysis::test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A valid data-summary plan of three stores, Veltrix only.
inline WorkflowPlan dataSummaryPlan() {
  // The checks that take this plan read the struct in memory, while receipts bind the checksum of
  // the plan file on disk, so a test that changes one may have to change the other.
  WorkflowPlan plan;
  plan.SchemaVersion = "competitor_workflow_plan/v1";
  plan.RunID = "ca_20260102T030405_0123456789abcdef";
  plan.Mode = "benchmark";
  plan.OutputLevel = "data_summary";
  plan.CategoryDescription = "LED strip lights";
  plan.ReportTitle = "LED strip lights";
  plan.ReportStem = "led-strip-lights";
  // The count, the scope, the platform lists and the target describe one request: three stores,
  // all three of them from veltrix. Change them together, or the plan contradicts itself.
  plan.Parameters.Count = 3;
  plan.Parameters.PlatformScope = "veltrix_only";
  plan.Parameters.RequestedPlatforms = {"veltrix"};
  plan.Parameters.ExcludedPlatforms = {"wexo"};
  plan.Parameters.PlatformTargets = {{"veltrix", 3}};
  plan.Parameters.SelectionMetric = "gmv";
  plan.Modules.Include = {"default"};
  plan.Modules.Exclude = {"homepage", "listing", "cross_platform"};
  plan.CreatedAt = "2026-01-02T03:04:05Z";
  return plan;
}

class RunFixture {
 public:
  // A bare directory with a stand-in plan file, for the stage checks.
  RunFixture() : dir_("workflow") {
    // This id must equal the one in the file text written below. `binding` takes the run id from
    // `plan_` but the plan checksum from the file, and the stage checks never parse that file.
    // `state_` stays default-built in this form.
    plan_.RunID = "ca_20260102T030405_0123456789abcdef";
    plan_.Parameters.Count = 3;
    write("workflow_plan.json", "{\"run_id\":\"ca_20260102T030405_0123456789abcdef\"}\n");
  }
  // A run made by the initialisation from `plan`.
  explicit RunFixture(const WorkflowPlan& plan) : dir_("workflow"), plan_(plan) {
    // `fs::remove` deletes only an empty directory and throws on a full one, so it has to come
    // before any write. The initialisation is then handed a path where nothing exists.
    fs::remove(dir_.path());
    auto made = InitializeCompetitorWorkflowRunContext(ctx::Context::Background(), out(), "analyse LED strip lights",
                                                       json{{"category", "LED strip lights"}}, nullptr, nullptr, plan_);
    // A failed initialisation ends the test here, so `state()` can't return an empty record after
    // this constructor.
    if (!made) throw std::runtime_error(made.error().Text());
    state_ = *made;
  }
  [[nodiscard]] const WorkflowState& state() const { return state_; }
  [[nodiscard]] std::string out() const { return dir_.str(); }
  [[nodiscard]] std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  // A change made through this reference stays in memory: `workflow_plan.json` keeps its bytes and
  // its checksum.
  WorkflowPlan& plan() { return plan_; }
  void write(const std::string& name, const std::string& bytes) { strutil::WriteTestFile(dir_.path() / name, bytes); }
  void writeJSON(const std::string& name, const json& value) { write(name, value.dump(2) + "\n"); }
  [[nodiscard]] json readJSON(const std::string& name) const {
    return json::parse(strutil::ReadTestFile(dir_.path() / name));
  }
  // The JSON file `name` written again with `key` set to `value`.
  void setJSON(const std::string& name, const std::string& key, const json& value) {
    // The whole document is serialised again, so the file's checksum changes. Receipts that bound
    // it earlier keep the old sum and no longer match.
    json doc = readJSON(name);
    doc[key] = value;
    writeJSON(name, doc);
  }
  // The bytes are read at the time of the call, so a file must be written before any receipt that
  // binds it.
  [[nodiscard]] std::string sum(const std::string& name) const {
    return strutil::SHA256Hex(strutil::ReadTestFile(dir_.path() / name));
  }
  [[nodiscard]] std::string requestSet(const std::vector<std::string>& names) const {
    std::string feed;
    // Must feed the same bytes as `competitorWorkflowRequestSetSHA256`: each hex digest followed
    // by one NUL, in list order. Two files give 64 + 1 + 64 + 1 = 130 bytes. The explicit length
    // is needed because appending the literal "\0" would add nothing.
    for (const auto& n : names) feed += sum(n) + std::string(1, '\0');
    return strutil::SHA256Hex(feed);
  }
  [[nodiscard]] json binding(const std::string& input) const {
    // No `bound_store_identity_ref` is written, so a plan with `IncludeBoundOwnStoreData` set
    // fails the bound-store check on these receipts.
    return {{"workflow_run_id", plan_.RunID},
            {"workflow_plan_sha256", sum("workflow_plan.json")},
            {"input_sha256", sum(input)}};
  }

  // A leaf candidate stage: category receipt, one request file, summary and
  // receipt; `scope` is the summary's request_scope.
  void leafCandidates(const json& scope = json::object(), const std::string& prefix = "",
                      const std::string& delivery_status = "success") {
    // The input and the request file come first because the receipt below hashes both. A `prefix`
    // of "parent_" gives the names the parent stage looks for, but the bound input stays this file
    // whatever the prefix.
    write("category_infer_receipt.json", "{\"category_id\":7}\n");
    write("mcp-requests/gmv.json", "{\"orderBy\":\"rec_ord_amt\"}\n");
    // With the default empty scope the summary names no discovery stage, which the check accepts
    // as a leaf summary only.
    writeJSON(prefix + "supplier_candidate_summary.json",
              {{"schema_version", "supplier_candidate_summary/v1"},
               {"delivery_status", delivery_status},
               {"request_scope", scope},
               {"candidate_count", 1},
               {"suppliers", json::array({{{"domain", "a.en.veltrix.com"}, {"source_rankings", {{"rec_ord_amt", 1}}}}})}});
    // Written last: it holds the sums of the files above, and a later change to one of them breaks
    // the binding.
    writeJSON(prefix + "supplier_candidate_fetch_receipt.json",
              {{"schema_version", "supplier_candidate_fetch_receipt/v1"},
               {"binding", binding("category_infer_receipt.json")},
               {"request_set_sha256", requestSet({"mcp-requests/gmv.json"})},
               {"summary_sha256", sum(prefix + "supplier_candidate_summary.json")},
               {"requests", json::array({{{"request_file", "mcp-requests/gmv.json"}}})}});
  }

  // The keyword discovery fallback's receipt for a requirement of three.
  void keywordDiscovery(const std::string& status) {
    // `requested_count` is fixed at 3, so the loader accepts this receipt only for a plan whose
    // candidate requirement is 3. `status` is written as given, which lets a test pass a value the
    // loader refuses.
    writeJSON("keyword_supplier_discovery_receipt.json",
              {{"schema_version", "competitor_workflow_supplier_discovery_receipt/v1"},
               {"run_id", plan_.RunID},
               {"stage", "keyword"},
               {"requested_count", 3},
               {"candidate_count", 1},
               {"status", status},
               {"sources", json::array({{{"phase", "keyword_supplier_discovery"},
                                         {"source", "veltrix_product_search_page"},
                                         {"status", "ok"},
                                         {"note", "Isolated keyword discovery found 1 candidate stores."}}})}});
  }

  // Supplier metrics for one selected store.
  void supplierMetrics() {
  writeJSON("selected_supplier_candidates.json",
              {{"schema_version", "selected_supplier_candidates/v1"},
               {"requested_count", 1},
               {"suppliers", json::array({{{"domain", "a.en.veltrix.com"}, {"store_url", "https://a.en.veltrix.com/"}}})}});
  // `accepted_count` has to equal the number of suppliers in the selection file, here 1.
  writeJSON("supplier_selection_results.json", {{"schema_version", "1.0"}, {"accepted_count", 1}});
  write("mcp-requests/metrics-a.json", "{}\n");
  // Two spellings differ on purpose from the selection and the output name: the domain has a
  // capital A, since domains are compared without case, and the output path has a "./", since
  // paths are compared as places and not as text.
  writeJSON("supplier_metrics_fetch_receipt.json",
              {{"schema_version", "supplier_metrics_fetch_receipt/v1"},
               {"binding", binding("selected_supplier_candidates.json")},
               {"selected_input", path("selected_supplier_candidates.json")},
               {"output_path", path("./supplier_selection_results.json")},
               {"output_sha256", sum("supplier_selection_results.json")},
               {"request_set_sha256", requestSet({"mcp-requests/metrics-a.json"})},
               {"requests", json::array({{{"role", "competitor"},
                                          {"domain", "A.en.veltrix.com"},
                                          {"status", "success_with_data"},
                                          {"request_file", "mcp-requests/metrics-a.json"}}})}});
}


 private:
  // Declared first, so the directory object is built before the other members and destroyed after
  // them.
  strutil::ScopedTempDir dir_;
  WorkflowPlan plan_;
  WorkflowState state_;
};

}  // namespace sellbox::competitoranalysis::test
