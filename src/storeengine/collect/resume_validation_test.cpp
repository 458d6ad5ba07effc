// Pins the resume proof: checkpoints that contradict the frozen plan, the async task against its selection states
// and latest page, which failures stay resumable, and full proofs over stored raw pages that accept every state the
// executor writes and refuse what the pages do not back. The plan dataset has two adapters, alpha (one request) and
// beta (paged by pageIndex); SaresumeCheckLedgerTest stores raw pages in a workspace and files them in the entry.
#include "storeengine/collect/resume_validation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/sources/source_params.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;

// The schema hash shared by the selections and the page lineage below. Its lower case matters,
// because sarvtTask spells the same hash in upper case.
const std::string sarvtHash(64, 'a');

// Fixed instants keep the ordering tests independent of the real clock. A default instant stands
// for "never submitted" in the task cases.
LocalStoreAnalyticsInstant sarvtAt(std::int64_t seconds) {
  return LocalStoreAnalyticsInstant{std::chrono::seconds{seconds}};
}

// A flat copy of a validation result that tests can compare as plain strings. The strings stay
// empty on success, so an expected message also fails when a checkpoint is wrongly accepted.
struct SarvtOutcome {
  bool ok = false;
  std::string reason;
  std::string subreason;
  std::string message;
  std::string text;
};

// Text is filled for every failure, while reason, subreason and message need a structured error in
// the chain. An unstructured error therefore shows up as an empty reason together with a non-empty
// text.
SarvtOutcome sarvtOf(const std::expected<void, errors::Error>& result) {
  SarvtOutcome out;
  out.ok = result.has_value();
  if (out.ok) return out;
  out.text = result.error().Text();
  if (const auto* s = result.error().Find()) {
    out.reason = s->Reason;
    out.subreason = s->Subreason;
    out.message = s->Message;
  }
  return out;
}

// alpha: one request, no paging; beta: paged by pageIndex, two per page.
LocalStoreAnalyticsPlanDataset sarvtDataset() {
  LocalStoreAnalyticsPlanDataset d;
  d.Dataset = "unit_rows";
  d.DataShape = "records";
  d.EffectiveFetchWindow = {std::string("2026-06-01"), "2026-06-07"};
  LocalStoreAnalyticsSourceAdapter alpha;
  alpha.Name = "alpha";
  alpha.Role = "primary";
  alpha.CandidatePaths = {"ulvo.advisor.alpha"};
  alpha.StaticParams = storetest::ParseJSON(R"({"kind":"a"})");
  LocalStoreAnalyticsSourceAdapter beta;
  beta.Name = "beta";
  beta.Role = "primary";
  beta.CandidatePaths = {"ulvo.advisor.beta"};
  LocalStoreAnalyticsPaginationAdapter paging;
  paging.Kind = "page";
  paging.ItemsPaths = {"data.rows"};
  paging.PageParam = "pageIndex";
  paging.PageSizeParam = "pageSize";
  paging.HasMorePaths = {"data.hasMore"};
  // Two per page is what the stored beta pages follow: midBeta has a full page of two rows with
  // hasMore true, allDone a short page of one row with hasMore false.
  paging.DefaultPageSize = 2;
  beta.Pagination = paging;
  // The order is part of the frozen plan. Index 0 is alpha and index 1 is beta, so a checkpoint at
  // index 1 must list exactly alpha as completed, and index 2 means both are done.
  d.SourceAdapters = {alpha, beta};
  return d;
}

// Index, name and completed list are passed separately and not checked against each other, so a
// test can build a contradiction such as index 2 with only alpha completed.
LocalStoreAnalyticsCheckpoint sarvtCheckpoint(std::int64_t index, const std::string& name,
                                              std::vector<std::string> completed) {
  LocalStoreAnalyticsCheckpoint c = newLocalStoreAnalyticsCheckpoint(name);
  c.AdapterIndex = index;
  c.CompletedAdapters = std::move(completed);
  return c;
}

// A running task that agrees with alpha's selection and was updated 60 seconds after it was
// submitted. Cases break one property at a time from here.
LocalStoreAnalyticsTaskState sarvtTask() {
  LocalStoreAnalyticsTaskState t = storetest::RunningTask("t1", "ulvo.advisor.alpha");
  // Upper case on purpose: the selection holds the same 64 digits in lower case and the pair must
  // still count as bound, so the hash comparison may not depend on letter case.
  t.SchemaHash = std::string(64, 'A');
  t.Attempts = 1;
  t.SubmittedAt = sarvtAt(1700000000);
  t.UpdatedAt = sarvtAt(1700000060);
  return t;
}

// --- steps that need only the frozen plan ----------------------------------

