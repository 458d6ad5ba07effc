// Reconcile of one competitor-analysis run holding 256 MiB of raw fetch
// evidence (eight 32 MiB request files, bound by the leaf candidate and the
// supplier metrics receipts) against the system's sha256sum over every file
// the reconcile binds, in the same run.
//
//   competitor_reconcile_bench [directory] [rounds]
//
// Sides alternate which goes first round by round; each figure is the median
// of its rounds. Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "competitoranalysis/artifacts/fileops.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "competitoranalysis/workflow/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_state_fixture.hpp"
#include "competitoranalysis/workflow/workflow_state_reconcile.hpp"
#include "strutil/sha256.hpp"

namespace {

namespace ca = sellbox::competitoranalysis;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ReconcileClock = std::chrono::steady_clock;

void reconcileCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

double reconcileMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double reconcileSeconds(F&& f) {
  const auto t0 = ReconcileClock::now();
  f();
  return std::chrono::duration<double>(ReconcileClock::now() - t0).count();
}

const sellbox::ctx::Context kContext;

void put(const fs::path& p, const std::string& bytes) {
  reconcileCheck(ca::writeFileAtomicContext(kContext, p.string(), bytes, 0600).has_value(), "write");
}

std::string sumOf(const fs::path& p) {
  auto bound = ca::competitorWorkflowDeliveryArtifact(p.string());
  reconcileCheck(bound.has_value(), "bind");
  return bound->SHA256;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "competitor-reconcile-bench");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  fs::remove_all(dir);
  fs::create_directories(dir / "mcp-requests");

  const ca::WorkflowPlan plan = ca::test::dataSummaryPlan();
  put(dir / "workflow_plan.json", ca::competitorJSONBytes(ca::WorkflowPlanJSON(plan)));
  put(dir / "category_infer_receipt.json", "{\"category_id\":7}\n");

  // Raw evidence: eight request files of 32 MiB.
  std::vector<std::string> raw;
  std::string block(32u << 20, '\0');
  for (int f = 0; f < 8; ++f) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(((i + f) * 2654435761u) >> 24);
    raw.push_back("mcp-requests/raw-" + std::to_string(f) + ".json");
    put(dir / raw.back(), block);
  }
  const auto requestSet = [&](int from, int to) {
    std::string feed;
    for (int i = from; i < to; ++i) feed += sumOf(dir / raw[i]) + std::string(1, '\0');
    return sellbox::strutil::SHA256Hex(feed);
  };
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
  const auto binding = [&](const std::string& input) {
    return json{{"workflow_run_id", plan.RunID},
                {"workflow_plan_sha256", sumOf(dir / "workflow_plan.json")},
                {"input_sha256", sumOf(dir / input)}};
  };

  std::vector<std::string> domains;
  json suppliers = json::array();
  for (char c : std::string("abcd")) {
    domains.push_back(std::string(1, c) + ".en.veltrix.com");
    suppliers.push_back({{"domain", domains.back()}, {"store_url", "https://" + domains.back() + "/"},
                         {"source_rankings", {{"rec_ord_amt", c - 'a' + 1}}}});
  }
  put(dir / "supplier_candidate_summary.json",
      json{{"schema_version", "supplier_candidate_summary/v1"}, {"delivery_status", "success"},
           {"candidate_count", 4}, {"suppliers", suppliers}}.dump(2));
  put(dir / "supplier_candidate_fetch_receipt.json",
      json{{"schema_version", "supplier_candidate_fetch_receipt/v1"}, {"binding", binding("category_infer_receipt.json")},
           {"request_set_sha256", requestSet(0, 4)}, {"summary_sha256", sumOf(dir / "supplier_candidate_summary.json")},
           {"requests", requests(0, 4, {})}}.dump(2));
  put(dir / "selected_supplier_candidates.json",
      json{{"schema_version", "selected_supplier_candidates/v1"}, {"requested_count", 4}, {"suppliers", suppliers}}.dump(2));
  put(dir / "supplier_selection_results.json", json{{"schema_version", "1.0"}, {"accepted_count", 4}}.dump(2));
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

  std::vector<std::string> bound = {"workflow_plan.json", "category_infer_receipt.json",
                                    "supplier_candidate_summary.json", "supplier_candidate_fetch_receipt.json",
                                    "selected_supplier_candidates.json", "supplier_selection_results.json",
                                    "supplier_metrics_fetch_receipt.json"};
  bound.insert(bound.end(), raw.begin(), raw.end());
  std::string command = "cd '" + dir.string() + "' && sha256sum";
  for (const auto& name : bound) command += " '" + name + "'";
  command += " > /dev/null";

  std::string stage;
  std::vector<double> ours, tool;
  const auto reconcileOnce = [&] {
    ours.push_back(reconcileSeconds([&] {
      auto got = ca::ReconcileCompetitorWorkflowStateContext(kContext, state, plan);
      reconcileCheck(got.has_value(), "reconcile");
      stage = got->Stage;
    }));
  };
  const auto toolOnce = [&] {
    tool.push_back(reconcileSeconds([&] { reconcileCheck(std::system(command.c_str()) == 0, "sha256sum"); }));
  };
  reconcileOnce();  // warms the page cache for both sides
  ours.clear();
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      reconcileOnce();
      toolOnce();
    } else {
      toolOnce();
      reconcileOnce();
    }
  }
  fs::remove_all(dir);

  const double o = reconcileMedian(ours), t = reconcileMedian(tool);
  json out;
  out["rounds"] = rounds;
  out["raw_evidence_mib"] = 256;
  out["stage"] = stage;
  out["reconcile_seconds"] = o;
  out["sha256sum_seconds"] = t;
  out["ratio"] = o / t;
  out["aim_ratio_at_most"] = 1.5;
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
