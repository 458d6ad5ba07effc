// Pins the fetch-supplier-candidates command: the four rankings in canonical order, flag refusals before any
// file, reruns printing the published result without a call, and a bound run fetching only its frozen category,
// once. SupplierFetch loads a one-tool catalog whose RankingRunner answers each ranking by its orderBy field.
#include "app/competitor/fetch/supplier_candidates_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>

#include "app/competitor/shared/command_test_support.hpp"
#include "app/competitor/fetch/fetch_test_support.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt_fixture.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/state/workflow_state_health.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::runCapturing;

ir::Catalog supplierCatalog(bool mutating = false) {
  ir::Tool t = fetchtest::serviceTool("data-compass-supplier-selection", "data_compass_supplier_selection",
                                      {"countryId", "statisticsType", "orderBy", "order"}, mutating);
  ir::Property id;
  id.Type = "integer";
  t.InputSchema->Properties["cateId"] = id;
  return fetchtest::catalogOf(std::move(t));
}

std::string rankingReply(const std::vector<std::string>& labels) {
  json rows = json::array();
  for (const auto& l : labels) {
    rows.push_back({{"companyName", l + " Co."}, {"url", "https://" + l + ".en.veltrix.com/"}, {"mainProducts", "lamp"}});
  }
  return json{{"success", true}, {"data", {{"suppliers", rows}}}}.dump();
}

// Answers each ranking by its metric field.
class RankingRunner final : public executor::testing::ScriptedRunner {
 public:
  std::map<std::string, std::string> replies;  // orderBy -> reply bytes

  RankingRunner()
      : ScriptedRunner([this](const executor::Invocation& invocation, std::size_t) {
          auto it = replies.find(executor::testing::paramsOf(invocation).value("orderBy", ""));
          return executor::testing::rawReply(invocation, it == replies.end() ? rankingReply({}) : it->second);
        }) {}

  // The calls for one metric field; every call when none is named.
  int callsOf(const std::string& orderBy = "") const {
    int n = 0;
    for (const nlohmann::ordered_json& call : params()) {
      if (orderBy.empty() || call.value("orderBy", "") == orderBy) ++n;
    }
    return n;
  }
};

struct SupplierFetch {
  std::shared_ptr<RankingRunner> runner = std::make_shared<RankingRunner>();
  bool mutating = false;
  int loads = 0;

  testsupport::CommandRun run(const std::vector<std::string>& args) {
    auto cmd = newCompetitorAnalysisFetchSupplierCandidatesCommandWithLoader(
        [this](const ctx::Context&) -> std::expected<FetchCatalog, errors::Error> {
          ++loads;
          return FetchCatalog{supplierCatalog(mutating), runner};
        });
    return runCapturing(*cmd, args);
  }
};

json fetchReadJSON(const fs::path& p) { return json::parse(strutil::ReadTestFile(p)); }

TEST(SupplierRankingOrder, NamesMapToMetricFieldsInCanonicalOrder) {
  using Strings = std::vector<std::string>;
  const struct {
    Strings names;
    Strings fields;
    const char* error;
  } cases[] = {
      {{}, {"rec_ord_amt", "prepay_ord_cnt", "ab_cnt", "uv_detail"}, ""},
      {{"visitor", " GMV "}, {"rec_ord_amt", "uv_detail"}, ""},
      {{"visitor", "order", "inquiry", "gmv"}, {"rec_ord_amt", "prepay_ord_cnt", "ab_cnt", "uv_detail"}, ""},
      {{"gmv", "Gmv"}, {}, "duplicate ranking \"gmv\""},
      {{"gmv", "sales"}, {}, "rankings must be gmv, order, inquiry, or visitor"},
      {{" "}, {}, "rankings must be gmv, order, inquiry, or visitor"},
  };
  for (const auto& c : cases) {
    auto got = requiredRankingOrder(c.names);
    if (*c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.fields);
    }
  }
}