TEST(SaresumeCheckPlan, RefusesCheckpointsThatContradictThePlan) {
  // Each case changes a checkpoint that starts at index 0 with the name alpha and nothing
  // completed. The flag noAdapters empties the plan dataset instead, which a change to the
  // checkpoint cannot do.
  struct Case {
    const char* name;
    std::function<void(LocalStoreAnalyticsCheckpoint&)> change;
    bool noAdapters;
    const char* subreason;
    const char* message;
  };
  const Case cases[] = {
      {"items seen without unique items", [](auto& c) { c.ItemsSeen = 5; }, false, "checkpoint_accounting_invalid",
       "checkpoint item accounting is inconsistent"},
      {"more unique items than seen",
       [](auto& c) {
         // Two keys match the two unique items, so the only contradiction left is that two unique
         // items cannot come from one item seen.
         c.ItemsSeen = 1;
         c.UniqueItems = 2;
         c.SeenBusinessKeys = {"k1", "k2"};
       },
       false, "checkpoint_accounting_invalid", "checkpoint item accounting is inconsistent"},
      {"unique items without their keys",
       [](auto& c) {
         // Two unique out of three seen is possible. What breaks the accounting is that a single
         // key is recorded for two unique items.
         c.ItemsSeen = 3;
         c.UniqueItems = 2;
         c.SeenBusinessKeys = {"k1"};
       },
       false, "checkpoint_accounting_invalid", "checkpoint item accounting is inconsistent"},
      {"negative items", [](auto& c) { c.ItemsSeen = -1; }, false, "checkpoint_accounting_invalid",
       "checkpoint item accounting is inconsistent"},
      {"submission journal",
       [](auto& c) { c.Submission = LocalStoreAnalyticsSubmissionState{"alpha", "k", "submitting", sarvtAt(1)}; },
       false, "checkpoint_submission_outcome_unknown", "checkpoint contains an unresolved submission journal"},
      {"index ahead of completed prefix",
       [](auto& c) {
         // Index 2 lies within the range for two adapters, but one completed adapter allows only
         // index 1. The index has to equal the length of the completed list.
         c = sarvtCheckpoint(2, "beta", {"alpha"});
       },
       false, "checkpoint_adapter_progress_invalid",
       "checkpoint adapter index is not derived from its completed adapter prefix"},
      {"index past the adapter count",
       [](auto& c) { c = sarvtCheckpoint(3, "beta", {"alpha", "beta", "gamma"}); }, false,
       "checkpoint_adapter_progress_invalid",
       "checkpoint adapter index is not derived from its completed adapter prefix"},
      {"negative index", [](auto& c) { c.AdapterIndex = -1; }, false, "checkpoint_adapter_progress_invalid",
       "checkpoint adapter index is not derived from its completed adapter prefix"},
      {"completed adapters out of plan order", [](auto& c) { c = sarvtCheckpoint(2, "beta", {"beta", "alpha"}); },
       false, "checkpoint_completed_adapters_invalid", "checkpoint completed adapters are not an exact plan prefix"},
      {"name of another adapter", [](auto& c) { c.AdapterName = "beta"; }, false,
       "checkpoint_adapter_progress_invalid", "checkpoint adapter name contradicts its plan-derived index"},
      {"all complete without the last name", [](auto& c) { c = sarvtCheckpoint(2, "", {"alpha", "beta"}); }, false,
       "checkpoint_adapter_progress_invalid", "checkpoint adapter name contradicts its plan-derived index"},
      {"plan dataset without adapters", [](auto& c) { c = sarvtCheckpoint(0, "", {}); }, true,
       "checkpoint_adapter_invalid", "checkpoint adapter is not in the frozen plan"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Plan and manifest are rebuilt in each round, so a change made by one case cannot leak into
    // the next.
    LocalStoreAnalyticsExecutionPlan plan;
    plan.Datasets = {sarvtDataset()};
    // Adapters are removed only from this round's copy. The matching checkpoint has index 0, an
    // empty name and no completed adapters, so its progress agrees with the empty plan and the
    // missing adapter is what gets reported.
    if (tc.noAdapters) plan.Datasets[0].SourceAdapters.clear();
    LocalStoreAnalyticsManifest manifest;
    manifest.Datasets.resize(1);
    manifest.Datasets[0].Checkpoint = sarvtCheckpoint(0, "alpha", {});
    tc.change(*manifest.Datasets[0].Checkpoint);
    // The workspace is a default one with no pages stored. These contradictions have to be found
    // from the plan and the checkpoint alone.
    auto out = sarvtOf(validateLocalStoreAnalyticsCheckpointBindings({}, manifest, plan));
    // A fatal check, since the reason fields mean nothing for an accepted checkpoint. It ends the
    // whole test at the first wrongly accepted case, and the trace above names that case.
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.reason, "resume_manifest_invalid");
    EXPECT_EQ(out.subreason, tc.subreason);
    EXPECT_EQ(out.message, tc.message);
  }
}

// Manifest and plan datasets are paired by position, not by name: both plan datasets here carry
// the same name, unit_rows.
TEST(SaresumeCheckPlan, VisitsOnlyCheckpointsWithAPlanDatasetInManifestOrder) {
  LocalStoreAnalyticsExecutionPlan plan;
  // Two plan datasets cover manifest positions 0 and 1.
  plan.Datasets = {sarvtDataset(), sarvtDataset()};
  auto journal = sarvtCheckpoint(0, "alpha", {});
  journal.Submission = LocalStoreAnalyticsSubmissionState{"alpha", "k", "submitting", sarvtAt(1)};
  auto accounting = sarvtCheckpoint(0, "alpha", {});
  // Five items seen with no unique item is refused for its accounting, while the journal
  // checkpoint is refused for its submission. The different subreasons tell which checkpoint
  // produced the error.
  accounting.ItemsSeen = 5;

  LocalStoreAnalyticsManifest manifest;
  manifest.Datasets.resize(4);
  // Position 0 has no checkpoint; position 3 has no plan dataset.
  manifest.Datasets[1].Checkpoint = accounting;
  manifest.Datasets[2].Checkpoint = journal;
  // This journal would be refused if it were visited. It stays in place for the second half of the
  // test, where acceptance shows that a position beyond the plan is skipped.
  manifest.Datasets[3].Checkpoint = journal;
  EXPECT_EQ(sarvtOf(validateLocalStoreAnalyticsCheckpointBindings({}, manifest, plan)).subreason,
            "checkpoint_accounting_invalid");

  manifest.Datasets[1].Checkpoint.reset();
  manifest.Datasets[2].Checkpoint.reset();
  EXPECT_TRUE(validateLocalStoreAnalyticsCheckpointBindings({}, manifest, plan).has_value());
}

