/*
 * Runs the collect command end to end over a scripted runner and a small in-memory catalog, then
 * checks what was printed, stored or written to a file. The fixture's reply function reads the
 * page size and last page when it is called, so a test can change them after SetUp. Each run
 * builds a new command, while the runner and its record of calls last for the whole test. The last
 * test calls the completeness check directly, without a command.
 */
#include "app/calls/collect_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/frame/args_annotations.hpp"
#include "app/frame/catalog/cache_test_env.hpp"
#include "app/calls/collect.hpp"
#include "app/calls/collect_test_support.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "artifact/store.hpp"
#include "ctx/context.hpp"
#include "cobracmd/command.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app {
namespace {

using collecttest::collectProduct;
using collecttest::collectTool;
using collecttest::JV;
using collecttest::numberedItems;
using executor::testing::ScriptedRunner;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// sellbox with the collect command over a catalog holding ulvo ads list and
// ulvo ads create; the runner serves `pages` numbered items per page for
// `lastPage` pages, then empty pages.
class CollectCommandTest : public collecttest::CommandTest {
 protected:
  // The lambda captures the fixture, not copies of its numbers, so setting lastPage_ in a test
  // body still takes effect.
  void SetUp() override {
    CommandTest::SetUp();
    runner_ = std::make_shared<ScriptedRunner>(
        collecttest::replyWith([this](const JV& params, int) -> std::expected<JV, errors::Error> {
          int page = params.value("page", 1);
          if (page > lastPage_) return JV{{"data", {{"items", JV::array()}}}};
          // Items are numbered from zero across pages: page 2 with a size of 10 starts at 10 and
          // ends at 19.
          return JV{{"data", {{"items", numberedItems((page - 1) * pageSize_, pageSize_)}}}};
        }));
    ir::Product product = collectProduct();
    product.Tools.push_back(collectTool({"page", "status"}));
    // Differs from the read-only tool in its CLI and RPC names, and serves as the command that
    // collect has to refuse.
    ir::Tool create = collectTool();
    create.CLIName = "create";
    create.RPCName = "create_ad";
    product.Tools.push_back(create);
    catalog_.Products.push_back(product);
  }
  // The loader is replaced, so the null store and runner given to newCollectCommand are not used.
  // The raw pointer is taken before ownership moves away, letting a test inspect the command's
  // output path after the run.
  errors::Error run(const Strings& args) {
    CollectCommandDeps deps;
    deps.loadCatalog = [this](const ctx::Context&) -> std::expected<LoadedCatalog, errors::Error> {
      return LoadedCatalog{catalog_, runner_};
    };
    auto cmd = newCollectCommand(nullptr, flags_, nullptr, deps);
    collect_ = cmd.get();
    return runUnderRoot(std::move(cmd), {"collect"}, args);
  }

  // Parsing with exceptions off turns broken JSON into a discarded value, which fails the callers'
  // is_object assertion instead of throwing.
  static JV readJSONFile(const std::filesystem::path& path) {
    return JV::parse(strutil::ReadTestFile(path), nullptr, false);
  }

