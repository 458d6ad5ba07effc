// Pins the collect command's shape, contract and resume story: the resume argv and next action, the recovery
// context kept only for resumable runs and cleared by the next run, and a planned run left resumable when no
// source runtime exists. SacollectCmd builds runs as execution leaves them (two datasets, a workspace, both
// manifest paths) and keeps agent mode off so whole envelopes are compared.
#include "app/storeanalytics/collect/collect_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/frame/annotations.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/recovery_context.hpp"
#include "app/frame/contracts/contract_test_support.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/root_test_support.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::storeanalytics {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

// An owned string, so it can be used directly as the key in the annotation lookups below.
const std::string kSacollecttKey(kLocalStoreAnalyticsRecoveryContext);

// Full envelopes: the agent-mode minimisation is not what these tests are about.
class SacollectCmd : public ::testing::Test {
 protected:
  // A run as execution leaves it: two datasets, a workspace, both paths.
  static storeengine::LocalStoreAnalyticsPreparedRun run(std::string status, std::string root = "/ws") {
    // Status is stored as given; the completeness flags and the manifest file name are derived
    // from it. A caller that needs an odd run, such as one without a manifest path, changes the
    // returned copy.
    storeengine::LocalStoreAnalyticsPreparedRun r;
    r.Workspace.Root = std::move(root);
    r.Plan.SyncMode = "full";
    r.Plan.PlanHash = "ph-1";
    // Differs on purpose from the `wait` in the expected argv. If the resume command copied the
    // plan's policy, the argv comparisons would fail.
    r.Plan.CompletionPolicy = "detach";
    r.Plan.Datasets.resize(2);
    r.Plan.Datasets[0].Dataset = "store_overview";
    r.Plan.Datasets[1].Dataset = "trade_orders";
    r.Manifest.RunID = "lsa_20260601T000000Z_0a0b0c0d";
    r.Manifest.Status = std::move(status);
    r.PlanRelativePath = ".sellbox_tmp/local-store-analytics/run/execution-plan.json";
    // Ready maps to `manifest.json`, and other statuses, such as `planned` or `pending`, to
    // `manifest.partial.json`. The member is read because `status` has already been moved from.
    const std::string file = r.Manifest.Status == "ready" ? "manifest.json" : "manifest.partial.json";
    r.ManifestRelativePath = ".sellbox_tmp/local-store-analytics/run/" + file;
    r.Resumed = true;
    r.CollectionStarted = true;
    r.SourceComplete = r.Manifest.Status == "ready";
    r.TaskComplete = r.Manifest.Status == "ready";
    return r;
  }

  // Spells out the expected argv independently of the production builder, so a change in order or
  // a lost argument shows up as a difference. An empty root leaves out the flag together with its
  // value.
  static Strings resumeArgv(const std::string& manifest, const std::string& root) {
    Strings argv{"sellbox", "workflow", "local-store-analytics", "collect", "--resume-manifest", manifest};
    if (!root.empty()) argv.insert(argv.end(), {"--workspace-root", root});
    argv.insert(argv.end(), {"--completion-policy", "wait", "--format", "json"});
    return argv;
  }

  // A fixture member, so it is set up anew for each test. The finish test changes the same
  // variable by hand and has to put `off` back itself.
  strutil::ScopedEnv agentMode_{"SELLBOX_AGENT_MODE", "off"};
};