TEST(SupplierCandidateFetch, RefusesBadFlagsBeforeAnyFile) {
  strutil::ScopedTempDir dir("out");
  const std::string out = dir.str();
  const struct {
    std::vector<std::string> args;
    const char* message;
    const char* reason;
  } cases[] = {
      {{"--stage", "root", "--cate-id", "7", "--output-dir", out}, "--stage must be leaf or parent",
       "invalid_parameter_value"},
      {{"--output-dir", out}, "--cate-id and --output-dir are required", "missing_required_parameter"},
      {{"--cate-id", "7", "--output-dir", " "}, "--cate-id and --output-dir are required",
       "missing_required_parameter"},
      {{"--cate-id", "7", "--output-dir", out, "--statistics-type", "7d"},
       "--country-id must be non-empty and --statistics-type must be 30d", "invalid_parameter_value"},
      {{"--cate-id", "7", "--output-dir", out, "--country-id", "  "},
       "--country-id must be non-empty and --statistics-type must be 30d", "invalid_parameter_value"},
      {{"--cate-id", "7", "--output-dir", out, "--timeout", "15s"}, "--timeout must be greater than 15s",
       "invalid_parameter_value"},
      {{"--cate-id", "7", "--output-dir", out, "--required-ranking", "gmv", "--required-ranking", "gmv"},
       "--required-ranking", "invalid_parameter_value"},
  };
  SupplierFetch fetch;
  for (const auto& c : cases) {
    auto run = fetch.run(c.args);
    ASSERT_TRUE(run.error) << c.message;
    EXPECT_EQ(run.error.Text(), c.message);
    EXPECT_EQ(errors::ReasonOf(run.error), c.reason) << c.message;
  }
  auto dup = fetch.run(cases[6].args);
  EXPECT_EQ(dup.error.Find()->Hint, "duplicate ranking \"gmv\"");
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_EQ(fetch.loads, 0);
}

TEST(SupplierCandidateFetch, UnboundFetchKeepsEveryFileAndARerunPrintsTheResultAgain) {
  strutil::ScopedTempDir dir("out");
  const fs::path out = dir.path();
  SupplierFetch fetch;
  fetch.runner->replies["rec_ord_amt"] = rankingReply({"alpha", "beta"});
  fetch.runner->replies["uv_detail"] = rankingReply({"beta", "gamma"});
  // A text "true" is no success: that ranking alone fails, after two tries.
  fetch.runner->replies["ab_cnt"] = R"({"success":"true","data":[{"url":"https://x.en.veltrix.com/"}]})";
  const std::vector<std::string> args = {"--cate-id", "7", "--output-dir", out.string(), "--country-id", " us "};
  auto first = fetch.run(args);
  ASSERT_FALSE(first.error) << first.error.Text();
  const json data = testsupport::envelopeData<json>(first);
  EXPECT_EQ(data["request_count"], 4);
  EXPECT_EQ(data["candidate_count"], 3);
  EXPECT_EQ(data["delivery_status"], "partial");
  EXPECT_EQ(data["summary_path"], (out / "supplier_candidate_summary.json").string());
  EXPECT_EQ(fetch.runner->callsOf("ab_cnt"), 2);
  EXPECT_EQ(fetch.runner->callsOf(), 5);

  const json summary = fetchReadJSON(out / "supplier_candidate_summary.json");
  const json receipt = fetchReadJSON(out / "supplier_candidate_fetch_receipt.json");
  EXPECT_EQ(receipt["schema_version"], "supplier_candidate_fetch_receipt/v1");
  EXPECT_EQ(receipt["binding"], json::object());
  EXPECT_EQ(receipt["scope"]["command_path"], "ulvo.product.data-compass-supplier-selection");
  EXPECT_EQ(receipt["scope"]["country_id"], "us");
  EXPECT_EQ(receipt["scope"]["required_rankings"],
            json::array({"rec_ord_amt", "prepay_ord_cnt", "ab_cnt", "uv_detail"}));
  EXPECT_EQ(summary["request_scope"], receipt["scope"]);
  EXPECT_EQ(receipt["requests"], summary["requests"]);
  EXPECT_EQ(receipt["summary_sha256"],
            strutil::SHA256Hex(strutil::ReadTestFile(out / "supplier_candidate_summary.json")));
  std::string feed;
  for (const char* stem : {"supplier-rec-ord-amt", "supplier-prepay-ord-cnt", "supplier-ab-cnt", "supplier-uv-detail"}) {
    const fs::path request = out / "mcp-requests" / (std::string(stem) + ".json");
    feed += strutil::SHA256Hex(strutil::ReadTestFile(request)) + std::string(1, '\0');
  }
  EXPECT_EQ(receipt["request_set_sha256"], strutil::SHA256Hex(feed));
  EXPECT_EQ(fetchReadJSON(out / "mcp-requests" / "supplier-ab-cnt.json"),
            json({{"cateId", 7}, {"countryId", "us"}, {"statisticsType", "30d"}, {"orderBy", "ab_cnt"},
                  {"order", "desc"}}));
  EXPECT_EQ((fs::status(out / "mcp-requests").permissions() & fs::perms::all), fs::perms::owner_all);
  const json failed = summary["requests"][2];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["attempts"], 2);
  EXPECT_EQ(failed["error"], "supplier candidate response envelope reports success=false");
  EXPECT_FALSE(failed.contains("response_file"));
  EXPECT_FALSE(fs::exists(out / "supplier-ab-cnt.json"));
  EXPECT_EQ(strutil::ReadTestFile(out / "supplier-uv-detail.json"), fetch.runner->replies["uv_detail"]);

  auto second = fetch.run(args);
  ASSERT_FALSE(second.error) << second.error.Text();
  const json again = testsupport::envelopeData<json>(second);
  EXPECT_EQ(again["recovered"], true);
  EXPECT_EQ(again["candidate_count"], 3);
  EXPECT_EQ(fetch.runner->callsOf(), 5);
}

