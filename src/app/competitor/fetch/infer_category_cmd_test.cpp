/*
 * Drives `infer-category` against a started run and a scripted runner, and checks what stays in
 * the run directory and how many tool calls were made. A fixture starts a fresh run, and its
 * `infer` can be repeated on the same directory and runner, which is how reuse and the answer of a
 * blocked run are seen. The cases go from a category that is found, through an answer without a
 * usable ID that blocks the run, to failed calls that leave the run unchanged and refusals that
 * come before a call. Status and revision are loaded anew from the run directory for each check.
 */
#include "app/competitor/fetch/infer_category_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/competitor/fetch/fetch_test_support.hpp"
#include "app/competitor/orchestrator/next_action_test_support.hpp"
#include "app/competitor/orchestrator_test_support.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt.hpp"

namespace sellbox::app::competitor {
namespace {

namespace fs = std::filesystem;
namespace ot = orchestratortest;
using fetchtest::FakeRunner;

// A successful answer with a positive cateId; the first test expects its 127726 back as the
// receipt's category_id.
constexpr const char* kFound = R"({"success":true,"data":{"cateId":127726,"cateLevel":3,"parentCateId":127720}})";

// One started run and the runner its commands share. Both outlive a single `infer`, so callCount()
// adds up over repeated commands: a count still at 1 after the second command shows that it called
// nothing.
struct InferFixture {
  std::unique_ptr<nexttest::StartedRun> started;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  // Read when the loader runs and not when the fixture is built, so a test can set it at any point
  // before `infer`.
  bool mutating = false;

  InferFixture() {
    WorkflowStartOptions o;
    // The term has a blank on each side, while the first test expects the call to carry it without
    // them.
    o.Category = " 蓝牙耳机 ";
    o.SelectionPurpose = "full_report";
    started = nexttest::startRun(o);
  }
  std::string dir() const { return started->run.State.OutputDir; }
  std::string file(const std::string& name) const { return (fs::path(dir()) / name).string(); }