// Pins what a caller sees without running the command: name, visibility, examples, and the name,
// shorthand, default and help text of the flags.
TEST_F(SacollectCmd, CommandShapeFlagsAndDefaults) {
  auto cmd = newLocalStoreAnalyticsCollectCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->Use, "collect");
  EXPECT_EQ(cmd->Short, "Collect full or incremental local store analytics source data");
  EXPECT_TRUE(cmd->Hidden);
  // Splits the example text at newlines; one more or one fewer example fails the size check before
  // the lines are indexed.
  std::vector<std::string> lines;
  std::istringstream example(cmd->Example);
  for (std::string line; std::getline(example, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << cmd->Example;
  EXPECT_NE(lines[0].find("collect --sync-mode full --datasets all --start-date 2026-06-01"), std::string::npos);
  EXPECT_NE(lines[1].find("--base-manifest .sellbox_tmp/local-store-analytics/<last-ready-run>/manifest.json"),
            std::string::npos);
  EXPECT_NE(lines[2].find("--resume-manifest .sellbox_tmp/local-store-analytics/<run-id>/manifest.partial.json"),
            std::string::npos);

  // Columns are name, shorthand, default as text, and help. Defaults appear in the flag library's
  // rendering: the list `{"all"}` as `[all]`, ten minutes as `10m0s`. The last two rows come from
  // the shared output flags, not from this command's own list.
  const std::vector<contracttest::FlagRow> cases = {
      {"sync-mode", "", "", "Sync mode: full or incremental"},
      {"datasets", "", "[all]", "Datasets to collect (comma-separated names or all)"},
      {"start-date", "", "", "Full collection start date (YYYY-MM-DD)"},
      {"end-date", "", "", "Collection end date (YYYY-MM-DD)"},
      {"base-manifest", "", "", "Workspace-relative ready manifest used as the incremental base"},
      {"resume-manifest", "", "", "Workspace-relative planned, pending, or partial manifest to resume"},
      {"overlap-days", "", "0", "Incremental overlap in days (default 2 for incremental; must be 0 for full)"},
      {"completion-policy", "", "wait", "Async completion policy: wait or detach"},
      {"wait-timeout", "", "10m0s", "Maximum asynchronous wait duration"},
      {"workspace-root", "", "", "Absolute Tarvo workspace root (overrides TARVO_WORKSPACE_ROOT)"},
      {"output-dir", "", ".sellbox_tmp/local-store-analytics", "Workspace-relative collection output directory"},
      {"max-parallel", "", "1", "Source concurrency (currently frozen at 1)"},
      {"require-complete", "", "false", "Exit non-zero unless collection reaches ready"},
      {"format", "f", "json", "Output format: json/table/raw/markdown"},
      {"output", "o", "", "Write output to file"},
  };
  contracttest::ExpectFlags(*cmd, cases);
}

TEST_F(SacollectCmd, StaticContract) {
  auto cmd = newLocalStoreAnalyticsCollectCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
  const ContractLookup found = staticCommandContractFor(cmd.get());
  ASSERT_TRUE(found.found);
  const StaticCommandContract& c = found.contract;
  // The properties are joined into one expression, so a failure says that one of them is set but
  // not which.
  EXPECT_FALSE(c.Mutating || c.RequiresYes || c.SupportsStdin || c.SupportsDryRun || c.Paginated || c.Idempotent);
  EXPECT_TRUE(c.Positionals.empty());
  EXPECT_TRUE(c.RequiredFlags.empty());
  std::vector<int> codes;
  for (const StaticExitCode& e : c.ExitCodes) codes.push_back(e.Code);
  // Compared as an ordered list: the first three come from the contract's own table, and the last
  // two are appended from the shared interrupted-run exits.
  EXPECT_EQ(codes, (std::vector<int>{11, 12, 33, 130, 143}));
  EXPECT_EQ(c.Metadata, nullptr);
  ASSERT_EQ(c.Constraints.size(), 2u);
  EXPECT_EQ(c.Constraints[0].Kind, "mutually_exclusive");
  EXPECT_EQ(c.Constraints[0].Params, (Strings{"base-manifest", "resume-manifest"}));
  EXPECT_EQ(c.Constraints[0].Description, "A new incremental run and a same-run resume are distinct operations.");
  EXPECT_EQ(c.Constraints[1].Kind, "conditional_required");
  EXPECT_EQ(c.Constraints[1].Params, (Strings{"sync-mode", "start-date", "end-date", "base-manifest"}));
  EXPECT_EQ(c.Constraints[1].Description,
            "full requires start-date and end-date; incremental requires end-date and base-manifest.");
  // Signatures are `name:type` in declaration order, so moving a field in the contract fails here
  // just as renaming it does.
  EXPECT_EQ(contracttest::OutputFieldSignatures(c), (Strings{"status:string", "sync_mode:string", "run_id:string", "plan_hash:string",
                            "manifest_path:string", "execution_plan_path:string", "collection_started:boolean",
                            "datasets:array", "resumed:boolean", "source_complete:boolean", "task_complete:boolean",
                            "next_action:string", "next_action_format:string", "resume_argv:array"}));
  // The signatures leave out descriptions, so the wording of the last field is checked separately.
  EXPECT_EQ(c.OutputFields.back().Description, "Authoritative cross-platform argv for resuming a pending run");
}

// Checks the argv and the display line for the same run side by side, since the second is derived
// from the first.
TEST_F(SacollectCmd, ResumeArgvAndNextAction) {
  const std::string partial = ".sellbox_tmp/local-store-analytics/run/manifest.partial.json";
  // Holds both a blank and an apostrophe. The argv must carry it unchanged, while the display line
  // closes the single quotes, adds the apostrophe in double quotes and reopens: `'/tmp/my
  // ws/it'"'"'s'`.
  const std::string odd = "/tmp/my ws/it's";
  // The rows cover three resumable statuses, then the two ways to get an empty argv. Those two
  // still differ in the next action: a fixed sentence for ready, an empty string when the manifest
  // path is missing.
  struct Case {
    std::string name;
    storeengine::LocalStoreAnalyticsPreparedRun run;
    Strings argv;
    std::string next;
  } cases[] = {
      {"pending, started with detach: the resume still waits", run("pending"), resumeArgv(partial, "/ws"),
       "sellbox workflow local-store-analytics collect --resume-manifest " + partial +
           " --workspace-root /ws --completion-policy wait --format json"},
      {"no workspace root", run("partial", ""), resumeArgv(partial, ""),
       "sellbox workflow local-store-analytics collect --resume-manifest " + partial +
           " --completion-policy wait --format json"},
      {"root with a blank and a quote: quoted for display only", run("planned", odd), resumeArgv(partial, odd),
       "sellbox workflow local-store-analytics collect --resume-manifest " + partial +
           " --workspace-root '/tmp/my ws/it'\"'\"'s' --completion-policy wait --format json"},
      {"ready", run("ready"), {},
       "Use the final manifest as the verified collection package or the next incremental base."},
      {"no manifest path", [] {
         auto r = run("pending");
         r.ManifestRelativePath.clear();
         return r;
       }(),
       {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localStoreAnalyticsResumeArgv(c.run), c.argv);
    EXPECT_EQ(localStoreAnalyticsCollectNextAction(c.run), c.next);
  }
}

// Follows a context from writing to reading: the round trip, replacement, runs that must not leave
// one, null commands, and stored text the reader has to turn down.
TEST_F(SacollectCmd, RecoveryContextStoredOnlyForResumableRuns) {
  cobracmd::Command cmd;
  setLocalStoreAnalyticsRecoveryContext(&cmd, run("pending"));
  const auto read = localStoreAnalyticsRecoveryContextForCommand(&cmd);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->ManifestPath, ".sellbox_tmp/local-store-analytics/run/manifest.partial.json");
  EXPECT_EQ(read->WorkspaceRoot, "/ws");
  // The argv is rebuilt from the path just read, which ties the three parts of the context to each
  // other.
  EXPECT_EQ(read->ResumeArgv, resumeArgv(read->ManifestPath, "/ws"));
  // Compact JSON text.
  const std::string& stored = cmd.Annotations.at(kSacollecttKey);
  // Parsing and dumping again must give the same bytes, which holds only without extra white
  // space. The ordered type matters: plain `json` sorts its keys and would put `resume_argv`
  // before `workspace_root`, so the comparison would fail on order alone.
  EXPECT_EQ(nlohmann::ordered_json::parse(stored).dump(), stored);

  // A later store replaces the earlier value.
  setLocalStoreAnalyticsRecoveryContext(&cmd, run("partial", "/other"));
  EXPECT_EQ(localStoreAnalyticsRecoveryContextForCommand(&cmd)->WorkspaceRoot, "/other");

  // Four reasons for storing nothing. A run without a root belongs here although it still has a
  // resume argv, because the context requires the root. The byte `\xff` cannot occur in valid
  // UTF-8, so that row reaches the encoding failure.
  struct Case {
    std::string name;
    storeengine::LocalStoreAnalyticsPreparedRun run;
  } none[] = {
      {"ready", run("ready")},
      {"no workspace root", run("pending", "")},
      {"no manifest path", [] {
         auto r = run("pending");
         r.ManifestRelativePath.clear();
         return r;
       }()},
      {"not encodable", run("pending", "/ws/\xff")},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(c.name);
    // A new command for each row, so a context left by one row cannot hide or fake the outcome of
    // the next.
    cobracmd::Command fresh;
    setLocalStoreAnalyticsRecoveryContext(&fresh, c.run);
    EXPECT_FALSE(fresh.Annotations.contains(kSacollecttKey));
    EXPECT_FALSE(localStoreAnalyticsRecoveryContextForCommand(&fresh).has_value());
  }
  // Both the writer and the reader must accept a null command and do nothing.
  setLocalStoreAnalyticsRecoveryContext(nullptr, run("pending"));
  EXPECT_FALSE(localStoreAnalyticsRecoveryContextForCommand(nullptr).has_value());

  // Broken in turn: text cut off after the brace, an array in place of an object, an argv that is
  // a string, and a manifest path that is a number. The reader must report no context for these
  // rather than throw or return half of one. `cmd` held a readable context until now, so the empty
  // result comes from the bad text.
  for (const std::string& bad : {std::string("{"), std::string("[]"),
                                 std::string(R"({"manifest_path":"m","workspace_root":"/w","resume_argv":"x"})"),
                                 std::string(R"({"manifest_path":7,"workspace_root":"/w","resume_argv":["x"]})")}) {
    SCOPED_TRACE(bad);
    cmd.Annotations[kSacollecttKey] = bad;
    EXPECT_FALSE(localStoreAnalyticsRecoveryContextForCommand(&cmd).has_value());
  }
}

// Guards the order inside the run function. The old context is planted by hand, and the run then
// fails in validation; if the erase came after validation, the stale manifest would still be there
// to end up in the new error's envelope.
TEST_F(SacollectCmd, RunClearsAnEarlierRecoveryContext) {
  auto cmd = newLocalStoreAnalyticsCollectCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
  setLocalStoreAnalyticsRecoveryContext(cmd.get(), run("pending"));
  ASSERT_TRUE(cmd->Annotations.contains(kSacollecttKey));
  // No --sync-mode: refused before any file is written.
  const frametest::CapturedRun result = frametest::runCaptured(*cmd, {"--datasets", "all"});
  // The subreason shows that the run stopped at the missing sync mode, and so got no further than
  // validation.
  ASSERT_TRUE(result.error);
  ASSERT_NE(result.error.Find(), nullptr);
  EXPECT_EQ(result.error.Find()->Subreason, "sync_mode_invalid");
  EXPECT_FALSE(cmd->Annotations.contains(kSacollecttKey));
}

// Calls the ending directly with a planned run, so no files are involved. It shows that
// `requireComplete` changes the error while the context is stored either way.
TEST_F(SacollectCmd, WithoutSourceRuntime) {
  struct Case {
    bool requireComplete;
    std::string reason, subreason, message, action;
  } cases[] = {
      {true, "collection_incomplete", "collection_not_started",
       "local store analytics collection is planned but has not started",
       "Resume from .sellbox_tmp/local-store-analytics/run/manifest.partial.json after a verified source runtime is "
       "available."},
      {false, "source_runtime_unavailable", "source_invoker_unavailable",
       "local store analytics source runtime is not configured",
       "Keep the persisted partial manifest and resume after a verified source runtime is available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    cobracmd::Command cmd;
    // The command is created inside the loop, so the context found below was stored by this call.
    const errors::Error err = localStoreAnalyticsCollectWithoutSourceRuntime(cmd, run("planned"), c.requireComplete);
    ASSERT_NE(err.Find(), nullptr);
    EXPECT_EQ(err.Find()->Reason, c.reason);
    EXPECT_EQ(err.Find()->Subreason, c.subreason);
    EXPECT_EQ(err.Find()->Message, c.message);
    EXPECT_EQ(err.Find()->Actions, (Strings{c.action}));
    // Two different reasons, one exit code: a caller that needs to tell them apart has to read the
    // reason or subreason.
    EXPECT_EQ(errors::ExitCode(err), 30);
    EXPECT_TRUE(localStoreAnalyticsRecoveryContextForCommand(&cmd).has_value());
  }
}

// Runs the real command twice against a real directory, relying on the default dependencies having
// no source invoker. It shows that a run that never started still leaves files from which a second
// invocation can go on.
TEST_F(SacollectCmd, WithoutSourceRuntimeARunIsPlannedAndResumable) {
  const strutil::ScopedTempDir dir("sacollectt");
  const fs::path& root = dir.path();

  // Builds a new command per call, so nothing passes from the first run to the second except the
  // files on disk and the manifest path given as an argument. The context is read into the
  // returned pair before the command is destroyed.
  const auto collect = [&](const Strings& args) {
    auto cmd = newLocalStoreAnalyticsCollectCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
    const frametest::CapturedRun result = frametest::runCaptured(*cmd, args);
    return std::pair{result.error, localStoreAnalyticsRecoveryContextForCommand(cmd.get())};
  };

  // A fresh run writes its plan and partial manifest, then stops.
  const auto [fresh, freshContext] =
      collect({"--sync-mode", "full", "--datasets", "store_overview", "--start-date", "2026-06-01", "--end-date",
               "2026-06-03", "--workspace-root", root.string()});
  // Asserted before the fields are read, because a null record would crash the checks below; the
  // error text is printed to show what went wrong instead.
  ASSERT_NE(fresh.Find(), nullptr) << fresh.Text();
  EXPECT_EQ(fresh.Find()->Reason + "/" + fresh.Find()->Subreason,
            "source_runtime_unavailable/source_invoker_unavailable");
  EXPECT_EQ(fresh.Find()->Message, "local store analytics source runtime is not configured");
  ASSERT_TRUE(freshContext.has_value());
  // The directory between prefix and suffix is made by the run itself, so the test checks both
  // ends of the path and leaves the middle open.
  const std::string manifest = freshContext->ManifestPath;
  EXPECT_TRUE(manifest.starts_with(".sellbox_tmp/local-store-analytics/")) << manifest;
  EXPECT_TRUE(manifest.ends_with("/manifest.partial.json")) << manifest;
  // The stored path is relative to the workspace and must name a real file once joined with the
  // root. The execution plan is expected next to it in the same directory.
  EXPECT_TRUE(fs::is_regular_file(root / manifest));
  EXPECT_TRUE(fs::is_regular_file((root / manifest).parent_path() / "execution-plan.json"));
  EXPECT_EQ(freshContext->WorkspaceRoot, root.string());
  // The argv also contains the wait policy, although this run was started without naming one.
  EXPECT_EQ(freshContext->ResumeArgv, resumeArgv(manifest, root.string()));

  // Its resume, still without a runtime, names the same manifest.
  const auto [resumed, resumedContext] =
      collect({"--resume-manifest", manifest, "--workspace-root", root.string(), "--require-complete"});
  // `--require-complete` was passed this time, so the same missing runtime now appears as an
  // incomplete collection. The manifest in the advice is the first run's, which shows that the
  // resume did not start a new one.
  ASSERT_NE(resumed.Find(), nullptr) << resumed.Text();
  EXPECT_EQ(resumed.Find()->Reason + "/" + resumed.Find()->Subreason, "collection_incomplete/collection_not_started");
  EXPECT_EQ(resumed.Find()->Actions,
            (Strings{"Resume from " + manifest + " after a verified source runtime is available."}));
  EXPECT_EQ(errors::ExitCode(resumed), 30);
  ASSERT_TRUE(resumedContext.has_value());
  // Equal to the first run's argv, so a resume that stops early can be repeated with the same
  // command.
  EXPECT_EQ(resumedContext->ResumeArgv, resumeArgv(manifest, root.string()));
}

// Covers the four combinations of status and `--require-complete`; pending with the flag is the
// one that must fail. Both outcomes are checked down to the printed JSON.
TEST_F(SacollectCmd, FinishPrintsTheResultOrRefusesAnIncompleteRun) {
  struct Case {
    std::string status;
    bool requireComplete;
    bool fails;
  } cases[] = {
      {"ready", false, false},
      {"ready", true, false},
      {"pending", false, false},
      {"pending", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.requireComplete ? " --require-complete" : ""));
    auto cmd = newLocalStoreAnalyticsCollectCommand(storeengine::defaultLocalStoreAnalyticsPlannerDeps());
    // Both streams are captured in memory so the envelope can be parsed and, on refusal, shown to
    // be absent.
    std::ostringstream out, err;
    cmd->SetOut({&out, -1});
    cmd->SetErr({&err, -1});
    const storeengine::LocalStoreAnalyticsPreparedRun r = run(c.status);
    const auto done = finishLocalStoreAnalyticsCollect(*cmd, r, c.requireComplete);
    if (c.fails) {
      ASSERT_FALSE(done.has_value());
      ASSERT_NE(done.error().Find(), nullptr);
      EXPECT_EQ(done.error().Find()->Reason, "collection_incomplete");
      EXPECT_EQ(done.error().Find()->Subreason, "collection_pending");
      EXPECT_EQ(done.error().Find()->Message, "local store analytics collection did not reach ready");
      EXPECT_EQ(done.error().Find()->Actions,
                (Strings{"Resume from " + r.ManifestRelativePath + " to continue pending tasks."}));
      // Refusing prints nothing: the function returns the error, and its envelope is written by a
      // separate call, as done below.
      EXPECT_EQ(out.str(), "");
      // The envelope of the failure names what to resume, also in the
      // reduced form an agent reads.
      for (const char* agentMode : {"off", "1"}) {
        SCOPED_TRACE(std::string("agent mode ") + agentMode);
        ::setenv("SELLBOX_AGENT_MODE", agentMode, 1);
        // Empties the buffer between the two modes; otherwise the second parse would meet two JSON
        // documents in a row and throw.
        out.str("");
        // Uses the same command object, since the manifest, root and argv checked below come from
        // its annotation and not from the error.
        const errors::Error counted = writeErrorEnvelopeJSON(cmd.get(), done.error(), "");
        EXPECT_EQ(errors::ExitCode(counted), 30);
        const json envelope = json::parse(out.str());
        EXPECT_EQ(envelope["error"]["reason"], "collection_incomplete");
        EXPECT_EQ(envelope["error"]["manifest_path"], r.ManifestRelativePath);
        EXPECT_EQ(envelope["error"]["workspace_root"], "/ws");
        EXPECT_EQ(envelope["error"]["resume_argv"], json(resumeArgv(r.ManifestRelativePath, "/ws")));
      }
      ::setenv("SELLBOX_AGENT_MODE", "off", 1);
      // The rest of the body parses a success envelope, which a refused run does not print.
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    // Holds for the accepted pending run as well: its resume data is in the result, so nothing is
    // left on the command.
    EXPECT_FALSE(cmd->Annotations.contains(kSacollecttKey));
    const json envelope = json::parse(out.str());
    EXPECT_EQ(envelope["success"], true);
    // Written out by hand except for `next_action`, which has its own test. Key order does not
    // matter here because both sides are plain `json`. The inner list of two dataset names becomes
    // an array, since its elements are strings and not key-value pairs.
    json want = {
        {"status", c.status},
        {"sync_mode", "full"},
        {"run_id", "lsa_20260601T000000Z_0a0b0c0d"},
        {"plan_hash", "ph-1"},
        {"manifest_path", r.ManifestRelativePath},
        {"execution_plan_path", ".sellbox_tmp/local-store-analytics/run/execution-plan.json"},
        {"datasets", {"store_overview", "trade_orders"}},
        {"resumed", true},
        {"collection_started", true},
        {"source_complete", c.status == "ready"},
        {"task_complete", c.status == "ready"},
        {"next_action", localStoreAnalyticsCollectNextAction(r)},
    };
    // The comparison covers the whole object, so these two keys must be present for a pending run
    // and absent for a ready one.
    if (c.status != "ready") {
      want["next_action_format"] = "posix_shell_display_only";
      want["resume_argv"] = resumeArgv(r.ManifestRelativePath, "/ws");
    }
    EXPECT_EQ(envelope["data"], want) << out.str();
  }
}

}  // namespace
}  // namespace sellbox::app::storeanalytics
