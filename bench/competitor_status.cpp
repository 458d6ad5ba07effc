// `status` of one competitor-analysis run holding 256 MiB of raw fetch
// evidence (the run of the reconcile benchmark, with its state file saved)
// against the bare reconcile of the same run: status loads and reconciles
// the run, chooses the next action and prints the payload, and should cost
// little more than the reconcile itself.
//
//   competitor_status_bench [directory] [rounds]
//
// Sides alternate which goes first round by round; each figure is the median
// of its rounds. Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/competitor/orchestrator/orchestrator_cmd.hpp"
#include "cobracmd/command.hpp"
#include "competitor_reconcile_run.hpp"
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"

namespace {

using namespace reconcilebench;
using sellbox::bench::median;
using sellbox::bench::secondsOf;

const sellbox::ctx::Context kStatusContext;

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "competitor-status-bench");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  BenchRun run = makeBenchRun(dir);
  run.state.StateFile = (dir / "workflow_state.json").string();
  run.state.PlanFile = (dir / "workflow_plan.json").string();
  run.state.RequestFile = (dir / ".competitor-workflow" / "request.txt").string();
  check(ca::writeJSONAtomicContext(kStatusContext, run.state.StateFile, ca::WorkflowStateJSON(run.state))
            .has_value(),
        "write state");

  std::string stage, action;
  std::vector<double> status, reconcile;
  const auto statusOnce = [&] {
    status.push_back(secondsOf([&] {
      auto cmd = sellbox::app::competitor::newCompetitorWorkflowStatusCommand();
      std::ostringstream out, err;
      cmd->SetOut({&out, -1});
      cmd->SetErr({&err, -1});
      cmd->SetArgs({"--run-dir", dir.string()});
      auto ran = cmd->ExecuteC();
      check(!ran.error, "status");
      const nlohmann::json printed = nlohmann::json::parse(out.str());
      const nlohmann::json& data = printed.contains("data") ? printed["data"] : printed;
      action = data["next_action"]["id"].get<std::string>();
    }));
  };
  const auto reconcileOnce = [&] {
    reconcile.push_back(secondsOf([&] {
      auto got = ca::ReconcileCompetitorWorkflowStateContext(kStatusContext, run.state, run.plan);
      check(got.has_value(), "reconcile");
      stage = got->Stage;
    }));
  };
  statusOnce();  // warms the page cache for both sides
  status.clear();
  sellbox::bench::alternate(rounds, statusOnce, reconcileOnce);
  fs::remove_all(dir);

  const double s = median(status), c = median(reconcile);
  json out;
  out["rounds"] = rounds;
  out["raw_evidence_mib"] = 256;
  out["stage"] = stage;
  out["next_action"] = action;
  out["status_seconds"] = s;
  out["reconcile_seconds"] = c;
  out["ratio"] = s / c;
  out["aim_ratio_at_most"] = 1.2;
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
