// What the next-action tests share: a run directory made by the run engine,
// a state whose artifact map a test fills, and candidate summaries of a
// chosen size.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt_fixture.hpp"
#include "competitoranalysis/workflow/state/workflow_state_init.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor::nexttest {

namespace ca = competitoranalysis;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

inline Strings groupArgs(Strings rest) {
  Strings out{"sellbox", "workflow", "competitor-analysis"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A candidate summary of `count` stores, each on every given ranking, as
// the candidate fetch writes it; every ranking request returned data.
inline std::string candidateSummary(int count, const Strings& rankingKeys = {"rec_ord_amt"}) {
  ca::SupplierCandidateSummary summary;
  summary.delivery_status = "success";
  for (const std::string& key : rankingKeys) {
    ca::SupplierCandidateFetchRequest request;
    request.order_by = key;
    request.status = "success_with_data";
    request.attempts = 1;
    request.request_file = "mcp-requests/" + key + ".json";
    request.candidate_count = count;
    summary.requests.push_back(request);
  }
  for (int i = 1; i <= count; ++i) {
    ca::SupplierCandidateSummaryRow row;
    row.domain = "s" + std::to_string(i) + ".en.veltrix.com";
    row.store_url = "https://" + row.domain + "/";
    for (const std::string& key : rankingKeys) row.source_rankings[key] = i;
    summary.suppliers.push_back(row);
  }
  summary.candidate_count = count;
  return ca::toJSON(summary).dump(2) + "\n";
}

// A run created by the run engine from `plan`, and the state the chooser is
// asked about.
struct RunDir {
  ca::test::RunFixture f;
  ca::WorkflowState state;

  explicit RunDir(const ca::WorkflowPlan& plan) : f(plan), state(f.state()) {}

  std::string out() const { return state.OutputDir; }
  // Writes a run file and records it under `key`; returns its path.
  std::string artifact(const std::string& key, const std::string& name, const std::string& bytes = "{}") {
    f.write(name, bytes);
    state.Artifacts[key] = f.path(name);
    return f.path(name);
  }
  ca::WorkflowNextAction next() { return workflowNextAction(state, f.plan()); }
  ca::WorkflowPlan& plan() { return f.plan(); }
};

// A run made the way start makes it: the plan builder, then the run engine.
struct StartedRun {
  strutil::ScopedTempDir parent{"started-run"};
  WorkflowRun run;
};
inline std::unique_ptr<StartedRun> startRun(const WorkflowStartOptions& o) {
  auto started = std::make_unique<StartedRun>();
  auto built = buildCompetitorWorkflowPlanAndScope(o, false);
  if (!built) throw std::runtime_error(built.error().Text());
  const std::string dir = (started->parent.path() / built->Plan.ReportStem).string();
  auto made = ca::InitializeCompetitorWorkflowRunContext(ctx::Context::Background(), dir, "找蓝牙耳机标杆商家",
                                                         *built->Scope, built->CategoryInput.get(),
                                                         built->ExplicitSelection.get(), built->Plan);
  if (!made) throw std::runtime_error(made.error().Text());
  auto loaded = loadAndReconcileCompetitorWorkflow(ctx::Context::Background(), dir);
  if (!loaded) throw std::runtime_error(loaded.error().Text());
  started->run = std::move(*loaded);
  return started;
}

}  // namespace sellbox::app::competitor::nexttest
