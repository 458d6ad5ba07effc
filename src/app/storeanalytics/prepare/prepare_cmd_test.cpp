// Pins the local-store-analytics prepare command: its shape and contract, how --force-datasets is split, which
// refusals keep an earlier --output file (the preserve mark), and that a failed run is an error carrying its
// failure records. SaprepCmd runs a fresh command per call in a private workspace, its root passed first.
#include "app/storeanalytics/prepare/prepare_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/frame/annotations.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/contracts/contract_test_support.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/root_test_support.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::storeanalytics {
namespace {

namespace fs = std::filesystem;
using SaprepJson = nlohmann::ordered_json;
using SaprepStrings = std::vector<std::string>;

const std::string kSaprepPreserve(kPreserveSuccessfulOutput);

// Full envelopes and a private workspace per test.
class SaprepCmd : public ::testing::Test {
 protected:

  // What one invocation left behind. preserved is true only when the annotation is present with
  // the value "true", so an erased mark and one that was never set look the same.
  struct Ran {
    errors::Error error;
    std::string out;
    bool preserved = false;
  };

  // One invocation of a fresh command, with the workspace root first.
  Ran execute(const SaprepStrings& args) {
    // A new command per call keeps flag values and annotations of one case out of the next.
    auto cmd = newLocalStoreAnalyticsPrepareCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
    SaprepStrings full{"--workspace-root", root_.string()};
    full.insert(full.end(), args.begin(), args.end());
    frametest::CapturedRun result = frametest::runCaptured(*cmd, full);
    // The mark lives on the command, not in the captured result, so it has to be read from cmd
    // before cmd goes out of scope.
    const auto mark = cmd->Annotations.find(kSaprepPreserve);
    return {std::move(result.error), std::move(result.out), mark != cmd->Annotations.end() && mark->second == "true"};
  }

  // A failure record for one source over a half-open window: 2026-06-01 up to but not including
  // 2026-06-08, which is seven days.
  static storeengine::LocalStoreAnalyticsPrepareJobFailure failure(std::string source, std::string reason) {
    storeengine::LocalStoreAnalyticsPrepareJobFailure f;
    f.SourceDataset = std::move(source);
    // Reads the name back from f, since source has been moved from on the line above.
    f.Datasets = {f.SourceDataset};
    f.Start = "2026-06-01";
    f.EndExclusive = "2026-06-08";
    f.Error = SaprepJson{{"reason", std::move(reason)}};
    return f;
  }

  // With agent mode off the error envelopes are the full ones. The last test changes the variable
  // itself to compare both forms.
  strutil::ScopedEnv agentMode_{"SELLBOX_AGENT_MODE", "off"};
  strutil::ScopedTempDir dir_{"saprep"};
  // Must stay below dir_: members are initialized in declaration order, and this one calls
  // dir_.path().
  fs::path root_ = dir_.path();
};

TEST_F(SaprepCmd, CommandShapeFlagsAndDefaults) {
  auto cmd = newLocalStoreAnalyticsPrepareCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->Use, "prepare");
  EXPECT_EQ(cmd->Short, "Normalize a ready collect manifest into LocalDataBundle v2");
  EXPECT_EQ(cmd->Long, "");
  EXPECT_EQ(cmd->Example, "");

  // One row per flag: name, shorthand, default as text, usage. The rows stand in registration
  // order, and the last two come from registerOutputFlagsWithDefault, which is why format defaults
  // to json.
  const std::vector<contracttest::FlagRow> cases = {
      {"manifest", "", "", "Workspace-relative ready collect manifest"},
      {"plan", "", "", "Workspace-relative frozen DataPlan v1 JSON file"},
      {"workspace-root", "", "", "Absolute Tarvo workspace root (overrides TARVO_WORKSPACE_ROOT)"},
      {"output-dir", "", ".sellbox_tmp/local-store-analytics/prepare", "Workspace-relative bundle output directory"},
      {"provider-version", "", "sellbox/local-store-analytics", "Traceable sellbox provider version"},
      {"max-parallel", "", "5", "Independent shard concurrency (1-5)"},
      {"shard-days", "", "7", "Split planned fetch windows into N-day shards before concurrent prepare (1-31)"},
      {"prepare-retries", "", "1", "Retries per failed or invalid prepare shard (0-5)"},
      {"time-budget-seconds", "", "120",
       "Stop prepare before this runtime budget and return status=in_progress with resume_argv (0 disables)"},
      {"resume", "", "", "Workspace-relative prepare-state.json from a previous status=in_progress prepare"},
      {"force-datasets", "", "[]",
       "Logical dataset IDs expected in this refresh; comma-separated and repeated flags are supported. The plan "
       "window is always refreshed directly."},
      {"format", "f", "json", "Output format: json/table/raw/markdown"},
      {"output", "o", "", "Write output to file"},
  };
  SaprepStrings order;
  for (const cobracmd::Flag* flag : cmd->Flags().All()) order.push_back(flag->Name);
  SaprepStrings want;
  for (const auto& c : cases) want.push_back(c.name);
  // Comparing the whole name list catches a flag that was added, dropped or moved, which a look-up
  // by name could miss.
  EXPECT_EQ(order, want);
  contracttest::ExpectFlags(*cmd, cases);
}

