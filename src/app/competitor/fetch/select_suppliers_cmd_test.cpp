// Pins the select-suppliers command, which makes no remote call: outside a run it selects one to five stores
// deterministically from a candidate summary and writes nothing when refused; inside a run its flags must match
// the plan and a shortfall is stamped partial with a receipt. Summaries are built by selectSummaryBytes, n stores
// s1..sn ranked 1..n in every ranking.
#include "app/competitor/fetch/select_suppliers_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app/competitor/shared/command_test_support.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
using json = nlohmann::json;

const std::vector<std::string> kSelectKeys = {"rec_ord_amt", "prepay_ord_cnt", "ab_cnt", "uv_detail"};

// A leaf (or parent) candidate summary of `n` stores s1..sn, ranked 1..n in
// every ranking.
std::string selectSummaryBytes(int n, const std::string& stage = "leaf") {
  ca::SupplierCandidateSummary s;
  s.delivery_status = "complete";
  s.request_scope = ca::Value{{"discovery_stage", stage}};
  for (const std::string& key : kSelectKeys) s.requests.push_back({key, "success_with_data", 1, "r", "f", n, ""});
  for (int i = 1; i <= n; ++i) {
    ca::SupplierCandidateSummaryRow row;
    row.supplier_name = "Store " + std::to_string(i);
    row.domain = "s" + std::to_string(i) + ".en.veltrix.com";
    row.domain_id = "s" + std::to_string(i);
    row.store_url = "https://" + row.domain + "/";
    row.source = "data_compass_supplier_selection";
    for (const std::string& key : kSelectKeys) row.source_rankings[key] = i;
    s.suppliers.push_back(row);
  }
  s.candidate_count = n;
  return ca::competitorJSONBytes(ca::toJSON(s));
}

struct SelectRun {
  testsupport::CommandRun run;
  json data;
};

SelectRun selectRun(const std::vector<std::string>& args) {
  auto cmd = newCompetitorAnalysisSelectSuppliersCommand();
  SelectRun out{testsupport::runCapturing(*cmd, args), json()};
  if (!out.run.error && !out.run.out.empty()) {
    out.data = testsupport::envelopeData<json>(out.run);
  }
  return out;
}

json selectReadJSON(const std::string& path) { return json::parse(strutil::ReadTestFile(path)); }

TEST(SelectSuppliersCommandTest, IsListedIdempotentAndKeepsItsOwnOutput) {
  auto cmd = newCompetitorAnalysisSelectSuppliersCommand();
  EXPECT_FALSE(cmd->Hidden);  // a next action leads here
  EXPECT_EQ(cmd->Annotations[std::string(kPreserveSuccessfulOutput)], "true");
  ContractLookup contract = staticCommandContractFor(cmd.get());
  ASSERT_TRUE(contract.found);
  EXPECT_TRUE(contract.contract.Idempotent);
  // --count defaults to 3, so it is not required.
  EXPECT_EQ(contract.contract.RequiredFlags, (std::map<std::string, bool>{{"input", true}, {"output", true}}));
  std::vector<std::string> fields;
  for (const auto& f : contract.contract.OutputFields) fields.push_back(f.Name);
  EXPECT_EQ(fields,
            (std::vector<std::string>{"selected_count", "selection_metric", "output_path", "selected_domains"}));
  // Positional arguments are refused.
  SelectRun extra = selectRun({"stray", "--input", "a.json", "--output", "b.json"});
  EXPECT_TRUE(extra.run.error);
}

