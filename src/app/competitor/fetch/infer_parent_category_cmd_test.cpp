/*
 * Runs `infer-parent-category` on a prepared run directory with a scripted runner, and judges it
 * by the files it leaves and the running call count. The fixture publishes a leaf category and
 * rankings that fall short, which the command requires before it will ask. The cases cover the
 * reuse of an accepted term, an attempt resumed after a failed call, the end of the budget and the
 * length limit of a term.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/competitor/fetch/fetch_test_support.hpp"
#include "app/competitor/fetch/infer_category_cmd.hpp"
#include "app/competitor/orchestrator_test_support.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt_fixture.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"

namespace sellbox::app::competitor {
namespace {

namespace fs = std::filesystem;
namespace ot = orchestratortest;
namespace ct = competitoranalysis::test;
using fetchtest::FakeRunner;

// A category-discovery run whose leaf category names no parent and whose
// leaf rankings found one store of the three it needs.
struct ParentFixture {
  ct::RunFixture f{ct::dataSummaryPlan()};
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();

  ParentFixture() {
    // Leaf category 7 at level 3. It is published first because the fetch receipt below is bound
    // to the category receipt.
    ct::publishCategory(f, 7, ct::categoryResponse(7, 3));
    f.write("mcp-requests/gmv.json", "{\"orderBy\":\"rec_ord_amt\"}\n");
    // The order of the writes matters: the receipt below takes hashes of this summary and of the
    // gmv.json request, so both must have their final content by then.
    f.writeJSON("supplier_candidate_summary.json",
                {{"schema_version", "supplier_candidate_summary/v1"},
                 {"delivery_status", "success"},
                 {"request_scope", nlohmann::json::object()},
                 {"candidate_count", 1},
                 {"suppliers", nlohmann::json::array(
                                   {{{"domain", "a.en.veltrix.com"}, {"source_rankings", {{"rec_ord_amt", 1}}}}})}});
    f.writeJSON("supplier_candidate_fetch_receipt.json",
                {{"schema_version", "supplier_candidate_fetch_receipt/v1"},
                 {"binding", f.binding("category_infer_receipt.json")},
                 {"request_set_sha256", f.requestSet({"mcp-requests/gmv.json"})},
                 {"summary_sha256", f.sum("supplier_candidate_summary.json")},
                 {"requests", nlohmann::json::array({{{"request_file", "mcp-requests/gmv.json"}}})}});
  }
  // Each call builds a new command over the same directory and runner, so call counts run on from
  // one command to the next.
  ot::GroupRun infer(const std::string& term) {
    auto loader = [this](const ctx::Context&) -> std::expected<FetchCatalog, errors::Error> {
      return FetchCatalog{fetchtest::catalog(), runner};
    };
    std::vector<std::unique_ptr<cobracmd::Command>> replace;
    replace.push_back(newCompetitorWorkflowInferParentCategoryCommandWithLoader(loader));
    return ot::runGroup({"infer-parent-category", "--run-dir", f.out(), "--parent-category", term}, std::move(replace));
  }
  // Reads back the request kept for attempt `n`, counted from 1.
  nlohmann::json request(int n) const {
    return nlohmann::json::parse(strutil::ReadTestFile(f.path(
        competitoranalysis::competitorWorkflowParentCategoryRequestName(n))));
  }
};

// Category 5 at level 2, one level up from the leaf's 3, is accepted, and that ends the search for
// this run.
TEST(InferParentCategoryCommand, AnAcceptedBroaderTermIsKeptAndReused) {
  ParentFixture p;
  p.runner->script = {fetchtest::Text(ct::categoryResponse(5, 2))};
  ot::GroupRun first = p.infer("  LED   lighting ");
  ASSERT_FALSE(first.error) << first.error.Text() << first.out;
  // The kept request and the call must carry the same normalized term, since a later run compares
  // its own term with the file.
  EXPECT_EQ(p.request(1), (nlohmann::json{{"categoryDesc", "LED lighting"}}));
  EXPECT_EQ(p.runner->calls().front(), (nlohmann::ordered_json{{"categoryDesc", "LED lighting"}}));
  auto accepted = competitoranalysis::LoadAcceptedCompetitorWorkflowParentCategoryReceiptContext(
      ctx::Context::Background(), p.f.out(), p.f.plan());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_EQ(accepted->parent_category_id, 5);

  // The new term is not even considered: the accepted receipt is returned and the count stays at
  // 1.
  ot::GroupRun again = p.infer("anything else");
  ASSERT_FALSE(again.error) << again.error.Text();
  EXPECT_EQ(p.runner->callCount(), 1);
}

// Takes one run through its whole budget of two. Attempt 1 fails, refuses another term and is then
// completed from a response; attempt 2 makes a call; a third is refused. Both answers lie at level
// 3, the leaf's own level, and neither is accepted, which is why the second attempt goes ahead
// instead of reusing the first.
TEST(InferParentCategoryCommand, AttemptsAreBoundedAndResumable) {
  ParentFixture p;
  // A failed call keeps the request, so the same attempt is tried again.
  p.runner->script = {fetchtest::Fail("gateway down")};
  ot::GroupRun failed = p.infer("LED lighting");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error.Text(), "infer parent category");
  EXPECT_EQ(errors::ReasonOf(failed.error), "collection_failed");
  // A single command made both calls: the plain gateway failure is tried again within the same
  // attempt.
  EXPECT_EQ(p.runner->callCount(), 2);
  ot::GroupRun other = p.infer("lamps");
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error.Text(), "existing parent category request does not match --parent-category");

  // A response kept without its receipt is turned into one without a call.
  p.f.write(competitoranalysis::competitorWorkflowParentCategoryResponseName(1), ct::categoryResponse(5, 3));
  // The spacing differs from the kept "LED lighting" but is gone after normalization, so the
  // request still matches.
  ot::GroupRun recovered = p.infer(" LED  lighting");
  ASSERT_FALSE(recovered.error) << recovered.error.Text();
  EXPECT_EQ(p.runner->callCount(), 2);
  EXPECT_TRUE(fs::exists(p.f.path(competitoranalysis::competitorWorkflowParentCategoryReceiptName(1))));

  p.runner->script = {fetchtest::Text(ct::categoryResponse(6, 3))};
  ot::GroupRun second = p.infer("lighting");
  ASSERT_FALSE(second.error) << second.error.Text();
  // Attempt 1 now has its receipt, so this is attempt 2, and its one call takes the count from 2
  // to 3.
  EXPECT_EQ(p.runner->callCount(), 3);
  ot::GroupRun third = p.infer("home");
  ASSERT_TRUE(third.error);
  EXPECT_EQ(third.error.Text(), "the bounded parent-category inference budget is exhausted");
  EXPECT_EQ(p.runner->callCount(), 3);
}

// Tries the length limit from both sides, 81 letters refused and 80 taken, besides a term of
// blanks only.
TEST(InferParentCategoryCommand, TermsMustBeOneConciseTerm) {
  struct Case {
    std::string term;
    const char* refusal;  // nullptr: taken
  } cases[] = {// A blank term is a flag left out, like any other required one.
               {"   ", "--parent-category is required: one concise broader category term"},
               {std::string(81, 'a'), "--parent-category must be one concise broader category term"},
               {std::string(80, 'a'), nullptr}};
  for (const Case& c : cases) {
    // A new run for each case, because a term accepted in one would be reused by the next.
    ParentFixture p;
    p.runner->script = {fetchtest::Text(ct::categoryResponse(5, 2))};
    ot::GroupRun r = p.infer(c.term);
    EXPECT_EQ(!r.error, c.refusal == nullptr) << c.term.size() << ": " << r.error.Text();
    if (c.refusal != nullptr) {
      EXPECT_EQ(r.error.Text(), c.refusal);
      // The term is checked before the run or the catalog is loaded, so a refused one never
      // reaches the runner.
      EXPECT_EQ(p.runner->callCount(), 0);
    }
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