TEST_F(SaprepCmd, StaticContract) {
  auto cmd = newLocalStoreAnalyticsPrepareCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
  // Looks the contract up through the command rather than calling its builder, so the test also
  // fails if the contract is no longer attached.
  const ContractLookup found = staticCommandContractFor(cmd.get());
  ASSERT_TRUE(found.found);
  const StaticCommandContract& c = found.contract;
  EXPECT_TRUE(c.Mutating && c.Idempotent);
  EXPECT_FALSE(c.RequiresYes || c.SupportsStdin || c.SupportsDryRun || c.Paginated);
  // No flag is listed as required, because either --manifest or --plan will do; that choice is
  // expressed by the constraints and by exit 33.
  EXPECT_TRUE(c.Positionals.empty() && c.RequiredFlags.empty());
  // A run that prepared nothing is the command's error, and so is one given
  // neither source; the contract says with which exits.
  ASSERT_EQ(c.ExitCodes.size(), 2u);
  EXPECT_EQ(c.ExitCodes[0].Code, 30);
  EXPECT_EQ(c.ExitCodes[0].Reason, "collection_incomplete");
  EXPECT_EQ(c.ExitCodes[1].Code, 33);
  EXPECT_EQ(c.ExitCodes[1].Reason, "missing_required_parameter");
  ASSERT_EQ(c.Constraints.size(), 2u);
  EXPECT_EQ(c.Constraints[0].Kind, "mutually_exclusive");
  EXPECT_EQ(c.Constraints[0].Params, (SaprepStrings{"manifest", "plan"}));
  EXPECT_EQ(c.Constraints[0].Description,
            "Prepare either normalizes an existing manifest or collects gaps from a frozen data plan.");
  EXPECT_EQ(c.Constraints[1].Kind, "conditional_required");
  EXPECT_EQ(c.Constraints[1].Params, (SaprepStrings{"plan"}));
  EXPECT_EQ(c.Constraints[1].Description,
            "High-level prepare requires a frozen plan; it refreshes the planned window directly without PC coverage.");
  // Each signature is name:type, and the vector comparison fixes the order of the fields as well.
  EXPECT_EQ(contracttest::OutputFieldSignatures(c), (SaprepStrings{"status:string", "bundle_path:string", "validation_path:string",
                                  "state_path:string", "resume_argv:array", "datasets:array",
                                  "completed_shards:array", "remaining_shards:array", "failed_shards:array",
                                  "failures:array"}));
  EXPECT_EQ(c.OutputFields.front().Description,
            "ready, partial, failed, covered, or in_progress; in_progress returns resumable shard state instead of a "
            "final bundle");
}

