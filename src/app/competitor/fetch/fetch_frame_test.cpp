/*
 * Checks the shared steps of a competitor fetch against a fake runner and a temporary directory,
 * with no remote service involved. The request tests script the runner's replies or let it echo
 * the parameters, then compare the returned bytes, the attempts reported and the calls the runner
 * counted. The resolving tests use a small catalog built with or without a mutating tool, and pin
 * the error texts and reason codes. The remaining tests cover supplier replies, target paths, the
 * failure summary and the time budget. Most tests walk a table of cases, and a row's own data is
 * streamed into many failure messages.
 */
#include "app/competitor/fetch/fetch_frame.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/competitor/fetch/fetch_test_support.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

using fetchtest::FakeRunner;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The text and reason stay the same and only the retryable flag varies, so the two refusal rows
// below differ in nothing but the flag that decides whether a second attempt is made.
errors::Error refusal(bool retryable) {
  return errors::NewAPI("额度不足", {errors::WithReason("gateway_error"), errors::WithRetryable(retryable)});
}

TEST(CompetitorFetchFrame, OneRequestTakesTheFirstAcceptableAnswer) {
  const std::string good = R"({"success":true,"data":[1]})";
  struct Case {
    const char* name;
    std::vector<fetchtest::Reply> script;
    int attempts;
    bool check;
    std::string raw;
    // The first number is what the result reports and the second is what the runner saw. They
    // agree in every row, so an attempt that is counted but not sent, or sent but not counted,
    // fails the test.
    int made, calls;
    // A piece of the expected error text; empty means the request must succeed. With two failures
    // the row expects "down 2", so the last attempt's error is the one that is kept.
    std::string err;
  } cases[] = {
      {"bad JSON then good", {fetchtest::Text("{oops"), fetchtest::Text(good)}, 2, false, good, 2, 2, ""},
      {"two runner failures", {fetchtest::Fail("down 1"), fetchtest::Fail("down 2")}, 2, false, "", 2, 2, "down 2"},
      {"zero attempts make one", {fetchtest::Fail("down")}, 0, false, "", 1, 1, "down"},
      // The service's refusal says the same again; one that says it may be asked again is.
      {"a refusal is asked once", {fetchtest::Fail(refusal(false)), fetchtest::Text(good)}, 2, false, "", 1, 1,
       "额度不足"},
      {"a retryable refusal is asked again", {fetchtest::Fail(refusal(true)), fetchtest::Text(good)}, 2, false, good,
       2, 2, ""},
      {"no exact bytes is final", {fetchtest::NoBytes(), fetchtest::Text(good)}, 2, false, "", 1, 1,
       "runner did not expose the exact upstream response bytes"},
      {"a rejected answer is retried", {fetchtest::Text(R"({"success":false})"), fetchtest::Text(good)}, 2, true,
       good, 2, 2, ""},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.script = c.script;
    // Left empty, the check adds no condition of its own. The last row needs it: {"success":false}
    // is valid JSON and would be accepted on the first attempt if the supplier check did not
    // reject it.
    FetchResponseCheck check;
    if (c.check) check = validateSupplierCandidateResponse;
    auto r = runCompetitorFetchInvocationWithAttempts(ctx::Context::Background(), runner, Json{{"categoryDesc", "x"}},
                                                      check, c.attempts, fetchtest::product(), fetchtest::tool());
    // On failure the expected bytes are empty, so the body of a rejected reply must not be left in
    // the result.
    EXPECT_EQ(r.Raw, c.raw) << c.name;
    EXPECT_EQ(r.Attempts, c.made) << c.name;
    EXPECT_EQ(runner.callCount(), c.calls) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(r.Err) << c.name << ": " << r.Err.Text();
    } else {
      EXPECT_NE(r.Err.Text().find(c.err), std::string::npos) << c.name << ": " << r.Err.Text();
    }
  }
}

