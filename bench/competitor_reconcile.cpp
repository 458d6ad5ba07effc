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

#include "competitor_reconcile_run.hpp"
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"

namespace {

using namespace reconcilebench;
using sellbox::bench::median;
using sellbox::bench::secondsOf;

const sellbox::ctx::Context kContext;

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "competitor-reconcile-bench");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const BenchRun run = makeBenchRun(dir);
  const ca::WorkflowPlan& plan = run.plan;
  const ca::WorkflowState& state = run.state;

  std::string command = "cd '" + dir.string() + "' && sha256sum";
  for (const auto& name : run.bound) command += " '" + name + "'";
  command += " > /dev/null";

  std::string stage;
  std::vector<double> ours, tool;
  const auto reconcileOnce = [&] {
    ours.push_back(secondsOf([&] {
      auto got = ca::ReconcileCompetitorWorkflowStateContext(kContext, state, plan);
      check(got.has_value(), "reconcile");
      stage = got->Stage;
    }));
  };
  const auto toolOnce = [&] {
    tool.push_back(secondsOf([&] { check(std::system(command.c_str()) == 0, "sha256sum"); }));
  };
  reconcileOnce();  // warms the page cache for both sides
  ours.clear();
  sellbox::bench::alternate(rounds, reconcileOnce, toolOnce);
  fs::remove_all(dir);

  const double o = median(ours), t = median(tool);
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