TEST(SupplierCandidateFetch, EmptyRankingsAskForTheControlledFallback) {
  strutil::ScopedTempDir dir("out");
  SupplierFetch fetch;
  auto run = fetch.run({"--cate-id", "7", "--output-dir", dir.str(), "--required-ranking", "visitor,gmv"});
  ASSERT_FALSE(run.error) << run.error.Text();
  const json data = testsupport::envelopeData<json>(run);
  EXPECT_EQ(data["fallback_state"], "requires_controlled_fallback");
  EXPECT_EQ(data["candidate_count"], 0);
  EXPECT_EQ(data["request_count"], 2);
  EXPECT_EQ(fetch.runner->callsOf("rec_ord_amt"), 1);
  EXPECT_EQ(fetch.runner->callsOf("uv_detail"), 1);
  EXPECT_EQ(fetch.runner->callsOf(), 2);
}

TEST(SupplierCandidateFetch, RefusesAMutatingToolBeforeAnyCall) {
  strutil::ScopedTempDir dir("out");
  SupplierFetch fetch;
  fetch.mutating = true;
  auto run = fetch.run({"--cate-id", "7", "--output-dir", dir.str()});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error.Text(), "competitor-analysis fetch source is mutating");
  EXPECT_EQ(fetch.runner->callsOf(), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "supplier_candidate_summary.json"));
}

// A rankings selection run whose category 7 is frozen.
struct RankingsRun {
  ca::test::RunFixture run{[] {
    ca::WorkflowPlan plan = ca::test::storeListSelectionPlan("delivery");
    plan.Parameters.SelectionMode = "rankings";
    plan.Parameters.RequiredRankings = {"visitor", "gmv"};
    return plan;
  }()};
  RankingsRun() { ca::test::publishCategory(run, 7, ca::test::categoryResponse(7, 3)); }
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--cate-id", "7", "--output-dir", run.out(), "--required-ranking", "gmv,visitor"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST(SupplierCandidateFetch, BoundRunMustMatchItsFrozenPlan) {
  RankingsRun r;
  SupplierFetch fetch;
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--cate-id", "7", "--output-dir", r.run.out(), "--required-ranking", "gmv"},
       "--required-ranking must equal the immutable workflow required_rankings"},
      {r.args({"--stage", "PARENT"}), "new workflow runs do not support parent supplier rankings"},
      {{"--cate-id", "8", "--output-dir", r.run.out(), "--required-ranking", "visitor", "--required-ranking", "gmv"},
       "--cate-id must equal the requested discovery category in the current Workflow response"},
      {r.args({"--country-id", "us"}),
       "Workflow v1 supplier discovery requires --country-id TOTAL; target market is an analysis focus only"},
  };
  for (const auto& c : cases) {
    auto run = fetch.run(c.args);
    ASSERT_TRUE(run.error) << c.message;
    EXPECT_EQ(run.error.Text(), c.message);
    EXPECT_EQ(errors::ReasonOf(run.error), "invalid_parameter_value") << c.message;
  }
  EXPECT_EQ(fetch.runner->callsOf(), 0);
}

