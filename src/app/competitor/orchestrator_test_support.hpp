// For the orchestrator tests: runs made by the initialisation whose frozen
// selection and receipt are written by the engine's own writers, and the
// group run in-process with its output captured.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/competitor/competitor_cmd.hpp"
#include "app/frame/root_test_support.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"

namespace sellbox::app::competitor::orchestratortest {

namespace ca = competitoranalysis;

// A store-list plan freezing `count` stores for delivery, category 蓝牙耳机.
inline ca::WorkflowPlan storeListDeliveryPlan(std::int64_t count = 3) {
  ca::WorkflowPlan plan = ca::test::storeListSelectionPlan("delivery", count);
  plan.CategoryDescription = "蓝牙耳机";
  return plan;
}

// The agent's selection of `n` stores frozen with its receipt, as
// submit-selection leaves it.
inline void freezeExternalSelection(ca::test::RunFixture& run, int n) {
  const ca::SupplierCandidateSelection selection = ca::test::storeSelection(n, run.plan().RunID);
  run.write("selected_supplier_candidates.json", ca::competitorJSONBytes(ca::toJSON(selection)));
  run.writeJSON(".competitor-workflow/agent_supplier_selection.input.json", {{"suppliers", nlohmann::json::array()}});
  auto receipt = ca::WriteCompetitorWorkflowSupplierSelectionReceiptContext(
      ctx::Context::Background(), run.out(), "external",
      run.path(".competitor-workflow/agent_supplier_selection.input.json"), run.plan());
  ASSERT_TRUE(receipt) << receipt.error().Text();
}

inline ca::WorkflowState stateOf(const ca::test::RunFixture& run) {
  ca::WorkflowStateLoad load = ca::LoadCompetitorWorkflowStateContext(ctx::Context::Background(), run.out());
  EXPECT_FALSE(load.Err) << load.Err.Text();
  return load.State;
}

struct GroupRun {
  errors::Error error;
  std::string out;
  nlohmann::json envelope;  // null when the output is no JSON
  nlohmann::json data;      // the payload, nested or at the top as the envelope puts it
};

// The group as the program builds it, with `replace` swapping in commands
// of the same names.
inline GroupRun runGroup(const std::vector<std::string>& args,
                         std::vector<std::unique_ptr<cobracmd::Command>> replace = {}) {
  std::unique_ptr<cobracmd::Command> group = newCompetitorAnalysisWorkflowCommand({});
  for (auto& cmd : replace) {
    if (cobracmd::Command* real = group->ChildNamed(cmd->Name(), false)) (void)group->RemoveCommand(real);
    group->AddCommand(std::move(cmd));
  }
  frametest::CapturedRun ran = frametest::runCaptured(*group, args);
  GroupRun run{std::move(ran.error), std::move(ran.out), nlohmann::json(), nlohmann::json()};
  run.envelope = nlohmann::json::parse(run.out, nullptr, false);
  if (run.envelope.is_discarded()) run.envelope = nlohmann::json();
  run.data = run.envelope.contains("data") ? run.envelope["data"] : run.envelope;
  return run;
}

}  // namespace sellbox::app::competitor::orchestratortest