// --- the async task test ----------------------------------------------------

LocalStoreAnalyticsSourceAdapter sarvtAsyncAlpha() {
  // Works on a copy of the plan's alpha, which has no async settings. The Running list is left
  // empty, and the tests then expect "running" to pass as a running state and "sleeping" to be
  // refused.
  auto alpha = sarvtDataset().SourceAdapters[0];
  LocalStoreAnalyticsAsyncAdapter async;
  async.StatusPaths = {"data.status"};
  async.Success = {"done"};
  async.Failed = {"failed"};
  async.PollIDParam = "taskId";
  alpha.Async = async;
  return alpha;
}

// One submission page as evidence held in memory, so the task test can run without a workspace.
// The same payload is given parsed and raw, and as the only artifact it is also the latest page.
std::vector<LocalStoreAnalyticsCheckpointArtifact> sarvtTaskArtifacts(const std::string& payload) {
  LocalStoreAnalyticsCheckpointArtifact artifact;
  artifact.ref.Path = "runs/r1/raw/unit_rows/000001_alpha_source.json";
  artifact.ref.AdapterName = "alpha";
  artifact.page.Payload = storetest::ParseJSON(payload);
  artifact.page.Raw = payload;
  artifact.params = jsonstrict::Value::object();
  artifact.sequence = 1;
  artifact.phase = "source";
  return {artifact};
}