TEST_F(SaprepCmd, ForceDatasetsAreSplitTrimmedAndKeepOrderAndRepeats) {
  // In the first case the value "trade_orders, ad_performance" gives two names and the second
  // value repeats trade_orders, so three entries come out and nothing is merged. The second case
  // holds only commas and blanks and gives an empty list, as does an empty input.
  struct Case {
    SaprepStrings values, want;
  } cases[] = {
      {{"trade_orders, ad_performance", "trade_orders"}, {"trade_orders", "ad_performance", "trade_orders"}},
      {{" , ,", "", "  "}, {}},
      {{",store_overview,,\ttrade_orders\n"}, {"store_overview", "trade_orders"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(normalizeLocalStoreAnalyticsForceDatasets(c.values), c.want);
  }
}

TEST_F(SaprepCmd, PositionalArgumentsAreRefusedBeforeTheRun) {
  // The part of the message after the quoted arguments, which is the same in each case.
  const std::string tail =
      "; pass forced datasets with --force-datasets trade_orders,trade_order_items or repeat the flag";
  // quoted is the expected text after joining and escaping: two arguments share one pair of
  // quotes, while inner quotes and the line break appear as \" and \n.
  struct Case {
    SaprepStrings args;
    std::string quoted;
  } cases[] = {
      {{"extra"}, R"("extra")"},
      {{"a", "b"}, R"("a b")"},
      {{"say \"hi\"\n"}, R"("say \"hi\"\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    // Together with a conflict that the run would report: the argument check comes first.
    SaprepStrings args{"--manifest", "m.json", "--plan", "p.json"};
    // The extra words go after the flags, so they are left over as positional arguments.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = execute(args);
    ASSERT_NE(ran.error.Find(), nullptr) << ran.error.Text();
    EXPECT_EQ(ran.error.Find()->Message, "prepare does not accept positional dataset arguments " + c.quoted + tail);
    EXPECT_EQ(ran.error.Find()->Reason, "invalid_parameter_value");
    EXPECT_EQ(ran.error.Find()->Subreason, "prepare_force_datasets_argument_invalid");
    EXPECT_EQ(errors::ExitCode(ran.error), 30);
    // The refusal happens before saprepRun, the place that sets the mark, so the annotation is
    // absent here, unlike in the refusals of the next test.
    EXPECT_FALSE(ran.preserved);
    EXPECT_EQ(ran.out, "");
  }
  // Nothing was written into the workspace.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(SaprepCmd, RoadSelectionRefusalsKeepAnEarlierOutputFile) {
  // Creates the parent directory, so that in the last case below it is the manifest file alone
  // that is missing.
  ASSERT_TRUE(fs::create_directories(root_ / "m"));
  // An empty message means that the text is not compared; the last case relies on reason,
  // subreason and exit code instead. Exit 33 belongs to a missing source, exit 30 to the conflict
  // and to the path error.
  struct Case {
    std::string name;
    SaprepStrings args;
    std::string reason, subreason, message;
    int exit;
  } cases[] = {
      {"both roads", {"--manifest", "m.json", "--plan", "p.json"}, "invalid_parameter_value",
       "sync_mode_parameter_conflict", "--manifest cannot be combined with --plan", 30},
      {"neither road", {"--max-parallel", "9"}, "missing_required_parameter", "sync_mode_parameter_missing",
       "prepare requires either --manifest or --plan", 33},
      {"blank values count as absent", {"--manifest", "  ", "--plan", "\t"}, "missing_required_parameter",
       "sync_mode_parameter_missing", "prepare requires either --manifest or --plan", 33},
      // A blank plan is no second road: the manifest is resolved (and is
      // missing), and the plan-only --max-parallel 9 is not looked at.
      {"manifest with a blank plan", {"--manifest", "m/missing.json", "--plan", "   ", "--max-parallel", "9"},
       "invalid_parameter_value", "workspace_path_invalid", "", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = execute(c.args);
    ASSERT_NE(ran.error.Find(), nullptr) << ran.error.Text();
    EXPECT_EQ(ran.error.Find()->Reason, c.reason);
    EXPECT_EQ(ran.error.Find()->Subreason, c.subreason);
    if (!c.message.empty()) {
      EXPECT_EQ(ran.error.Find()->Message, c.message);
    }
    EXPECT_EQ(errors::ExitCode(ran.error), c.exit);
    // Each case fails inside saprepExecute, so saprepRun has set the mark. Nothing is on standard
    // output yet, because the error is only returned at this point and its envelope is written
    // separately.
    EXPECT_TRUE(ran.preserved);
    EXPECT_EQ(ran.out, "");
  }

  // With the mark set, the frame prints the error to standard output and
  // leaves an --output file of an earlier run alone.
  const fs::path earlier = root_ / "out.json";
  {
    // Stands in for the output of an earlier successful run; the same bytes are expected at the
    // end of the test.
    std::FILE* f = std::fopen(earlier.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{\"success\":true}\n", f);
    std::fclose(f);
  }
  auto cmd = newLocalStoreAnalyticsPrepareCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
  std::ostringstream out, err;
  cmd->SetOut({&out, -1});
  cmd->SetErr({&err, -1});
  // Names the earlier file as --output but gives neither source, so the run must end with exit 33.
  cmd->SetArgs({"--workspace-root", root_.string(), "--output", earlier.string()});
  const auto result = cmd->ExecuteC();
  ASSERT_TRUE(result.error);
  // ExecuteC only hands back the error, so the test writes the envelope itself. The returned error
  // still has to carry exit code 33.
  const errors::Error counted = writeErrorEnvelopeJSON(cmd.get(), result.error, "");
  EXPECT_EQ(errors::ExitCode(counted), 33);
  // The envelope is parsed from the captured stream, which shows that it went there despite
  // --output.
  EXPECT_EQ(SaprepJson::parse(out.str())["error"]["reason"], "missing_required_parameter");
  std::ostringstream kept;
  kept << std::ifstream(earlier).rdbuf();
  EXPECT_EQ(kept.str(), "{\"success\":true}\n");
}

TEST_F(SaprepCmd, FinishPrintsEveryStatusButFailed) {
  // The results are built by hand and given straight to the finishing step, so no prepare runs.
  // The three cover a stopped run, one with gaps and one that reports no bundle path.
  storeengine::LocalStoreAnalyticsPrepareResult inProgress;
  inProgress.Status = "in_progress";
  inProgress.StatePath = ".sellbox_tmp/local-store-analytics/prepare/prepare-state.json";
  inProgress.ResumeCommand = "sellbox workflow local-store-analytics prepare --plan p.json";
  inProgress.ResumeArgv = {"sellbox", "workflow", "local-store-analytics", "prepare", "--plan", "p.json"};
  inProgress.Datasets = {"store_overview"};
  inProgress.RemainingShards = {{"store_overview", {"store_overview"}, "2026-06-01", "2026-06-08", 0, ""}};
  storeengine::LocalStoreAnalyticsPrepareResult partial;
  partial.Status = "partial";
  partial.BundlePath = ".sellbox_tmp/local-store-analytics/prepare/bundle.json";
  partial.Datasets = {"store_overview"};
  partial.Rows = 7;
  // A failure record alone does not make the run an error; the status decides, so this result must
  // still be printed as a success.
  partial.Failures = {failure("trade_orders", "rpc_error")};
  storeengine::LocalStoreAnalyticsPrepareResult covered;
  covered.Status = "covered";
  covered.Datasets = {"store_overview", "trade_orders"};

  for (const storeengine::LocalStoreAnalyticsPrepareResult* r : {&inProgress, &partial, &covered}) {
    SCOPED_TRACE(r->Status);
    auto cmd = newLocalStoreAnalyticsPrepareCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
    std::ostringstream out, err;
    cmd->SetOut({&out, -1});
    cmd->SetErr({&err, -1});
    const auto done = finishLocalStoreAnalyticsPrepare(*cmd, *r);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    // Key order is the printer's business: compare as unordered objects.
    const nlohmann::json envelope = nlohmann::json::parse(out.str());
    EXPECT_EQ(envelope["success"], true);
    // The expected data is dumped and parsed again to get the same unordered type as the envelope;
    // comparing the ordered value directly would make key order count.
    EXPECT_EQ(envelope["data"], nlohmann::json::parse(storeengine::localStoreAnalyticsPrepareResultJSON(*r).dump()));
  }
}

TEST_F(SaprepCmd, AFailedRunIsAnErrorThatCarriesItsFailures) {
  storeengine::LocalStoreAnalyticsPrepareResult failed;
  failed.Status = "failed";
  // Two records with different reasons, so that the checks below can tell a correct count and
  // order from a single or swapped entry.
  failed.Failures = {failure("store_overview", "source_business_failure"), failure("trade_orders", "rpc_error")};
  failed.FailedShards = failed.Failures;

  auto cmd = newLocalStoreAnalyticsPrepareCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
  std::ostringstream out, err;
  cmd->SetOut({&out, -1});
  cmd->SetErr({&err, -1});
  const auto done = finishLocalStoreAnalyticsPrepare(*cmd, failed);
  ASSERT_FALSE(done.has_value());
  // The finishing step returns the error without printing it; the envelope appears later, when
  // writeErrorEnvelopeJSON is called.
  EXPECT_EQ(out.str(), "");
  const errors::Structured* s = done.error().Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "collection_incomplete");
  EXPECT_EQ(s->Subreason, "prepare_failed");
  // The number in the message is the size of Failures, here 2.
  EXPECT_NE(s->Message.find("no dataset was prepared (2 source failure(s)"), std::string::npos) << s->Message;
  EXPECT_EQ(errors::ExitCode(done.error()), 30);

  // The agent's reduced envelope keeps the failure records.
  for (const char* agentMode : {"off", "1"}) {
    SCOPED_TRACE(std::string("agent mode ") + agentMode);
    ::setenv("SELLBOX_AGENT_MODE", agentMode, 1);
    // Empties the stream before each round; without this the second parse would meet two documents
    // in a row.
    out.str("");
    const errors::Error counted = writeErrorEnvelopeJSON(cmd.get(), done.error(), "");
    EXPECT_NE(errors::ExitCode(counted), 0);
    const SaprepJson envelope = SaprepJson::parse(out.str());
    EXPECT_EQ(envelope["success"], false);
    const SaprepJson& details = envelope["error"]["details"];
    EXPECT_EQ(details["status"], "failed");
    // Datasets was left empty in the result and must show up as an empty array, not as a missing
    // key or null.
    EXPECT_EQ(details["datasets"], SaprepJson::array());
    ASSERT_EQ(details["failures"].size(), 2u);
    // Index 1 is the second record passed in, so this also checks that the order of the failures
    // is kept.
    EXPECT_EQ(details["failures"][1]["source_dataset"], "trade_orders");
    EXPECT_EQ(details["failures"][1]["error"], (SaprepJson{{"reason", "rpc_error"}}));
  }
}

}  // namespace
}  // namespace sellbox::app::storeanalytics