  // With these defaults a full run collects 30 items in four requests, the fourth being the empty
  // page that ends it.
  int pageSize_ = 10;
  int lastPage_ = 3;
  ir::Catalog catalog_;
  std::shared_ptr<ScriptedRunner> runner_;
  cobracmd::Command* collect_ = nullptr;
};

// The target of 5 falls inside the first page of 10, so the task is complete while the source is
// not, and the checkpoint asks for page 1 to be replayed.
TEST_F(CollectCommandTest, StoresTheResultAndPrintsAReceipt) {
  ASSERT_FALSE(run({"ulvo ads list", "--params", R"({"status":"on"})", "--target-items", "5", "--dedupe-by", "id"}));
  // The page number was added by collect; the user gave only the status.
  EXPECT_EQ(runner_->params().at(0), JV::parse(R"({"status":"on","page":1})"));
  JV receipt = printedData();
  EXPECT_EQ(receipt["materialization_reason"], "collect_policy");
  EXPECT_EQ(receipt["count"], 5);
  EXPECT_EQ(receipt["pages"], 1);
  EXPECT_EQ(receipt["fields"], JV::parse(R"(["id"])"));
  EXPECT_EQ(receipt["source_complete"], false);
  EXPECT_EQ(receipt["task_complete"], true);
  EXPECT_EQ(receipt["stop_reason"], "target_reached");
  EXPECT_THAT(receipt["claim_scope"].get<std::string>(), HasSubstr("first 5 unique items"));
  EXPECT_EQ(receipt["resume"]["replay_page"], true);
  EXPECT_FALSE(receipt.contains("status"));

  const std::string id = receipt["artifact_id"].get<std::string>();
  EXPECT_EQ(receipt["next_action"],
            "Use `sellbox artifact get " + id + " --jq '<expr>' --format json` to read collected data.");
  auto stored = artifact::DefaultStore(ctx::Context()).Read(id);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->first["items"].size(), 5u);
  EXPECT_EQ(stored->first["command"], "sellbox ulvo ads list");
  EXPECT_EQ(stored->second.CommandPath, "ulvo.ads.list");
  EXPECT_EQ(stored->second.Tool, "list");
}

// The failure must come with exactly one stored artifact, and the error's action must carry that
// artifact's ID so that the partial data can be found.
TEST_F(CollectCommandTest, RequireCompleteFailsAfterKeepingThePartialArtifact) {
  errors::Error err = run({"ulvo.ads.list", "--target-items", "5", "--require-complete"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "collection is incomplete: target_reached");
  ASSERT_NE(err.Find(), nullptr);
  EXPECT_EQ(err.Find()->Reason, "pagination_incomplete");
  EXPECT_EQ(err.Find()->Subreason, "target_reached");
  EXPECT_EQ(err.Find()->Hint, "Increase --max-pages/--max-items or continue from the returned resume checkpoint.");
  ASSERT_EQ(err.Find()->Actions.size(), 1u);
  const std::string& action = err.Find()->Actions[0];
  ASSERT_THAT(action, HasSubstr("Run `sellbox artifact get "));
  auto listed = artifact::DefaultStore(ctx::Context()).List(5);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(action, "Run `sellbox artifact get " + listed->front().ID + " --format json` to read the partial checkpoint.");

  // A source paged to its end passes the same check.
  ASSERT_FALSE(run({"ulvo.ads.list", "--require-complete"}));
  // Three pages of 10 items; the empty fourth page proves the end of the source.
  EXPECT_EQ(printedData()["count"], 30);
  EXPECT_EQ(printedData()["source_complete"], true);
}

TEST_F(CollectCommandTest, EmptyCollectionHasNoFields) {
  // Page 1 is already past the last page, so the first reply is an empty list, which counts as a
  // normal end.
  lastPage_ = 0;
  ASSERT_FALSE(run({"ulvo.ads.list"}));
  JV receipt = printedData();
  EXPECT_EQ(receipt["count"], 0);
  // Checked before the key is read, because operator[] on a mutable JSON object would insert a
  // missing key as null and the next check would pass anyway.
  EXPECT_TRUE(receipt.contains("fields"));
  EXPECT_TRUE(receipt["fields"].is_null());
  EXPECT_EQ(receipt["stop_reason"], "source_exhausted");
}

TEST_F(CollectCommandTest, RefusalsBeforeAnyCall) {
  struct Case {
    Strings args;
    std::string text;
    std::string reason;
  };
  // An empty text or reason is not compared. The last case has two arguments and is refused by the
  // count, unlike "ulvo ads list" passed as one quoted argument.
  const Case cases[] = {
      {{"ulvo.ads.create"}, "collect only supports read-only commands", "invalid_parameter_value"},
      {{"ulvo.ads.nope"}, R"(command path "ulvo.ads.nope" not found)", ""},
      {{"ulvo.ads.list", "--params", "[1]"}, "", ""},
      {{"ulvo.ads.list", "--target-items", "-1"}, "--target-items must be zero or greater", "invalid_parameter_value"},
      {{}, "accepts 1 arg(s), received 0", ""},
      {{"ulvo", "ads"}, "accepts 1 arg(s), received 2", ""},
  };
  for (const Case& c : cases) {
    errors::Error err = run(c.args);
    ASSERT_TRUE(err) << testing::PrintToString(c.args);
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
    if (!c.reason.empty()) {
      EXPECT_EQ(err.Find()->Reason, c.reason);
    }
    // The runner is shared by all cases, so a call made by any earlier one would show here too.
    EXPECT_TRUE(runner_->calls().empty()) << testing::PrintToString(c.args);
  }
  ASSERT_TRUE(run({"ulvo.ads.create"}));
  const errors::Error mutating = run({"ulvo.ads.create"});
  EXPECT_EQ(mutating.Find()->Subreason, "mutating_command");
  auto listed = artifact::DefaultStore(ctx::Context()).List(5);
  // A listing that fails counts as nothing stored, the same as an empty one.
  EXPECT_TRUE(!listed || listed->empty());
}

// The file carries the full result with its pages and no artifact is created beside it. The four
// pages are three full ones and the empty one that ended paging.
TEST_F(CollectCommandTest, OutputFileHoldsTheWholeResult) {
  const std::filesystem::path file = tmp_ / "out" / "collect.json";
  ASSERT_FALSE(run({"ulvo.ads.list", "--output", file.string()}));
  JV written = readJSONFile(file);
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written["success"], true);
  EXPECT_EQ(written["data"]["unique_items"], 30);
  EXPECT_EQ(written["data"]["pages"].size(), 4u);
  auto listed = artifact::DefaultStore(ctx::Context()).List(5);
  EXPECT_TRUE(!listed || listed->empty());
}