TEST(SelectSuppliersCommandTest, OutsideARunSelectsOneToFiveDeterministically) {
  strutil::ScopedTempDir dir("select-plain");
  const std::string input = (dir.path() / "supplier_candidate_summary.json").string();
  const std::string output = (dir.path() / "selected_supplier_candidates.json").string();
  strutil::WriteTestFile(input, selectSummaryBytes(4));

  SelectRun first = selectRun({"--input", input, "--output", output, "--count", "2"});
  ASSERT_FALSE(first.run.error) << first.run.error.Text();
  EXPECT_EQ(first.data["schema_version"], "selected_supplier_candidates/v1");
  EXPECT_EQ(first.data["selected_count"], 2);
  EXPECT_EQ(first.data["selection_metric"], "balanced");
  EXPECT_EQ(first.data["output_path"], output);
  EXPECT_EQ(first.data["receipt_path"], "");
  EXPECT_EQ(first.data["selected_domains"], json::array({"s1.en.veltrix.com", "s2.en.veltrix.com"}));
  EXPECT_EQ(first.data["next_action"], "Run workflow resume; do not edit selected_supplier_candidates.json.");
  const std::string bytes = strutil::ReadTestFile(output);
  const json written = json::parse(bytes);
  EXPECT_FALSE(written.contains("run_id"));
  EXPECT_FALSE(written.contains("selection_status"));
  EXPECT_EQ(written["requested_count"], 2);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "supplier_selection_receipt.json"));

  SelectRun again = selectRun({"--input", input, "--output", output, "--count", "2"});
  ASSERT_FALSE(again.run.error) << again.run.error.Text();
  EXPECT_EQ(strutil::ReadTestFile(output), bytes);

  // The explicit order is followed, not the ranking.
  SelectRun ordered =
      selectRun({"--input", input, "--output", output, "--count", "2", "--domain", "s3.en.veltrix.com,s1"});
  ASSERT_FALSE(ordered.run.error) << ordered.run.error.Text();
  EXPECT_EQ(ordered.data["selected_domains"], json::array({"s3.en.veltrix.com", "s1.en.veltrix.com"}));
}