TEST(SaresumeCheckTask, ProvesTheTaskAgainstSelectionStatesAndLatestPage) {
  // A change may alter the checkpoint, the adapter or both. The last two members have defaults, so
  // a case names a latest page or the lack of artifacts only when that is its point.
  struct Case {
    const char* name;
    std::function<void(LocalStoreAnalyticsCheckpoint&, LocalStoreAnalyticsSourceAdapter&)> change;
    const char* subreason;  // "" when accepted
    const char* latestPayload = R"({"data":{"status":"running","taskId":"t1"}})";
    bool noArtifacts = false;
  };
  // The task test separates its refusals: binding for a task that does not belong to the active
  // selection or variant, structure for missing or impossible fields, status for a state that is
  // not a running one.
  const char* binding = "checkpoint_task_binding_invalid";
  const char* structure = "checkpoint_task_invalid";
  const char* status = "checkpoint_task_status_invalid";
  auto none = [](auto&, auto&) {};
  // In the success, failure and unknown status cases the latest page carries the same state as the
  // task. The refusal then cannot come from a disagreement between the two, only from the state
  // itself. A page with no status at all contradicts nothing and is accepted.
  const Case cases[] = {
      {"bound running task", none, ""},
      {"no selection for the adapter", [](auto& c, auto&) { c.Selections.clear(); }, binding},
      {"selection of another command",
       [](auto& c, auto&) { c.Selections["alpha"].CommandPath = "ulvo.advisor.other"; }, binding},
      {"polls another command", [](auto& c, auto&) { c.Task->PollPath = "ulvo.advisor.other"; }, binding},
      {"schema hash of another command", [](auto& c, auto&) { c.Task->SchemaHash = std::string(64, 'b'); }, binding},
      {"blank task id", [](auto& c, auto&) { c.Task->TaskID = "  "; }, structure},
      {"blank poll id parameter", [](auto& c, auto&) { c.Task->PollIDParam = ""; }, structure},
      {"blank status path", [](auto& c, auto&) { c.Task->StatusPath = ""; }, structure},
      {"no success states", [](auto& c, auto&) { c.Task->SuccessStates.clear(); }, structure},
      {"no failure states", [](auto& c, auto&) { c.Task->FailureStates.clear(); }, structure},
      {"negative attempts", [](auto& c, auto&) { c.Task->Attempts = -1; }, structure},
      {"never submitted", [](auto& c, auto&) { c.Task->SubmittedAt = {}; }, structure},
      {"updated before submitted", [](auto& c, auto&) { c.Task->UpdatedAt = sarvtAt(1699999999); }, structure},
      {"success status", [](auto& c, auto&) { c.Task->Status = "DONE"; }, status,
       R"({"data":{"status":"done"}})"},
      {"failure status", [](auto& c, auto&) { c.Task->Status = "failed"; }, status, R"({"data":{"status":"failed"}})"},
      {"unknown status", [](auto& c, auto&) { c.Task->Status = "sleeping"; }, status,
       R"({"data":{"status":"sleeping"}})"},
      {"not a running state of the adapter", [](auto&, auto& a) { a.Async->Running = {"waiting"}; }, status},
      {"running state of the adapter's own list",
       [](auto& c, auto& a) {
         // An adapter's own list replaces the usual running states: the case before this one sets
         // "waiting" and "running" is refused. Here the list says Waiting, the task waiting and
         // the page WAITING, so all three are compared without regard to case.
         a.Async->Running = {"Waiting"};
         c.Task->Status = "waiting";
       },
       "", R"({"data":{"status":"WAITING"}})"},
      {"no verified artifact", none, "checkpoint_task_evidence_missing", "{}", true},
      {"latest page already finished", none, status, R"({"data":{"status":"done"}})"},
      {"latest page without a status", none, "", R"({"data":{"taskId":"t1"}})"},
      {"poll parameters without next parameters",
       [](auto& c, auto&) { c.Task->PollParams = storetest::ParseJSON(R"({"reportId":"r1"})"); }, binding},
      {"poll parameters that differ",
       [](auto& c, auto&) {
         // The poll parameters must be found again in the next parameters with equal values. Here
         // reportId is r1 in one and r2 in the other, so the task would poll for a different
         // variant.
         c.Task->PollParams = storetest::ParseJSON(R"({"reportId":"r1"})");
         c.NextParams = storetest::ParseJSON(R"({"reportId":"r2","startDate":"2026-06-01"})");
       },
       binding},
      {"poll parameters held by the variant",
       [](auto& c, auto&) {
         // Holding is a one-way test: reportId 1 is present with the same value, and the
         // additional startDate in the next parameters does no harm.
         c.Task->PollParams = storetest::ParseJSON(R"({"reportId":1})");
         c.NextParams = storetest::ParseJSON(R"({"reportId":1,"startDate":"2026-06-01"})");
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both the adapter and the checkpoint are built anew because a case may change either of them.
    auto adapter = sarvtAsyncAlpha();
    auto checkpoint = sarvtCheckpoint(0, "alpha", {});
    checkpoint.CommandPath = "ulvo.advisor.alpha";
    // The task's poll path and schema hash are proved against this entry, which is looked up by
    // adapter name. Clearing it, or giving it another command, breaks the binding.
    checkpoint.Selections["alpha"] = {"ulvo.advisor.alpha", sarvtHash};
    checkpoint.Task = sarvtTask();
    tc.change(checkpoint, adapter);
    // An empty list means that no stored page proves the submission. That is refused with its own
    // subreason, even though the task agrees with the selection.
    const auto artifacts = tc.noArtifacts ? std::vector<LocalStoreAnalyticsCheckpointArtifact>{}
                                          : sarvtTaskArtifacts(tc.latestPayload);
    auto out = sarvtOf(validateLocalStoreAnalyticsCheckpointTask(adapter, checkpoint, artifacts));
    if (std::string(tc.subreason).empty()) {
      EXPECT_TRUE(out.ok) << out.text;
      continue;
    }
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.reason, "resume_manifest_invalid");
    EXPECT_EQ(out.subreason, tc.subreason) << out.text;
  }
}

// The async adapter has neither selections nor artifacts here, both of which a task would need.
// Without a task their absence must not matter.
TEST(SaresumeCheckTask, WithoutTaskThereIsNothingToProve) {
  EXPECT_TRUE(validateLocalStoreAnalyticsCheckpointTask(sarvtAsyncAlpha(), sarvtCheckpoint(0, "alpha", {}), {})
                  .has_value());
}

// Pins the message texts apart from the subreasons, since several distinct faults share one
// subreason in the table above.
TEST(SaresumeCheckTask, MessagesNameTheBrokenRule) {
  auto adapter = sarvtAsyncAlpha();
  auto checkpoint = sarvtCheckpoint(0, "alpha", {});
  checkpoint.CommandPath = "ulvo.advisor.alpha";
  checkpoint.Selections["alpha"] = {"ulvo.advisor.alpha", sarvtHash};
  checkpoint.Task = sarvtTask();
  // The page reports "running" like the task, so the base checkpoint is consistent and each case
  // adds a single fault to it.
  const auto artifacts = sarvtTaskArtifacts(R"({"data":{"status":"running"}})");
  struct Case {
    std::function<void(LocalStoreAnalyticsCheckpoint&)> change;
    const char* message;
    bool artifacts = true;
  };
  const Case cases[] = {
      {[](auto& c) { c.Selections.clear(); }, "async task is not bound to the active adapter selection"},
      {[](auto& c) { c.Task->Attempts = -1; }, "async task checkpoint is structurally incomplete"},
      {[](auto& c) { c.Task->Status = "done"; }, "pending checkpoint carries a terminal or unknown task status"},
      {[](auto&) {}, "async task has no verified submission artifact", false},
      {[](auto& c) { c.Task->PollParams = storetest::ParseJSON(R"({"x":1})"); },
       "async poll parameters contradict the active source variant"},
  };
  for (const auto& tc : cases) {
    // Copying keeps the base checkpoint intact; otherwise the cleared selections of the first case
    // would hide the faults of the later ones.
    auto changed = checkpoint;
    tc.change(changed);
    auto out = sarvtOf(validateLocalStoreAnalyticsCheckpointTask(
        adapter, changed, tc.artifacts ? artifacts : std::vector<LocalStoreAnalyticsCheckpointArtifact>{}));
    EXPECT_EQ(out.message, tc.message);
  }
}

// --- resumable failures -----------------------------------------------------

TEST(SaresumeCheckPending, OnlyTheContextErrorOrAnIncompleteTaskStaysResumable) {
  // These two carry a condition instead of a structured reason. They count only as the outermost
  // error, which is why the same cancellation wrapped with a dataset prefix is not resumable.
  const auto canceled = errors::WithCondition("context canceled", errors::Condition::Canceled);
  const auto deadline = errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded);
  // Recognised by its reason, source_task_incomplete, which is searched for along the chain. A
  // plain wrapper with no reason of its own therefore leaves it resumable.
  const auto incomplete = errors::NewValidation(
      "async source task t1 did not finish within 10m0s",
      {errors::WithReason("source_task_incomplete"), errors::WithSubreason("async_wait_timeout")});
  // A task that ended in failure will not finish later, so waiting again is useless. Its reason
  // differs from the incomplete one although both concern the same task.
  const auto failed = errors::NewValidation(
      "async source task t1 failed with status \"failed\"",
      {errors::WithReason("source_task_failed"), errors::WithSubreason("async_terminal_failure")});
  struct Case {
    const char* name;
    errors::Error err;
    bool resumable;
  };
  // The search stops at the first structured error. When source_contract_invalid wraps an
  // incomplete task, the outer reason decides and the dataset is not resumable. An empty error is
  // not resumable either.
  const Case cases[] = {
      {"cancellation", canceled, true},
      {"deadline", deadline, true},
      {"wrapped cancellation", errors::Wrapf("dataset unit_rows", canceled), false},
      {"incomplete task", incomplete, true},
      {"wrapped incomplete task", errors::Wrapf("dataset unit_rows", incomplete), true},
      {"failed task", failed, false},
      {"incomplete task under another structured error",
       errors::NewValidation("page loop failed", {errors::WithReason("source_contract_invalid"),
                                                  errors::WithCause(incomplete)}),
       false},
      {"plain error", errors::New("boom"), false},
      {"no error", errors::Error(), false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(isLocalStoreAnalyticsResumablePending(tc.err), tc.resumable) << tc.name;
  }
}

// --- full proofs over stored raw pages ---------------------------------------

class SaresumeCheckLedgerTest : public storetest::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it has to be asked
    // for here before the fixture goes on.
    if (HasFatalFailure()) return;
    dataset_ = sarvtDataset();
    // Variants are derived from dataset_, so it must be filled first. A test that later replaces
    // the adapters keeps the variants built here.
    alphaVariant_ = variant(0);
    betaVariant_ = variant(1);
  }

  // Uses the project's own variant builder, so the parameters filed with a page are those of the
  // plan's variant and not a copy typed by hand. Each of the two adapters must give exactly one
  // variant, which makes variant index 1 the position after the last.
  jsonstrict::Value variant(std::size_t adapter) {
    auto variants = buildLocalStoreAnalyticsSourceVariants(dataset_.SourceAdapters[adapter], "", nullptr, dataset_);
    EXPECT_TRUE(variants.has_value() && variants->size() == 1);
    // The check above is not fatal, so an empty object is returned on failure and front() is never
    // called on an empty list.
    return variants && !variants->empty() ? variants->front() : jsonstrict::Value::object();
  }

  // Stores one raw page and files it in the dataset entry.
  void page(LocalStoreAnalyticsDatasetManifest& entry, const std::string& adapter, std::int64_t sequence,
            const std::string& bytes, bool importable, const jsonstrict::Value& params,
            const std::string& phase = "source") {
    // For example, sequence 2 of beta gives runs/r1/raw/unit_rows/2_beta_source.json. Building the
    // same entry again writes to the same path.
    const std::string relative =
        "runs/r1/raw/unit_rows/" + std::to_string(sequence) + "_" + adapter + "_" + phase + ".json";
    auto ref = writeLocalStoreAnalyticsBytesAtomic(workspace_.Root + "/" + relative, bytes);
    // The fatal form of the check needs a function returning void, so the entry is an output
    // parameter. On failure only this helper returns, not the test that called it.
    ASSERT_TRUE(ref.has_value()) << ref.error().Text();
    // The file is written under the workspace root, but the manifest refers to it by the path
    // relative to that root.
    ref->Path = relative;
    ref->AdapterName = adapter;
    ref->AdapterRole = "primary";
    ref->Importable = importable;
    ref->Lineage = jsonstrict::Value::object();
    // The lineage ties the page to the checkpoint: command path and schema hash agree with what
    // select records, and sequence, phase and parameters place the page within its adapter's
    // variant.
    ref->Lineage["commandPath"] = "ulvo.advisor." + adapter;
    ref->Lineage["schemaHash"] = sarvtHash;
    ref->Lineage["pageSequence"] = sequence;
    ref->Lineage["phase"] = phase;
    ref->Lineage["params"] = params;
    entry.Files.push_back(*ref);
    // The source paths repeat only the importable files. A test that changes the flag later has to
    // adjust this list as well to keep the two in agreement.
    if (importable) entry.SourcePaths.push_back(relative);
  }

  // Records the same command path and hash that page writes into the lineage, so selection and
  // stored pages agree unless a test breaks them.
  static void select(LocalStoreAnalyticsCheckpoint& c, const std::string& adapter) {
    c.Selections[adapter] = {"ulvo.advisor." + adapter, sarvtHash};
  }

  // alpha done (one page), beta part-way: its first page says more follow.
  LocalStoreAnalyticsDatasetManifest midBeta() {
    LocalStoreAnalyticsDatasetManifest entry;
    entry.Dataset = "unit_rows";
    entry.Status = "pending";
    entry.StopReason = "collecting";
    page(entry, "alpha", 1, R"({"success":true,"data":{"value":7}})", true, alphaVariant_);
    page(entry, "beta", 2, R"({"data":{"rows":[{"id":"k1"},{"id":"k2"}],"hasMore":true}})", true, betaVariant_);
    auto c = sarvtCheckpoint(1, "beta", {"alpha"});
    c.CommandPath = "ulvo.advisor.beta";
    select(c, "alpha");
    select(c, "beta");
    // Pages 1 and 2 are stored and another fetch is due, so the sequence already stands at 3.
    // Without next parameters, as in allDone, it stays at the last stored page.
    c.PageSequence = 3;
    // The counts follow from the stored beta page: its two rows k1 and k2 are both new, giving two
    // seen, two unique and two keys.
    c.ItemsSeen = 2;
    c.UniqueItems = 2;
    c.SeenBusinessKeys = {"k1", "k2"};
    // The next request is the frozen variant moved on by one page. Page 1 is stored and says
    // hasMore, so only pageIndex 2 follows from it.
    c.NextParams = betaVariant_;
    (*c.NextParams)["pageIndex"] = 2;
    entry.Checkpoint = c;
    return entry;
  }

  // Both adapters done; beta's only page was its last.
  LocalStoreAnalyticsDatasetManifest allDone() {
    LocalStoreAnalyticsDatasetManifest entry;
    entry.Dataset = "unit_rows";
    entry.Status = "pending";
    entry.StopReason = "collecting";
    page(entry, "alpha", 1, R"({"success":true,"data":{"value":7}})", true, alphaVariant_);
    page(entry, "beta", 2, R"({"data":{"rows":[{"id":"k1"}],"hasMore":false}})", true, betaVariant_);
    // With both adapters complete the index equals the adapter count, 2, and points at no adapter.
    // The name must then remain that of the last one, beta.
    auto c = sarvtCheckpoint(2, "beta", {"alpha", "beta"});
    c.CommandPath = "ulvo.advisor.beta";
    select(c, "alpha");
    select(c, "beta");
    // Two pages are stored and nothing more is due, so the sequence equals the number of the last
    // page.
    c.PageSequence = 2;
    c.ItemsSeen = 1;
    c.UniqueItems = 1;
    c.SeenBusinessKeys = {"k1"};
    entry.Checkpoint = c;
    return entry;
  }

  // Starts from manifest_ so that identity fields set by a test take part in the proof. The plan
  // is built from dataset_ at this moment, so adapters replaced by a test are used too.
  SarvtOutcome check(const LocalStoreAnalyticsDatasetManifest& entry) {
    LocalStoreAnalyticsManifest manifest = manifest_;
    manifest.Datasets = {entry};
    LocalStoreAnalyticsExecutionPlan plan;
    plan.Datasets = {dataset_};
    return sarvtOf(validateLocalStoreAnalyticsCheckpointBindings(workspace_, manifest, plan));
  }

  LocalStoreAnalyticsPlanDataset dataset_;
  LocalStoreAnalyticsManifest manifest_;
  jsonstrict::Value alphaVariant_;
  jsonstrict::Value betaVariant_;
};

