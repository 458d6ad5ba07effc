// The run of the reconcile benchmarks: 256 MiB of raw fetch evidence
// (eight 32 MiB request files, bound by the leaf candidate and the supplier
// metrics receipts) in one data-summary run directory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "strutil/sha256.hpp"

namespace reconcilebench {

namespace ca = sellbox::competitoranalysis;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using sellbox::bench::check;

// makeBenchRun fills this. The state's StateFile, PlanFile and RequestFile are not assigned there,
// so a caller that saves the state sets them first, as the status benchmark does.
struct BenchRun {
  ca::WorkflowPlan plan;
  ca::WorkflowState state;         // as a fresh run records it, not saved
  std::vector<std::string> bound;  // every file the reconcile binds, relative to the run
};

// Makes the run in `dir` (replacing whatever is there).
inline BenchRun makeBenchRun(const fs::path& dir) {
  const sellbox::ctx::Context context;
  const auto put = [&](const fs::path& p, const std::string& bytes) {
    check(ca::writeFileAtomicContext(context, p.string(), bytes, 0600).has_value(), "write");
  };
  // Hashes the file as it stands on disk at the moment of the call. This fixes the order of the
  // steps below: each file has to be written before a receipt that records its sum.
  const auto sumOf = [](const fs::path& p) {
    auto bound = ca::competitorWorkflowDeliveryArtifact(p.string());
    check(bound.has_value(), "bind");
    return bound->SHA256;
  };
  // The whole directory is deleted first, so `dir` must hold nothing worth keeping.
  fs::remove_all(dir);
  fs::create_directories(dir / "mcp-requests");
  const ca::WorkflowPlan plan = ca::test::dataSummaryPlan();
  put(dir / "workflow_plan.json", ca::competitorJSONBytes(ca::WorkflowPlanJSON(plan)));
  put(dir / "category_infer_receipt.json", "{\"category_id\":7}\n");

  // Raw evidence: eight request files of 32 MiB.
  std::vector<std::string> raw;
  // One 32 MiB buffer (33,554,432 bytes) is refilled for each file instead of holding all 256 MiB
  // in memory.
  std::string block(32u << 20, '\0');
  for (int f = 0; f < 8; ++f) {
    // Keeps bits 24 to 31 of the product. For f = 0, i = 1 that is 2654435761 >> 24 = 158 (0x9E).
    // Byte i of file f uses i + f, so each file is the previous one shifted by a byte and the
    // contents differ without any random source.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(((i + f) * 2654435761u) >> 24);
    raw.push_back("mcp-requests/raw-" + std::to_string(f) + ".json");
    put(dir / raw.back(), block);
  }
  // Covers the half-open range [from, to) in index order: each file's sum followed by one NUL
  // byte, all hashed together. The NUL comes from std::string(1, '\0') because appending the
  // literal "\0" would add nothing.
  const auto requestSet = [&](int from, int to) {
    std::string feed;
    for (int i = from; i < to; ++i) feed += sumOf(dir / raw[i]) + std::string(1, '\0');
    return sellbox::strutil::SHA256Hex(feed);
  };
  // With no domains an entry carries just its file. Otherwise `domains` is indexed from zero and
  // needs at least to - from entries: requests(4, 8, domains) pairs raw[4] with domains[0], which
  // is a.en.veltrix.com.
  const auto requests = [&](int from, int to, const std::vector<std::string>& domains) {
    json list = json::array();
    for (int i = from; i < to; ++i) {
      json r = {{"request_file", raw[i]}};
      if (!domains.empty()) {
        r = {{"role", "competitor"}, {"domain", domains[i - from]}, {"status", "success_with_data"}, {"request_file", raw[i]}};
      }
      list.push_back(r);
    }
    return list;
  };
  // Ties a receipt to the plan and to the one input it was made from. Both files are read here, so
  // they must already exist.
  const auto binding = [&](const std::string& input) {
    return json{{"workflow_run_id", plan.RunID},
                {"workflow_plan_sha256", sumOf(dir / "workflow_plan.json")},
                {"input_sha256", sumOf(dir / input)}};
  };

  std::vector<std::string> domains;
  json suppliers = json::array();
  // Four suppliers, a to d, ranked by letter: 'a' gives 1 and 'd' gives 4. The count matches the
  // candidate_count, requested_count and accepted_count written below, and the four request files
  // in each receipt.
  for (char c : std::string("abcd")) {
    domains.push_back(std::string(1, c) + ".en.veltrix.com");
    suppliers.push_back({{"domain", domains.back()}, {"store_url", "https://" + domains.back() + "/"},
                         {"source_rankings", {{"rec_ord_amt", c - 'a' + 1}}}});
  }
  put(dir / "supplier_candidate_summary.json",
      json{{"schema_version", "supplier_candidate_summary/v1"}, {"delivery_status", "success"},
           {"candidate_count", 4}, {"suppliers", suppliers}}.dump(2));
  // The candidate receipt takes raw files 0 to 3. It comes after the summary because it records
  // that file's sum.
  put(dir / "supplier_candidate_fetch_receipt.json",
      json{{"schema_version", "supplier_candidate_fetch_receipt/v1"}, {"binding", binding("category_infer_receipt.json")},
           {"request_set_sha256", requestSet(0, 4)}, {"summary_sha256", sumOf(dir / "supplier_candidate_summary.json")},
           {"requests", requests(0, 4, {})}}.dump(2));
  put(dir / "selected_supplier_candidates.json",
      json{{"schema_version", "selected_supplier_candidates/v1"}, {"requested_count", 4}, {"suppliers", suppliers}}.dump(2));
  put(dir / "supplier_selection_results.json", json{{"schema_version", "1.0"}, {"accepted_count", 4}}.dump(2));
  // Written last, since it hashes both the selection and the results file. The two paths are
  // stored as built from `dir`, so a relative `dir` would leave relative paths in the receipt.
  put(dir / "supplier_metrics_fetch_receipt.json",
      json{{"schema_version", "supplier_metrics_fetch_receipt/v1"}, {"binding", binding("selected_supplier_candidates.json")},
           {"selected_input", (dir / "selected_supplier_candidates.json").string()},
           {"output_path", (dir / "supplier_selection_results.json").string()},
           {"output_sha256", sumOf(dir / "supplier_selection_results.json")},
           {"request_set_sha256", requestSet(4, 8)}, {"requests", requests(4, 8, domains)}}.dump(2));

  ca::WorkflowState state;
  state.SchemaVersion = "competitor_analysis_run/v1";
  state.RunID = plan.RunID;
  state.Mode = plan.Mode;
  state.Status = "running";
  state.Stage = "scope_ready";
  state.OutputDir = dir.string();
  state.Revision = 1;

  // Together with the eight raw files this makes 15 paths, one for each file written above. A file
  // added to the run belongs here too.
  std::vector<std::string> bound = {"workflow_plan.json", "category_infer_receipt.json",
                                    "supplier_candidate_summary.json", "supplier_candidate_fetch_receipt.json",
                                    "selected_supplier_candidates.json", "supplier_selection_results.json",
                                    "supplier_metrics_fetch_receipt.json"};
  bound.insert(bound.end(), raw.begin(), raw.end());
  return BenchRun{plan, state, bound};
}

}  // namespace reconcilebench
