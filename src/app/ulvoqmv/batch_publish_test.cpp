/*
 * Runs the batch publish command against a temporary work directory with scripted remote answers,
 * then checks the stored state, the claim file, the number of remote calls and the rendered
 * summary. A test usually prepares a fetched state, scripts the answers, runs the command one or
 * more times and reads the state back from disk. The last test calls the path and summary helpers
 * directly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/ulvoqmv/batch_outputs.hpp"
#include "app/ulvoqmv/batch_state.hpp"
#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/publish_cmd.hpp"
#include "app/ulvoqmv/publish_test_support.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::ulvoqmv {
namespace {

using Json = nlohmann::ordered_json;
using publish_testing::FlowFixture;
using publish_testing::errMessage;

// One product with a single SKU, used for every route. The two raw strings join into one JSON
// object.
constexpr std::string_view kBptItem =
    R"({"basicInfo":{"productTitle":"Lamp","images":["https://img.example/a.jpg"]},)"
    R"("trade":{"sku":[{"skuAttributes":[{"attrName":"Color","attrValue":"Red"}],"price":"9"}]}})";

// The constructor writes the product files and the manifest but no pipeline state. Without a call
// to state() the directory looks as if no batch fetch had run.
struct BatchRun : FlowFixture {
  std::vector<std::string> routes{"r1", "r2", "r3"};

  BatchRun() {
    Json products = Json::array();
    for (const auto& r : routes) {
      // The manifest says "split/r1" while the files and the state use "r1", so every run also
      // relies on the route being the last part of the path.
      products.push_back({{"dir", "split/" + r}});
      write(r + "/product.json", kBptItem);
    }
    write("split_manifest.json", Json{{"products", products}}.dump());
  }
  // A state with every route fetched, or with the given fetch statuses.
  void state(std::map<std::string, std::string> status = {}) {
    BatchPipelineState s = newBatchPipelineState(deps.Identity);
    std::int64_t id = 100;
    for (const auto& r : routes) {
      BatchRouteState e;
      e.name = r;
      e.taskId = ++id;
      e.status = status.contains(r) ? status[r] : "done";
      // Only done routes get a hash, since a done route without one would be blocked as not ready.
      // The filler has the length of a real fingerprint, 64 characters.
      if (e.status == "done") e.result_sha256 = std::string(64, 'b');
      s.routes[r] = e;
    }
    // Saves through the production checkpoint, so the command reads the format it would write
    // itself, bound to the fixture's identity.
    ASSERT_TRUE(checkpointBatchPipelineState(deps, batchStatePath(dir.str()), s).has_value());
  }
  Json stored() const { return readJSON(".sellbox/ulvo-qmv/pipeline_state.json")["routes"]; }
  // Each call builds a new command, so one run hands its progress to the next through the files in
  // the work directory, as separate invocations would.
  errors::Error run(std::vector<std::string> extra = {}) {
    auto cmd = newPublishFromJSONCommand(deps);
    std::vector<std::string> args{"--batch", "--work_dir", dir.str(), "--yes"};
    args.insert(args.end(), extra.begin(), extra.end());
    cmd->SetArgs(std::move(args));
    return cmd->ExecuteC().error;
  }
  bool claimed() const { return exists(".sellbox/ulvo-qmv/pipeline_state.json.claim"); }
};

TEST(BatchPublish, NeedsTheStateOfABatchFetch) {
  BatchRun fx;
  errors::Error err = fx.run();
  EXPECT_EQ(errMessage(err), "QMV batch state is missing");
  EXPECT_EQ(errors::SubreasonOf(err), "batch_state_missing");
  // The run takes the claim before it notices the missing state, so this checks that the error
  // path gives it back.
  EXPECT_FALSE(fx.claimed());
  EXPECT_TRUE(fx.caller->calls.empty());
}

TEST(BatchPublish, PublishesReadyRoutesBlocksTheRestAndRerunsPublishNothing) {
  BatchRun fx;
  fx.state({{"r2", "pending"}});
  // Two answers are enough for three routes: r2 is still pending and must not cause a remote call.
  fx.script({ir::JSONValue(Json{{"productId", 1}}), ir::JSONValue(Json{{"productId", 3}})});
  ASSERT_FALSE(fx.run());
  EXPECT_EQ(fx.caller->calls.size(), 2U);
  Json routes = fx.stored();
  EXPECT_EQ(routes["r1"]["publish_status"], "succeeded");
  EXPECT_EQ(routes["r1"]["publish_result_sha256"].get<std::string>().size(), 64U);
  EXPECT_EQ(routes["r2"]["publish_status"], "blocked");
  EXPECT_EQ(routes["r2"]["error_code"], "batch_route_not_ready");
  EXPECT_EQ(routes["r3"]["publish_status"], "succeeded");
  const Json& summary = fx.renderer->rendered.back();
  // Blocked and succeeded add up to the three selected routes, and the blocked one counts as
  // skipped, not failed. Equality on ordered_json also compares the order of the keys.
  EXPECT_EQ(summary, (Json{{"status", "checkpointed"},
                           {"ready", false},
                           {"stage", "publish"},
                           {"batchIndex", 1},
                           {"batchTotal", 1},
                           {"selectedCount", 3},
                           {"counts", {{"blocked", 1}, {"succeeded", 2}}},
                           {"outcomeCounts",
                            {{"total", 3}, {"made", 2}, {"failed", 0}, {"pending", 0}, {"skipped", 1}}}}));
  EXPECT_FALSE(fx.claimed());

  // Succeeded routes are skipped; with --force they run again and reuse
  // their receipts: no remote call either way.
  ASSERT_FALSE(fx.run());
  // Leaving out r2 is what makes the summary ready below, since r2 is still blocked in the state.
  ASSERT_FALSE(fx.run({"--force", "--dirs", "r1,r3"}));
  EXPECT_EQ(fx.caller->calls.size(), 2U);
  EXPECT_EQ(fx.stored()["r1"]["publish_status"], "succeeded");
  EXPECT_EQ(fx.renderer->rendered.back()["ready"], true);
}

TEST(BatchPublish, BusinessFailuresAreRecordedAndTheBatchGoesOn) {
  BatchRun fx;
  fx.state();
  // One item sent and none published is a definite rejection, so r1 fails and the loop goes on.
  // Only two answers are scripted; r3 and the later retry use what the fixture returns once they
  // are spent.
  fx.script({ir::JSONValue(Json{{"totalCount", 1}, {"publishedCount", 0}, {"results", Json::array()}}),
             ir::JSONValue(Json{{"productId", 2}})});
  ASSERT_FALSE(fx.run());
  Json routes = fx.stored();
  EXPECT_EQ(routes["r1"]["publish_status"], "business_failed");
  EXPECT_EQ(routes["r1"]["error_code"], "all_publish_items_rejected");
  EXPECT_EQ(routes["r2"]["publish_status"], "succeeded");
  EXPECT_EQ(routes["r3"]["publish_status"], "succeeded");
  EXPECT_EQ(fx.caller->calls.size(), 3U);
  // The failed route stays blocked by its receipt until a deliberate retry.
  ASSERT_FALSE(fx.run());
  EXPECT_EQ(fx.stored()["r1"]["publish_status"], "business_failed");
  EXPECT_EQ(fx.caller->calls.size(), 3U);
  ASSERT_FALSE(fx.run({"--retry-business-failed"}));
  EXPECT_EQ(fx.stored()["r1"]["publish_status"], "succeeded");
  // Success must remove the old code from the stored entry, not just change the status.
  EXPECT_FALSE(fx.stored()["r1"].contains("error_code"));
  EXPECT_EQ(fx.caller->calls.size(), 4U);
}

// In both cases r1 succeeds first and r2 is the route that stops the batch, so the checks cover
// what came before, the stop itself and the untouched r3.
TEST(BatchPublish, StopsAtTheFirstAmbiguousRoute) {
  struct Case {
    std::string name;
    std::function<void(BatchRun&)> arrange;
    std::string errorCode;
  };
  const std::vector<Case> cases = {
      {"partial publish",
       [](BatchRun& fx) {
         // Two of three items published is neither a success nor a full rejection, so the outcome
         // cannot be settled without a look at the receipt.
         fx.script({ir::JSONValue(Json{{"productId", 1}}),
                    ir::JSONValue(Json{{"totalCount", 3}, {"publishedCount", 2}, {"results", Json::array()}})});
       },
       "publish_receipt_requires_reconciliation"},
      {"broken product JSON",
       [](BatchRun& fx) {
         fx.script({ir::JSONValue(Json{{"productId", 1}})});
         fx.write("r2/product.json", "{not json");
       },
       "invalid_json"},
  };
  for (const auto& c : cases) {
    BatchRun fx;
    fx.state();
    c.arrange(fx);
    errors::Error err = fx.run();
    EXPECT_EQ(errors::ReasonOf(err), "qmv_publish_outcome_ambiguous") << c.name;
    EXPECT_EQ(errors::SubreasonOf(err), "batch_publish_requires_reconciliation") << c.name;
    ASSERT_NE(err.Find()->Details, nullptr);
    EXPECT_EQ((*err.Find()->Details)["route"], "r2") << c.name;
    Json routes = fx.stored();
    EXPECT_EQ(routes["r1"]["publish_status"], "succeeded") << c.name;
    EXPECT_EQ(routes["r2"]["publish_status"], "ambiguous") << c.name;
    EXPECT_EQ(routes["r2"]["error_code"], c.errorCode) << c.name;
    EXPECT_FALSE(routes["r3"].contains("publish_status")) << c.name;
    EXPECT_FALSE(fx.claimed()) << c.name;
    // Stored and not hard-coded, because what matters is that the rerun adds no call.
    const std::size_t calls = fx.caller->calls.size();
    // The ambiguous route blocks every later batch run at the same place.
    EXPECT_EQ(errors::ReasonOf(fx.run()), "qmv_publish_outcome_ambiguous") << c.name;
    EXPECT_EQ(fx.caller->calls.size(), calls) << c.name;
  }
}

TEST(BatchPublish, StateBindingClaimAndRouteSetAreChecked) {
  BatchRun fx;
  fx.state();
  fx.write(".sellbox/ulvo-qmv/pipeline_state.json.claim", "");
  EXPECT_EQ(errors::SubreasonOf(fx.run()), "batch_claim_exists");
  // The claim was planted by hand and the refused run does not remove it. Left in place, it would
  // stop the checks below with the same error.
  ASSERT_TRUE(fx.receipts->ReleaseClaim(batchStatePath(fx.dir.str())).has_value());

  fx.deps.Identity.CatalogRevision = "rev-2";
  EXPECT_EQ(errMessage(fx.run()), "QMV batch state does not match this invocation");
  EXPECT_FALSE(fx.claimed());
  // Restores the revision so that the next run gets past the identity check and reaches the
  // comparison of routes.
  fx.deps.Identity.CatalogRevision = "rev-1";

  // Names two routes while the state still holds three, so a manifest that has shrunk is refused
  // as well.
  fx.write("split_manifest.json", R"({"products":[{"dir":"r1"},{"dir":"r2"}]})");
  EXPECT_EQ(errors::SubreasonOf(fx.run()), "batch_route_set_mismatch");
  EXPECT_FALSE(fx.claimed());
  EXPECT_TRUE(fx.caller->calls.empty());
}

TEST(BatchPublish, FailedCheckpointKeepsTheClaim) {
  BatchRun fx;
  fx.state();
  fx.script({ir::JSONValue(Json{{"productId", 1}})});
  // Fails writes to the state file only. The remote publish of r1 therefore happens, but its
  // outcome cannot be recorded.
  fx.receipts->failWritesTo.insert(batchStatePath(fx.dir.str()));
  EXPECT_EQ(errors::SubreasonOf(fx.run()), "batch_state_persist_failed");
  EXPECT_EQ(fx.caller->calls.size(), 1U);
  EXPECT_TRUE(fx.claimed());
  fx.receipts->failWritesTo.clear();
  // Writing works again, yet the claim that was kept still refuses the run. Without it r1, which
  // the state shows as unpublished, would be tried a second time.
  EXPECT_EQ(errors::SubreasonOf(fx.run()), "batch_claim_exists");
  EXPECT_EQ(fx.caller->calls.size(), 1U);
}

TEST(BatchOutputs, ManagedPathsAndSummaryCounts) {
  BatchManagedOutputs managed = batchManagedOutputPaths("/w", {"r1"});
  EXPECT_EQ(managed.files,
            (std::vector<std::string>{"/w/.sellbox/ulvo-qmv/pipeline_state.json",
                                      "/w/.sellbox/ulvo-qmv/pipeline_state.json.claim", "/w/split_manifest.json",
                                      "/w/r1/product.json", "/w/r1/product.json.ulvo-qmv.receipt.json",
                                      "/w/r1/product.json.ulvo-qmv.receipt.json.claim"}));
  EXPECT_EQ(managed.directories, (std::vector<std::string>{"/w/.sellbox/ulvo-qmv", "/w/r1/publish_items"}));
  // Covers blanks on both sides of the "@"; the next line shows that a plain comma list is not a
  // reference.
  EXPECT_EQ(referencedJSONPath("  @ list.json "), "list.json");
  EXPECT_EQ(referencedJSONPath("r1,r2"), "");

  BatchPipelineState s;
  s.routes["a"].status = "done";
  s.routes["b"].status = "pending";
  s.routes["c"].status = "done";
  s.routes["c"].publish_status = "succeeded";
  EXPECT_EQ(batchSummary(s, {"a", "b"}, "fetch", 2, 3)["counts"], (Json{{"done", 1}, {"pending", 1}}));
  // In the fetch stage the publish status of "c" is ignored, so both routes count as done.
  EXPECT_EQ(batchSummary(s, {"a", "c"}, "fetch", 1, 1)["ready"], true);
  Json publish = batchSummary(s, {"a", "c"}, "publish", 1, 1);
  EXPECT_EQ(publish["counts"], (Json{{"done", 1}, {"succeeded", 1}}));
  // "a" has been fetched but never published, so one such route is enough to make the batch not
  // ready.
  EXPECT_EQ(publish["ready"], false);
}

}  // namespace
}  // namespace sellbox::app::ulvoqmv