TEST_F(SaresumeCheckLedgerTest, AcceptsEveryStateTheExecutorWrites) {
  struct Case {
    const char* name;
    std::function<LocalStoreAnalyticsDatasetManifest()> entry;
  };
  // The entries are functions because building one also writes its raw pages. The files are
  // created when the loop reaches the case, just before the proof reads them.
  const Case cases[] = {
      {"fresh dataset",
       [&] {
         LocalStoreAnalyticsDatasetManifest e;
         e.Checkpoint = sarvtCheckpoint(0, "alpha", {});
         return e;
       }},
      {"adapter boundary",
       [&] {
         LocalStoreAnalyticsDatasetManifest e;
         page(e, "alpha", 1, R"({"success":true,"data":{"value":7}})", true, alphaVariant_);
         auto c = sarvtCheckpoint(0, "alpha", {});
         c.CommandPath = "ulvo.advisor.alpha";
         select(c, "alpha");
         c.PageSequence = 1;
         // Alpha has a single variant, so 1 means that all its variants are finished while alpha
         // is not yet listed as completed. The stored terminal page is what backs this state.
         c.VariantIndex = 1;
         e.Checkpoint = c;
         return e;
       }},
      {"fetching a variant", [&] { return midBeta(); }},
      {"fetching a variant, secret next parameter",
       [&] {
         // The plan does not list accessToken, yet a redacted secret among the next parameters
         // must not block a resume. An ordinary unlisted name such as pageNo is refused in the
         // next test.
         auto e = midBeta();
         (*e.Checkpoint->NextParams)["accessToken"] = "[REDACTED]";
         return e;
       }},
      {"all adapters complete", [&] { return allDone(); }},
      {"all adapters complete, dataset selections copied",
       [&] {
         auto e = allDone();
         // The dataset's own selections may be empty, as in the other cases, but once filled they
         // must equal those of the checkpoint.
         e.SourceSelections = e.Checkpoint->Selections;
         return e;
       }},
  };
  for (const auto& tc : cases) {
    auto out = check(tc.entry());
    EXPECT_TRUE(out.ok) << tc.name << ": " << out.text;
  }
}