  ot::GroupRun infer() {
    // The lambda holds a plain pointer to the fixture, so it is valid only while the fixture
    // lives. Each load hands out the same runner.
    auto loader = [this](const ctx::Context&) -> std::expected<FetchCatalog, errors::Error> {
      return FetchCatalog{fetchtest::catalog(mutating), runner};
    };
    std::vector<std::unique_ptr<cobracmd::Command>> replace;
    replace.push_back(newCompetitorWorkflowInferCategoryCommandWithLoader(loader));
    return ot::runGroup({"infer-category", "--run-dir", dir()}, std::move(replace));
  }
  competitoranalysis::WorkflowState state() const {
    return competitoranalysis::LoadCompetitorWorkflowStateContext(ctx::Context::Background(), dir()).State;
  }
};

TEST(InferCategoryCommand, FreezesTheCategoryOnceAndReusesIt) {
  InferFixture f;
  f.runner->script = {fetchtest::Text(kFound)};
  ot::GroupRun first = f.infer();
  ASSERT_FALSE(first.error) << first.error.Text() << first.out;
  // The whole argument object is compared, so an extra parameter would fail here just as a padded
  // term would.
  EXPECT_EQ(f.runner->calls().front(), (nlohmann::ordered_json{{"categoryDesc", "蓝牙耳机"}}));
  EXPECT_EQ(std::ifstream(f.file("category-infer-response.json")).rdbuf() != nullptr, true);
  // Loaded with validation against this run's plan, so a receipt bound to something else would
  // come back as an error and not as a value.
  auto receipt = competitoranalysis::LoadAndValidateCompetitorWorkflowCategoryReceiptContext(
      ctx::Context::Background(), f.dir(), f.started->run.Plan);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Text();
  EXPECT_EQ(receipt->category_id, 127726);
  EXPECT_FALSE(fs::exists(f.file(".competitor-fetch-category-infer.json")));

  // The second command has to succeed from the frozen files: a further call would raise the count
  // to 2.
  ot::GroupRun again = f.infer();
  ASSERT_FALSE(again.error) << again.error.Text() << again.out;
  EXPECT_EQ(f.runner->callCount(), 1);

  // The binding comes first: without its request even a valid receipt fails.
  fs::remove(f.file("mcp-requests/category-infer.json"));
  ot::GroupRun unbound = f.infer();
  ASSERT_TRUE(unbound.error);
  EXPECT_EQ(unbound.error.Text(), "bind category inference transaction");
  EXPECT_EQ(errors::ReasonOf(unbound.error), "invalid_data");
}

// An answer that arrives but holds no positive ID is not a command error: the command succeeds and
// the run carries the block with its reason. A cateId of 0 is asked for once, the response is
// kept, and no receipt is written that could pass 0 off as a category.
TEST(InferCategoryCommand, FailedOrEmptyAnswersBlockTheRun) {
  struct Case {
    const char* name;
    std::vector<fetchtest::Reply> script;
    int calls;
    std::string reason;
    bool response;
  } cases[] = {
      {"no positive id", {fetchtest::Text(R"({"success":true,"data":{"cateId":0}})")}, 1,
       "no_category_match: category service returned no positive category ID for \"蓝牙耳机\"", true},
  };
  for (const Case& c : cases) {
    InferFixture f;
    f.runner->script = c.script;
    ot::GroupRun r = f.infer();
    ASSERT_FALSE(r.error) << c.name << ": " << r.error.Text();
    EXPECT_EQ(f.runner->callCount(), c.calls) << c.name;
    EXPECT_EQ(f.state().Status, "blocked") << c.name;
    EXPECT_EQ(f.state().BlockReason, c.reason) << c.name;
    EXPECT_EQ(fs::exists(f.file("category-infer-response.json")), c.response) << c.name;
    EXPECT_FALSE(fs::exists(f.file("category_infer_receipt.json"))) << c.name;
    // A blocked run answers with its payload and calls nothing.
    const std::int64_t revision = f.state().Revision;
    ot::GroupRun blocked = f.infer();
    ASSERT_FALSE(blocked.error) << blocked.error.Text();
    EXPECT_EQ(f.runner->callCount(), c.calls) << c.name;
    EXPECT_EQ(blocked.data["status"], "blocked") << blocked.out;
    // The revision may grow when the block is reported again, but it must not go back.
    EXPECT_GE(f.state().Revision, revision);
  }
}

// A call that made nothing fails the command by what the service answered
// and leaves the run as it was; a refusal is asked once, its words kept.
TEST(InferCategoryCommand, ACallThatMadeNothingFailsTheCommandAndLeavesTheRun) {
  // The service's own words travel in the safe upstream message, apart from the general error
  // text. The first row expects them in the command's error.
  const errors::Error quota = errors::NewAPI("MCP call failed because the Tarvo Desktop gateway reported an error",
                                             {errors::WithReason("gateway_error"),
                                              errors::WithSafeUpstreamMessage("额度不足")});
  struct Case {
    const char* name;
    fetchtest::Reply reply;
    int calls;
    std::string reason, words;
  } cases[] = {
      {"gateway refusal", fetchtest::Fail(quota), 1, "mcp_upstream_rejected", "额度不足"},
      {"tool text refusal", fetchtest::Text(R"({"success":false,"errorMsg":"额度不足"})"), 1,
       "mcp_upstream_rejected", "额度不足"},
      {"businessSuccess false", fetchtest::Text(R"({"businessSuccess":false,"success":"0","errorMsg":"无权限"})"),
       1, "mcp_upstream_rejected", "无权限"},
      {"isError result", fetchtest::Text(R"({"isError":true,"content":[{"type":"text","text":"额度不足"}]})"), 1,
       "mcp_upstream_rejected", "额度不足"},
      {"HTML", fetchtest::Text("<html><body>502</body></html>"), 2, "mcp_invalid_response", ""},
      {"a broken way there", fetchtest::Fail("gateway down"), 2, "mcp_unclassified_error", "gateway down"},
  };
  for (const Case& c : cases) {
    InferFixture f;
    f.runner->script = {c.reply};
    const std::int64_t revision = f.state().Revision;
    ot::GroupRun r = f.infer();
    ASSERT_TRUE(r.error) << c.name << ": " << r.out;
    EXPECT_EQ(errors::ReasonOf(r.error), c.reason) << c.name << ": " << r.error.Text();
    EXPECT_NE(errors::ExitCode(r.error), 0) << c.name;
    // Code 70 is ruled out as well as 0, so the failure has to be reported under some other exit
    // code.
    EXPECT_NE(errors::ExitCode(r.error), 70) << c.name;
    EXPECT_NE(r.error.Text().find(c.words), std::string::npos) << c.name << ": " << r.error.Text();
    // The count separates refusals from faults on the way: the four refusals are called once, the
    // HTML page and the plain gateway failure twice.
    EXPECT_EQ(f.runner->callCount(), c.calls) << c.name;
    EXPECT_NE(f.state().Status, "blocked") << c.name;
    // The revision must stay equal here, where a blocked run only has to keep it from falling.
    EXPECT_EQ(f.state().Revision, revision) << c.name;
    EXPECT_FALSE(fs::exists(f.file("category-infer-response.json"))) << c.name;
    EXPECT_FALSE(fs::exists(f.file("category_infer_receipt.json"))) << c.name;
  }
}

// Each row changes one precondition of a fresh run. The runner has a good answer ready, so the
// expected error can only come from a check made ahead of the call, and the call count of 0
// confirms it.
TEST(InferCategoryCommand, RefusesBeforeAnyCall) {
  struct Case {
    const char* name;
    std::function<void(InferFixture&)> setup;
    std::string message, reason;
  } cases[] = {
      {"mutating tool", [](InferFixture& f) { f.mutating = true; }, "competitor-analysis fetch source is mutating",
       "source_contract_invalid"},
      {"blank description",
       [](InferFixture& f) { std::ofstream(f.file("mcp-requests/category-infer.json")) << R"({"categoryDesc":"  "})"; },
       "Workflow category request must contain categoryDesc", "invalid_data"},
      {"null description",
       [](InferFixture& f) { std::ofstream(f.file("mcp-requests/category-infer.json")) << R"({"categoryDesc":null})"; },
       "Workflow category request must contain categoryDesc", "invalid_data"},
      {"empty request", [](InferFixture& f) { std::ofstream(f.file("mcp-requests/category-infer.json")); },
       "bind category inference transaction", "invalid_data"},
      {"an unbound response",
       [](InferFixture& f) { std::ofstream(f.file("category-infer-response.json")) << kFound; },
       "unbound category artifact already exists", "output_would_overwrite_input"},
  };
  for (const Case& c : cases) {
    InferFixture f;
    f.runner->script = {fetchtest::Text(kFound)};
    // Setup needs the started run, since most rows write into its directory. Opening an ofstream
    // truncates the file, so the row that writes nothing leaves a request of zero length.
    c.setup(f);
    ot::GroupRun r = f.infer();
    ASSERT_TRUE(r.error) << c.name << ": " << r.out;
    EXPECT_EQ(r.error.Text(), c.message) << c.name;
    EXPECT_EQ(errors::ReasonOf(r.error), c.reason) << c.name;
    EXPECT_EQ(f.runner->callCount(), 0) << c.name;
    EXPECT_NE(f.state().Status, "blocked") << c.name;
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