TEST(SelectSuppliersCommandTest, EngineRefusalsOutsideARunWriteNothing) {
  strutil::ScopedTempDir dir("select-refuse");
  const std::string input = (dir.path() / "supplier_candidate_summary.json").string();
  const std::string output = (dir.path() / "selected_supplier_candidates.json").string();
  strutil::WriteTestFile(input, selectSummaryBytes(3));
  struct Case {
    std::vector<std::string> flags;
    std::string hint;
  } cases[] = {
      {{"--count", "0"}, "supplier selection count must be between 1 and 5"},
      {{"--count", "6"}, "supplier selection count must be between 1 and 5"},
      {{"--count", "4"}, ""},  // fewer eligible than asked: an error outside a run
      {{"--count", "1", "--selection-metric", "price"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--input", input, "--output", output};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SelectRun r = selectRun(args);
    ASSERT_TRUE(r.run.error) << c.flags[1];
    EXPECT_EQ(errors::ReasonOf(r.run.error), "invalid_data") << c.flags[1];
    EXPECT_EQ(errors::MessageOf(r.run.error), "select competitor suppliers") << c.flags[1];
    EXPECT_EQ(errors::ExitCode(r.run.error), 30) << c.flags[1];
    // The engine's words are the cause; the step names the flags to change.
    EXPECT_NE(errors::HintOf(r.run.error).find("--count"), std::string::npos) << c.flags[1];
    if (!c.hint.empty()) {
      EXPECT_EQ(r.run.error.Find()->Details->at("cause"), c.hint);
    }
    EXPECT_FALSE(fs::exists(output)) << c.flags[1];
  }
}

TEST(SelectSuppliersCommandTest, HalfARunIsRefusedBeforeTheInputIsRead) {
  for (const char* only : {"workflow_plan.json", "workflow_state.json"}) {
    strutil::ScopedTempDir dir("select-half");
    strutil::WriteTestFile(dir.path() / only, "{}");
    const std::string output = (dir.path() / "selected_supplier_candidates.json").string();
    SelectRun r = selectRun({"--input", (dir.path() / "missing.json").string(), "--output", output, "--count", "3"});
    ASSERT_TRUE(r.run.error) << only;
    EXPECT_EQ(errors::ReasonOf(r.run.error), "invalid_data");
    EXPECT_EQ(errors::MessageOf(r.run.error), "bind supplier selection to Workflow");
    EXPECT_EQ(errors::HintOf(r.run.error),
              "workflow-bound output directory must contain both workflow_state.json and workflow_plan.json");
    EXPECT_FALSE(fs::exists(output));
  }
}

// A run of `plan` resting at its candidate stage with the summary recorded
// under `artifact`.
struct SelectBoundRun {
  ca::test::RunFixture run;
  std::string input, output;
  SelectBoundRun(const ca::WorkflowPlan& plan, int candidates,
                 const std::string& file = "supplier_candidate_summary.json")
      : run(plan) {
    input = run.path(file);
    output = run.path("selected_supplier_candidates.json");
    const bool parent = file.starts_with("parent_");
    run.write(file, selectSummaryBytes(candidates, parent ? "parent" : "leaf"));
    ca::test::moveRun(run, "supplier_candidates_ready",
                      {{parent ? "parent_supplier_candidate_summary" : "supplier_candidate_summary", input}});
  }
};

TEST(SelectSuppliersCommandTest, InARunAShortfallIsStampedPartialWithItsReceipt) {
  ca::WorkflowPlan plan = ca::test::storeListSelectionPlan("selection", 5);
  SelectBoundRun bound(plan, 3);
  SelectRun r = selectRun({"--input", bound.input, "--output", bound.output, "--count", "5", "--selection-metric",
                           " GMV ", "--format", "json"});
  ASSERT_FALSE(r.run.error) << r.run.error.Text();
  EXPECT_EQ(r.data["selected_count"], 3);
  EXPECT_EQ(r.data["receipt_path"], bound.run.path("supplier_selection_receipt.json"));
  const json written = selectReadJSON(bound.output);
  EXPECT_EQ(written["run_id"], plan.RunID);
  EXPECT_EQ(written["purpose"], "selection");
  EXPECT_EQ(written["requested_count"], 3);
  EXPECT_EQ(written["selected_count"], 3);
  EXPECT_EQ(written["target_count"], 5);
  EXPECT_EQ(written["selection_status"], "partial");
  EXPECT_EQ(written["selection_source"], "category_rankings");
  EXPECT_EQ(written["selection_method"], "gmv");
  EXPECT_EQ(written["selection_metric"], "gmv");
  const json receipt = selectReadJSON(bound.run.path("supplier_selection_receipt.json"));
  EXPECT_EQ(receipt["schema_version"], "competitor_workflow_selection_receipt/v1");
  EXPECT_EQ(receipt["producer_stage"], "ranking");
}

TEST(SelectSuppliersCommandTest, ARunWithoutSelectionCountIsNotStamped) {
  struct Case {
    const char* name;
    ca::WorkflowPlan plan;
    int candidates;
    std::string count;
    std::string file;
    std::string stage;
    std::size_t selected;
  };
  ca::WorkflowPlan storeList = ca::test::dataSummaryPlan();
  storeList.OutputLevel = "store_list";
  storeList.Modules.Exclude = {"buyer_profile", "product_richness", "top_products", "homepage", "listing",
                               "cross_platform"};
  Case cases[] = {
      {"data summary", ca::test::dataSummaryPlan(), 4, "3", "supplier_candidate_summary.json", "ranking", 3},
      {"store list, every candidate", storeList, 7, "0", "supplier_candidate_summary.json", "ranking", 7},
      {"parent summary", ca::test::dataSummaryPlan(), 3, "3", "parent_supplier_candidate_summary.json",
       "parent_ranking", 3},
  };
  for (const Case& c : cases) {
    SelectBoundRun bound(c.plan, c.candidates, c.file);
    SelectRun r = selectRun({"--input", bound.input, "--output", bound.output, "--count", c.count,
                             "--selection-metric", "gmv"});
    ASSERT_FALSE(r.run.error) << c.name << ": " << r.run.error.Text();
    EXPECT_EQ(r.data["selected_count"], c.selected) << c.name;
    const json written = selectReadJSON(bound.output);
    for (const char* key : {"run_id", "purpose", "selection_status"}) {
      EXPECT_FALSE(written.contains(key)) << c.name << " " << key;
    }
    EXPECT_EQ(selectReadJSON(bound.run.path("supplier_selection_receipt.json"))["producer_stage"], c.stage) << c.name;
  }
}

TEST(SelectSuppliersCommandTest, InARunTheFlagsMustMatchThePlanAndItsArtifacts) {
  ca::WorkflowPlan plan = ca::test::dataSummaryPlan();
  SelectBoundRun bound(plan, 4);
  const std::string out = bound.run.out();
  strutil::WriteTestFile(out + "/copy.json", selectSummaryBytes(4));
  const std::string kArtifact = "bind supplier selection artifact to Workflow";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message, reason, hint;
  } cases[] = {
      {"count",
       {"--input", bound.input, "--output", bound.output, "--count", "4", "--selection-metric", "gmv"},
       "supplier selection count and metric must equal the current Workflow plan",
       "invalid_parameter_value",
       ""},
      {"metric",
       {"--input", bound.input, "--output", bound.output, "--count", "3"},
       "supplier selection count and metric must equal the current Workflow plan",
       "invalid_parameter_value",
       ""},
      {"input",
       {"--input", out + "/copy.json", "--output", bound.output, "--count", "3", "--selection-metric", "gmv"},
       kArtifact,
       "path_invalid",
       "--input must use the current Workflow artifact " + bound.input +
           "; the current Workflow selection stage expects " + bound.input + ", received " + out + "/copy.json"},
      {"output",
       {"--input", bound.input, "--output", out + "/other.json", "--count", "3", "--selection-metric", "gmv"},
       kArtifact,
       "path_invalid",
       "--output must use the current Workflow artifact " + bound.output},
      {"own store",
       {"--input", bound.input, "--output", bound.output, "--count", "3", "--selection-metric", "gmv",
        "--own-store-url", "https://s1.en.veltrix.com/"},
       "bind supplier selection own store to Workflow",
       "invalid_parameter_value",
       "--own-store-url is not allowed by the current Workflow plan"},
  };
  for (const Case& c : cases) {
    SelectRun r = selectRun(c.args);
    ASSERT_TRUE(r.run.error) << c.name;
    EXPECT_EQ(errors::MessageOf(r.run.error), c.message) << c.name;
    EXPECT_EQ(errors::ReasonOf(r.run.error), c.reason) << c.name;
    EXPECT_EQ(errors::HintOf(r.run.error), c.hint) << c.name;
    EXPECT_FALSE(fs::exists(bound.output)) << c.name;
  }

  // A link at the canonical selection is refused before anything is written.
  strutil::WriteTestFile(out + "/elsewhere.json", "{}");
  fs::create_symlink(out + "/elsewhere.json", bound.output);
  SelectRun linked =
      selectRun({"--input", bound.input, "--output", bound.output, "--count", "3", "--selection-metric", "gmv"});
  // The one output rule refuses it first, naming the path.
  ASSERT_TRUE(linked.run.error);
  EXPECT_EQ(errors::MessageOf(linked.run.error),
            "--output " + strutil::Quote(bound.output) + " is a symbolic link; refusing to write through it");
  EXPECT_EQ(errors::ReasonOf(linked.run.error), "invalid_parameter_value");
  EXPECT_EQ(strutil::ReadTestFile(out + "/elsewhere.json"), "{}");
}

TEST(SelectSuppliersCommandTest, ARunWithoutACandidateSummaryIsRefused) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  const std::string input = run.path("supplier_candidate_summary.json");
  run.write("supplier_candidate_summary.json", selectSummaryBytes(3));
  SelectRun r = selectRun({"--input", input, "--output", run.path("selected_supplier_candidates.json"), "--count", "3",
                           "--selection-metric", "gmv"});
  ASSERT_TRUE(r.run.error);
  EXPECT_EQ(errors::MessageOf(r.run.error), "bind supplier selection artifact to Workflow");
  EXPECT_EQ(errors::ReasonOf(r.run.error), "path_invalid");
  EXPECT_EQ(errors::HintOf(r.run.error),
            "the current Workflow has no leaf or parent supplier candidate summary to select from");
}

}  // namespace
}  // namespace sellbox::app::competitor