TEST_F(SaresumeCheckLedgerTest, RefusesCheckpointsThePagesDoNotBackUp) {
  struct Case {
    const char* name;
    std::function<LocalStoreAnalyticsDatasetManifest()> entry;
    const char* subreason;
    const char* message;
  };
  const Case cases[] = {
      {"command outside the adapter",
       [&] {
         // Alpha's command is in the plan but belongs to index 0, while this checkpoint is at
         // index 1. The path must be a candidate of the active adapter.
         auto e = midBeta();
         e.Checkpoint->CommandPath = "ulvo.advisor.alpha";
         return e;
       },
       "checkpoint_command_invalid", "checkpoint command path is not the frozen adapter selection"},
      {"unfrozen next parameter",
       [&] {
         auto e = midBeta();
         (*e.Checkpoint->NextParams)["pageNo"] = 2;
         return e;
       },
       "checkpoint_schema_invalid", "checkpoint contains unfrozen source parameter \"pageNo\""},
      {"page parameter of an adapter that does not page",
       [&] {
         LocalStoreAnalyticsDatasetManifest e;
         auto c = sarvtCheckpoint(0, "alpha", {});
         c.PageSequence = 1;
         // The name pageIndex is fine for beta, which declares it as its page parameter. Alpha has
         // no paging, so the allowed names depend on the active adapter.
         c.NextParams = alphaVariant_;
         (*c.NextParams)["pageIndex"] = 2;
         e.Checkpoint = c;
         return e;
       },
       "checkpoint_schema_invalid", "checkpoint contains unfrozen source parameter \"pageIndex\""},
      {"next page the stored page does not lead to",
       [&] {
         // Only page 1 of beta is stored, and it leads to page 2. Accepting 3 would skip a page
         // without anyone noticing.
         auto e = midBeta();
         (*e.Checkpoint->NextParams)["pageIndex"] = 3;
         return e;
       },
       "checkpoint_variant_params_invalid", "checkpoint next parameters contradict the active frozen variant"},
      {"selection of an adapter not in the plan",
       [&] {
         auto e = midBeta();
         select(*e.Checkpoint, "gamma");
         return e;
       },
       "checkpoint_selection_invalid", "checkpoint source selection is invalid"},
      {"selection of a later adapter",
       [&] {
         // Beta is in the plan, but the checkpoint is still at alpha, index 0. A selection may
         // exist only for adapters that have been reached.
         LocalStoreAnalyticsDatasetManifest e;
         e.Checkpoint = sarvtCheckpoint(0, "alpha", {});
         select(*e.Checkpoint, "beta");
         return e;
       },
       "checkpoint_selection_invalid", "checkpoint source selection is invalid"},
      {"dataset selections differ",
       [&] {
         auto e = midBeta();
         // Copies one of the two selections. The entry that is present is correct, so this shows
         // that a partial copy is refused as well.
         e.SourceSelections["alpha"] = e.Checkpoint->Selections["alpha"];
         return e;
       },
       "checkpoint_selection_invalid", "dataset source selections contradict its checkpoint"},
      {"completed adapter without a terminal page",
       [&] {
         // Index, name and completed list agree with the plan, so only the missing alpha page can
         // reveal that the claim is unfounded.
         LocalStoreAnalyticsDatasetManifest e;
         auto c = sarvtCheckpoint(1, "beta", {"alpha"});
         e.Checkpoint = c;
         return e;
       },
       "checkpoint_completed_evidence_missing",
       "completed adapter lacks terminal artifact evidence for every variant"},
      {"completed adapter whose last page was not its last",
       [&] {
         auto e = allDone();
         // The stored bytes are unchanged and still say that no more rows follow. Taking away the
         // importable flag is enough to stop the page from proving that beta is complete.
         e.Files.edit(e.Files.size() - 1, [](LocalStoreAnalyticsFileReference& f) { f.Importable = false; });
         // Removes the same page from the source paths, so that the missing evidence is the fault
         // found and not a disagreement between the two lists.
         e.SourcePaths.pop_back();
         return e;
       },
       "checkpoint_completed_evidence_missing",
       "completed adapter lacks terminal artifact evidence for every variant"},
      {"final variant with next parameters",
       [&] {
         LocalStoreAnalyticsDatasetManifest e;
         page(e, "alpha", 1, R"({"success":true,"data":{"value":7}})", true, alphaVariant_);
         auto c = sarvtCheckpoint(0, "alpha", {});
         select(c, "alpha");
         c.PageSequence = 2;
         c.VariantIndex = 1;
         // Index 1 says that alpha's only variant is finished, while next parameters ask for
         // another page of it. Without them this would resemble the accepted adapter boundary.
         c.NextParams = alphaVariant_;
         e.Checkpoint = c;
         return e;
       },
       "checkpoint_variant_invalid", "checkpoint final-variant boundary lacks complete terminal evidence"},
      {"variant index behind its terminal pages",
       [&] {
         LocalStoreAnalyticsDatasetManifest e;
         page(e, "alpha", 1, R"({"success":true,"data":{"value":7}})", true, alphaVariant_);
         auto c = sarvtCheckpoint(0, "alpha", {});
         select(c, "alpha");
         // The variant index stays 0 although the stored page already completes variant 0.
         // Resuming from here would fetch finished data again.
         c.PageSequence = 1;
         e.Checkpoint = c;
         return e;
       },
       "checkpoint_variant_invalid", "checkpoint variant index is not backed by terminal artifact evidence"},
      {"variant index past the variants",
       [&] {
         LocalStoreAnalyticsDatasetManifest e;
         e.Checkpoint = sarvtCheckpoint(0, "alpha", {});
         // Alpha has one variant, so 0 and 1 are the possible values and 2 is out of range
         // whatever is stored.
         e.Checkpoint->VariantIndex = 2;
         return e;
       },
       "checkpoint_variant_invalid", "checkpoint variant index is not backed by terminal artifact evidence"},
      {"all complete with a variant index",
       [&] {
         auto e = allDone();
         // Once all adapters are complete there is no active adapter for a variant index to refer
         // to, so it must be back at 0.
         e.Checkpoint->VariantIndex = 1;
         return e;
       },
       "checkpoint_terminal_state_invalid", "checkpoint claims all adapters complete while active state remains"},
      {"task on a dataset that is not pending",
       [&] {
         LocalStoreAnalyticsDatasetManifest e;
         // A waiting task requires a pending dataset. Alpha has no async settings and no page is
         // stored here, so this contradiction has to be reported before the task itself is proved.
         e.Status = "partial";
         e.StopReason = "source_error";
         auto c = sarvtCheckpoint(0, "alpha", {});
         c.Task = sarvtTask();
         e.Checkpoint = c;
         return e;
       },
       "checkpoint_task_status_invalid", "async task contradicts dataset pending state"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = check(tc.entry());
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.reason, "resume_manifest_invalid");
    EXPECT_EQ(out.subreason, tc.subreason) << out.text;
    EXPECT_EQ(out.message, tc.message);
  }
}