TEST(CompetitorFetchFrame, ThePoolBoundsItsWorkersAndKeepsRequestOrder) {
  struct Case {
    // The expected peak is the smaller of the request count and the worker count, with at least
    // one worker: 7 requests on 5 workers peak at 5, 3 on 5 peak at 3, and 4 on 0 run one at a
    // time.
    int requests, workers, wantPeak;
  } cases[] = {{7, 5, 5}, {3, 5, 3}, {4, 0, 1}};
  for (const Case& c : cases) {
    FakeRunner runner;
    // The calls have to overlap for the peak to mean anything. If each returned at once, a pool of
    // five might never have more than one call in flight.
    runner.delay = std::chrono::milliseconds(40);
    runner.gauge.setGate(c.wantPeak);
    runner.echo = true;
    std::vector<Json> params;
    for (int i = 0; i < c.requests; ++i) params.push_back(Json{{"categoryDesc", std::to_string(i)}});
    // The list of checks is empty although there are several requests, which also covers the rule
    // that it may be shorter than the parameters.
    auto results = runCompetitorFetchInvocationsWithAttempts(ctx::Context::Background(), runner, params, {}, c.workers,
                                                             2, fetchtest::product(), fetchtest::tool());
    ASSERT_EQ(results.size(), params.size());
    for (int i = 0; i < c.requests; ++i) {
      // The echoed data is the request's own index, so a result stored in order of completion
      // instead of request order shows up here.
      EXPECT_EQ(Json::parse(results[i].Raw)["data"], std::to_string(i));
      EXPECT_EQ(results[i].Attempts, 1);
    }
    EXPECT_EQ(runner.gauge.peak(), c.wantPeak) << c.requests << " requests, " << c.workers << " workers";
  }
}

TEST(CompetitorFetchFrame, AStoppedContextStartsNothing) {
  FakeRunner runner;
  runner.echo = true;
  std::stop_source stop;
  // The stop is requested before the call, so neither of the two requests may reach the runner,
  // even though workers are free.
  stop.request_stop();
  const ctx::Context stopped = ctx::Context::Background().WithStopToken(stop.get_token());
  auto results = runCompetitorFetchInvocationsWithAttempts(stopped, runner, {Json::object(), Json::object()}, {}, 5, 2,
                                                           fetchtest::product(), fetchtest::tool());
  EXPECT_EQ(runner.callCount(), 0);
  for (const auto& r : results) {
    // Zero attempts together with an error is how a caller recognises a request that was never
    // started.
    EXPECT_EQ(r.Attempts, 0);
    EXPECT_TRUE(r.Err);
    // The error has to carry the cause of the stop; the bare marker text is not accepted in its
    // place.
    EXPECT_NE(r.Err.Text(), "request_not_started");
  }
}