TEST(SupplierCandidateFetch, BoundRunFetchesItsRankingsOnce) {
  RankingsRun r;
  SupplierFetch fetch;
  fetch.runner->replies["rec_ord_amt"] = rankingReply({"alpha"});
  auto first = fetch.run(r.args());
  ASSERT_FALSE(first.error) << first.error.Text();
  const json receipt = fetchReadJSON(r.run.path("supplier_candidate_fetch_receipt.json"));
  EXPECT_EQ(receipt["binding"]["workflow_run_id"], r.run.plan().RunID);
  EXPECT_EQ(receipt["binding"]["input_sha256"], r.run.sum("category_infer_receipt.json"));
  const json marker = fetchReadJSON(r.run.path(".competitor-workflow/supplier_ranking_attempt.json"));
  EXPECT_EQ(marker["required_rankings"], json::array({"rec_ord_amt", "uv_detail"}));
  EXPECT_EQ(marker["cate_id"], 7);
  // The run's reconciliation accepts what was published.
  const errors::Error health = ca::competitorWorkflowSupplierCandidateHealthForStage(
      ctx::Context::Background(), r.run.out(), "leaf", r.run.plan());
  EXPECT_FALSE(health) << health.Text();

  // Published: printed again without a call.
  auto second = fetch.run(r.args());
  ASSERT_FALSE(second.error) << second.error.Text();
  EXPECT_EQ(testsupport::envelopeData<json>(second)["recovered"], true);
  EXPECT_EQ(fetch.runner->callsOf(), 2);

  // Interrupted before publishing: the marker forbids a second attempt.
  fs::remove(r.run.path("supplier_candidate_summary.json"));
  fs::remove(r.run.path("supplier_candidate_fetch_receipt.json"));
  auto third = fetch.run(r.args());
  ASSERT_TRUE(third.error);
  EXPECT_EQ(third.error.Text(),
            "required supplier rankings were already attempted; resume the Workflow for its single external fallback");
  EXPECT_EQ(fetch.runner->callsOf(), 2);
}

}  // namespace
}  // namespace sellbox::app::competitor

namespace sellbox::app::competitor {
namespace {

TEST(SupplierCandidateFetch, ParentStageOfACategoryRunDisclosesRelevance) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  ca::test::publishCategory(run, 7, ca::test::categoryResponse(7, 3));
  ASSERT_TRUE(ca::test::publishParentAttempt(run, 1, "lighting", ca::test::categoryResponse(4, 1)).has_value());
  SupplierFetch fetch;
  fetch.runner->replies["ab_cnt"] = rankingReply({"alpha", "beta"});
  // The leaf's own id is not the parent stage's category.
  auto wrong = fetch.run({"--stage", "parent", "--cate-id", "7", "--output-dir", run.out()});
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error.Text(), "--cate-id must equal the requested discovery category in the current Workflow response");

  auto parent = fetch.run({"--stage", " Parent ", "--cate-id", "4", "--output-dir", run.out()});
  ASSERT_FALSE(parent.error) << parent.error.Text();
  EXPECT_EQ(testsupport::envelopeData<json>(parent)["summary_path"],
            run.path("parent_supplier_candidate_summary.json"));
  EXPECT_TRUE(fs::exists(run.path("mcp-requests/parent_supplier-ab-cnt.json")));
  EXPECT_TRUE(fs::exists(run.path("parent_supplier-ab-cnt.json")));
  EXPECT_FALSE(fs::exists(run.path("supplier_candidate_summary.json")));
  const json scope = fetchReadJSON(run.path("parent_supplier_candidate_summary.json"))["request_scope"];
  EXPECT_EQ(scope["discovery_stage"], "parent");
  EXPECT_EQ(scope["parent_category_origin"],
            json({{"source", "parent_four_rankings"}, {"relevance_policy", "disclosure_only"}, {"candidate_count", 2}}));
  EXPECT_EQ(scope["parent_relevance_evidence"]["leaf_category"], "LED strip lights");
  const json receipt = fetchReadJSON(run.path("parent_supplier_candidate_fetch_receipt.json"));
  EXPECT_EQ(receipt["binding"]["input_sha256"], run.sum(ca::competitorWorkflowParentCategoryReceiptName(1)));
  const errors::Error health =
      ca::competitorWorkflowSupplierCandidateHealthForStage(ctx::Context::Background(), run.out(), "parent", run.plan());
  EXPECT_FALSE(health) << health.Text();
}

TEST(SupplierCandidateFetch, AnEmptyFileAtATargetIsRefusedBeforeAnyCall) {
  strutil::ScopedTempDir dir("out");
  strutil::WriteTestFile(dir.path() / "supplier-uv-detail.json", "");
  SupplierFetch fetch;
  auto run = fetch.run({"--cate-id", "7", "--output-dir", dir.str()});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error.Text(), "existing competitor-analysis fetch target is unsafe");
  EXPECT_EQ(fetch.runner->callsOf(), 0);
}

}  // namespace
}  // namespace sellbox::app::competitor