// The checkpoint agrees with its one-adapter plan, with index 0 and the matching name. What fails
// is building the variants again, and that must end in a refusal instead of a proof without
// variants.
TEST_F(SaresumeCheckLedgerTest, VariantsThatCannotBeRebuiltAreRefused) {
  LocalStoreAnalyticsSourceAdapter sql;
  sql.Name = "ads_report_sql";
  sql.Role = "primary";
  sql.CandidatePaths = {"ulvo.ads.list"};
  dataset_.SourceAdapters = {sql};
  LocalStoreAnalyticsDatasetManifest entry;
  entry.Checkpoint = sarvtCheckpoint(0, "ads_report_sql", {});
  auto out = check(entry);
  EXPECT_EQ(out.subreason, "checkpoint_variant_invalid") << out.text;
  EXPECT_EQ(out.message, "checkpoint cannot reconstruct frozen source variants");
}

TEST_F(SaresumeCheckLedgerTest, PendingTaskIsProvedAgainstItsSubmissionPage) {
  // Replaces alpha after the set-up, so the async settings reach the plan through check. The page
  // still carries the variant built from the plain alpha.
  dataset_.SourceAdapters[0] = sarvtAsyncAlpha();
  auto pending = [&](const std::string& status) {
    LocalStoreAnalyticsDatasetManifest e;
    e.Status = "pending";
    e.StopReason = "async_task_pending";
    // Not importable, because the page only proves that the task was submitted and holds no result
    // data. It still serves as the latest page for the status comparison.
    page(e, "alpha", 1, R"({"success":true,"data":{"status":"running","taskId":"t1"}})", false, alphaVariant_);
    auto c = sarvtCheckpoint(0, "alpha", {});
    c.CommandPath = "ulvo.advisor.alpha";
    select(c, "alpha");
    c.PageSequence = 1;
    c.Task = sarvtTask();
    // Only the task's status varies while the page always says "running". With "processing" the
    // refusal comes from the comparison with the page, as the expected message shows.
    c.Task->Status = status;
    e.Checkpoint = c;
    return e;
  };
  auto accepted = check(pending("running"));
  EXPECT_TRUE(accepted.ok) << accepted.text;
  // Both are running states, but the stored page says otherwise.
  auto refused = check(pending("processing"));
  EXPECT_EQ(refused.subreason, "checkpoint_task_status_invalid") << refused.text;
  EXPECT_EQ(refused.message, "async task status contradicts its latest raw artifact");
}