TEST(CompetitorFetchFrame, ResolvingRefusesMissingMutatingAndOffSchemaTools) {
  ir::Catalog catalog = fetchtest::catalog();
  // The runner is null in all the resolving cases, so what they test is decided from the catalog
  // and the parameters alone.
  auto ok = resolveCompetitorFetchTool(catalog, nullptr, kCategoryInferTool, Json{{"categoryDesc", "x"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Path, kCategoryInferTool);

  auto missing = resolveCompetitorFetchTool(catalog, nullptr, kShopProductToolName, Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "required competitor-analysis command \"ulvo.advisor.data-compass-shop-product\" is unavailable");
  EXPECT_EQ(errors::ReasonOf(missing.error()), "source_contract_unavailable");

  ir::Catalog mutating = fetchtest::catalog(true);
  auto refused = resolveCompetitorFetchTool(mutating, nullptr, kCategoryInferTool, Json{{"categoryDesc", "x"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "competitor-analysis fetch source is mutating");
  EXPECT_EQ(errors::ReasonOf(refused.error()), "source_contract_invalid");

  // "categoryDesc" is the parameter that passed above, so the added "cateName" alone causes this
  // refusal, which is told apart by its subreason.
  auto unknown = resolveCompetitorFetchTool(catalog, nullptr, kCategoryInferTool,
                                            Json{{"categoryDesc", "x"}, {"cateName", "y"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(errors::SubreasonOf(unknown.error()), "source_params_not_in_schema");

  // Validation is called directly with no parameters at all, so it is the required one that fails
  // here and not an unknown one. Only the start of the text is compared, because the detail after
  // the colon depends on the schema check.
  auto required = validateCompetitorFetchParams(kCategoryInferTool, Json::object(),
                                                catalog.Products[0].Tools[0]);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(errors::ReasonOf(required.error()), "source_contract_invalid");
  EXPECT_EQ(errors::SubreasonOf(required.error()), "source_required_params_invalid");
  EXPECT_TRUE(required.error().Text().starts_with(
      "source command \"ulvo.product.data-compass-category-infer\" rejected frozen params: "));
}

// Each reply goes through both functions, and they may disagree: a reply with no "data" is refused
// by the check but still classified as empty. An object under "data" counts as empty even when it
// holds a filled list, and the string "true" does not count as success.
TEST(CompetitorFetchFrame, SupplierRankingRepliesAreCheckedAndClassified) {
  struct Case {
    const char* raw;
    std::string checkErr;
    std::string_view status;
  } cases[] = {
      {R"({"success":true,"data":[]})", "", kSupplierFetchSuccessEmpty},
      {R"({"success":true,"data":[{"domainId":1}]})", "", kSupplierFetchSuccessWithData},
      {R"({"success":true,"data":{"list":[1]}})", "", kSupplierFetchSuccessEmpty},
      {R"({"success":true,"data":null})", "", kSupplierFetchSuccessEmpty},
      {R"({"success":true})", "supplier candidate response is missing data", kSupplierFetchSuccessEmpty},
      {R"({"success":"true","data":[1]})", "supplier candidate response envelope reports success=false",
       kSupplierFetchFailed},
      {R"({"success":false,"data":[1]})", "supplier candidate response envelope reports success=false",
       kSupplierFetchFailed},
      {"[1]", "parse supplier candidate response: ", kSupplierFetchFailed},
  };
  for (const Case& c : cases) {
    auto checked = validateSupplierCandidateResponse(c.raw);
    if (c.checkErr.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.raw;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.raw;
      // Only the start is compared, since the parse error goes on with the parser's own detail.
      EXPECT_TRUE(checked.error().Text().starts_with(c.checkErr)) << c.raw << ": " << checked.error().Text();
    }
    EXPECT_EQ(supplierFetchResponseStatus(c.raw), c.status) << c.raw;
  }
}

TEST(CompetitorFetchFrame, TargetsMustStayInsideAndBeSafe) {
  strutil::ScopedTempDir tmp("fetch-targets");
  const std::string out = tmp.path().string();
  std::ofstream(out + "/full.json") << "{}";
  std::ofstream(out + "/empty.json");
  // The link points at full.json, which is accepted as a target in its own right, so this refusal
  // can only come from the target being a link.
  fs::create_symlink(out + "/full.json", out + "/link.json");
  fs::create_directory(out + "/dir.json");
  // step: what the hint holds beyond the bare path it names.
  struct Case {
    std::vector<std::string> targets;
    std::string err, reason, step;
  } cases[] = {
      {{out + "/new.json", out + "/sub/new.json", out + "/full.json"}, "", "", ""},
      {{out + "/../x.json"}, "competitor-analysis fetch target escapes output-dir", "path_invalid", ""},
      {{out + "/a.json", out + "/./a.json"}, "duplicate competitor-analysis fetch target", "invalid_parameter_value",
       "listed twice"},
      {{out + "/empty.json"}, "existing competitor-analysis fetch target is unsafe", "path_invalid", "remove it"},
      {{out + "/link.json"}, "existing competitor-analysis fetch target is unsafe", "path_invalid", "remove it"},
      {{out + "/dir.json"}, "existing competitor-analysis fetch target is unsafe", "path_invalid", "remove it"},
  };
  // The accepted row mixes an absent file, one in a directory that does not exist yet and a filled
  // file. In the duplicate row "/a.json" and "/./a.json" differ as text but name the same file.
  for (const Case& c : cases) {
    auto checked = preflightCompetitorFetchTargets(out, c.targets);
    if (c.err.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().Text();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.err;
    EXPECT_EQ(checked.error().Text(), c.err);
    EXPECT_EQ(errors::ReasonOf(checked.error()), c.reason);
    if (!c.step.empty()) {
      EXPECT_NE(errors::HintOf(checked.error()).find(c.step), std::string::npos) << c.err;
    }
  }
}

TEST(CompetitorFetchFrame, SummaryAndTimeBudget) {
  std::vector<FetchInvocationResult> results(3);
  results[0].Raw = "{}";
  results[1].Err = errors::New("down");
  results[2].Err = errors::New("bad reply");
  // Requests are numbered from one: the errors at indexes 1 and 2 appear as request_2 and
  // request_3, and the successful result at index 0 leaves no entry.
  EXPECT_EQ(fetchFailureSummary(results), "request_2:down; request_3:bad reply");
  // When no result carries an error the summary is a set sentence and not an empty string.
  EXPECT_EQ(fetchFailureSummary({results[0]}), "all requests failed without a response");

  auto refused = fetchRequestBudget(std::chrono::seconds(15));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "--timeout must be greater than 15s");
  EXPECT_EQ(errors::ReasonOf(refused.error()), "invalid_parameter_value");
  // One nanosecond above the 15 s reserve is the smallest value accepted, and exactly that
  // nanosecond is left for the requests.
  auto tight = fetchRequestBudget(std::chrono::seconds(15) + std::chrono::nanoseconds(1));
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(*tight, std::chrono::nanoseconds(1));
}

}  // namespace
}  // namespace sellbox::app::competitor
