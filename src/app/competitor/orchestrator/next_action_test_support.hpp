// What the next-action tests share: a run directory made by the run engine,
// a state whose artifact map a test fills, and candidate summaries of a
// chosen size.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/competitor/orchestrator/next_action.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/workflow/category_receipt_fixture.hpp"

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
  ca::WorkflowNextAction next() { return competitorWorkflowNextAction(state, f.plan()); }
  ca::WorkflowPlan& plan() { return f.plan(); }
};

}  // namespace sellbox::app::competitor::nexttest