TEST_F(SaresumeCheckLedgerTest, FileAndIdentityErrorsKeepTheirOwnReasons) {
  {
    // The entry has to be built before the file is overwritten, because building it writes the
    // pages and records their hashes.
    auto e = midBeta();
    // Changing 7 to 8 keeps the length the same, so the size gives nothing away and the content
    // hash must catch it. The temporary stream is closed at the end of this statement, before the
    // proof reads the file.
    std::ofstream(workspace_.Root + "/" + e.Files.front().Path, std::ios::trunc) << R"({"success":true,"data":{"value":8}})";
    EXPECT_EQ(check(e).reason, "file_integrity_failed");
  }

  // An identity file with one member marked as self, which the proof accepts when path and hash
  // are right.
  const std::string members = R"({"data":[{"zelId":"1001","self":true},{"zelId":"2002","self":false}]})";
  auto identity = writeLocalStoreAnalyticsBytesAtomic(workspace_.Root + "/runs/r1/raw/identity/member_list.json", members);
  ASSERT_TRUE(identity.has_value());
  identity->Path = "runs/r1/raw/identity/member_list.json";
  // The manifest names the identity file twice, in the reference and in a separate path. The cases
  // below break first the path and then the hash.
  manifest_.SourceIdentityFile = *identity;
  manifest_.SourceIdentityPath = identity->Path;
  // Building midBeta again rewrites alpha's page, so the altered bytes from the block above are
  // gone and the identity file is the only new element.
  auto proved = check(midBeta());
  EXPECT_TRUE(proved.ok) << proved.text;

  manifest_.SourceIdentityPath = "runs/r1/raw/identity/other.json";
  EXPECT_EQ(check(midBeta()).reason, "source_identity_invalid");
  // The correct path is restored first, so that the wrong hash is the only fault left. The
  // expected reason changes from source_identity_invalid to file_integrity_failed.
  manifest_.SourceIdentityPath = identity->Path;
  manifest_.SourceIdentityFile->SHA256 = std::string(64, 'f');
  EXPECT_EQ(check(midBeta()).reason, "file_integrity_failed");
}

}  // namespace
}  // namespace sellbox::storeengine