// One page of three is read, so the command fails but its file must survive. Page 1 was used up
// entirely, so the checkpoint continues at page 2.
TEST_F(CollectCommandTest, IncompleteOutputFileIsKeptUnderTheError) {
  const std::filesystem::path file = tmp_ / "partial.json";
  errors::Error err = run({"ulvo.ads.list", "--max-pages", "1", "--require-complete", "-o", file.string()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Find()->Subreason, "max_pages_reached");
  EXPECT_EQ(err.Find()->Actions, Strings{"Read the partial checkpoint in " + file.string() + "."});
  JV written = readJSONFile(file);
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written["success"], true);
  EXPECT_EQ(written["data"]["stop_reason"], "max_pages_reached");
  EXPECT_EQ(written["data"]["resume"]["params"], JV::parse(R"({"page":2})"));
  EXPECT_TRUE(written["meta"].is_object());
  // The error output that follows finds no output file to replace.
  EXPECT_EQ(commandOutputPath(collect_), "");
}

// The partial result has its task marked complete and still fails, which shows that only the
// source's state counts.
TEST(CollectCompletenessTest, OnlyAnUnconsumedSourceUnderRequireCompleteFails) {
  CollectResult complete;
  complete.SourceComplete = true;
  complete.StopReason = "source_exhausted";
  CollectResult partial;
  partial.TaskComplete = true;
  partial.StopReason = "target_reached";
  EXPECT_FALSE(validateCollectCompleteness(true, "x", complete));
  EXPECT_FALSE(validateCollectCompleteness(false, "x", partial));
  errors::Error err = validateCollectCompleteness(true, "   ", partial);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Find()->Actions.empty());
  const errors::Error incomplete = validateCollectCompleteness(true, "  next  ", partial);
  EXPECT_EQ(incomplete.Find()->Actions, Strings{"next"});
}

}  // namespace
}  // namespace sellbox::app
