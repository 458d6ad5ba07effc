// Pins the query compiler: the compilation document and the exact next call, its statement run on SQLite, the
// row cap, window resolution against the plan, filter limits and control characters refused before any SQL, the
// order of checks, and strict request decoding. BdqcFixture is a plan whose every dataset has the primary window
// 2025-03-01..2025-03-08 and the comparison window before it, with its coverage request.
#include "app/businessdata/query_compiler.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/businessdata/query_test_db.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace engine = storeengine;

// Only text in these tests: the coverage request is handed over in memory, and this path is
// expected back as the call's request_path. It has no blanks at its ends, so the trimming of the
// path leaves it unchanged.
constexpr std::string_view kBdqcCoveragePath = ".sellbox_tmp/business-data/current/coverage-request.json";

// A plan whose every dataset has the primary window 2025-03-01..2025-03-08
// and the comparison window 2025-02-22..2025-03-01, and its coverage request.
struct BdqcFixture {
  // Both members are public so that a test can bend one detail after construction. Compile reads
  // them at call time and so sees the change.
  engine::LocalStoreAnalyticsDataPlan Plan;
  engine::LocalStoreAnalyticsCoverageRequest Coverage;

  // Plan.Datasets and Coverage.Requirements are filled in the same order as `datasets`. Tests rely
  // on this when they index the second dataset or drop the last requirement.
  explicit BdqcFixture(const std::vector<std::string>& datasets) {
    Coverage.Schema = std::string(engine::localStoreAnalyticsCoverageRequestSchema);
    Coverage.Namespace = "veltrix_store_business_v3";
    for (const auto& id : datasets) {
      engine::LocalStoreAnalyticsPlannedDataset planned;
      planned.Catalog.ID = id;
      // Primary comes first and comparison second; tests address them by position. The windows are
      // half-open and meet at 2025-03-01, so that day belongs to the primary window alone, and
      // each window holds seven days.
      planned.Windows = {{"2025-03-01", "2025-03-08", "primary"}, {"2025-02-22", "2025-03-01", "comparison"}};
      Plan.Datasets.push_back(planned);
      // One requirement spans both windows of its dataset: from the comparison start, 2025-02-22,
      // to the primary end, 2025-03-08.
      Coverage.Requirements.push_back({id, "2025-02-22", "2025-03-08", "", "", ""});
    }
  }

  // Passes the fixture's current plan and coverage, so a case needs to supply only the request.
  [[nodiscard]] std::expected<QueryCompilation, errors::Error> Compile(
      const QueryRequest& request) const {
    return compileBusinessDataQueryWithPlan(Coverage, kBdqcCoveragePath, Plan, request);
  }
};

// A minimal valid request for a profile the plan covers. Period stays blank, which selects the
// plan's primary window, and Limit stays 0, which selects the default cap of 100.
QueryRequest bdqcRequest(std::string profile) {
  QueryRequest request;
  request.Schema = std::string(businessDataQueryRequestSchema);
  request.Profile = std::move(profile);
  return request;
}

// Flattens a result into one string so that tables can compare success and failure alike: "ok", or
// "subreason: message". An error without a subreason falls back to its plain text.
std::string bdqcFailure(const std::expected<QueryCompilation, errors::Error>& got) {
  if (got) return "ok";
  const auto* s = got.error().Find();
  return s == nullptr ? got.error().Text() : s->Subreason + ": " + s->Message;
}

// The plan holds two datasets while the profile needs one, so the Datasets check also shows that
// unrelated planned datasets stay out of the compilation.
TEST(BizCompilerCompile, DocumentAndExactNextCall) {
  BdqcFixture fixture({"store_overview", "traffic_channels"});
  // The blanks are deliberate. The profile lookup and the generated question use the trimmed name,
  // while the compilation keeps the request's spelling.
  auto request = bdqcRequest(" traffic_channels ");
  request.Filters.ChannelTypes = {"search"};
  request.RequiredMetrics = {"sum_daily_visitors"};
  const auto got = fixture.Compile(request);
  ASSERT_TRUE(got.has_value()) << bdqcFailure(got);
  EXPECT_EQ(got->Profile, " traffic_channels ");  // kept as written; the lookup trims
  EXPECT_EQ(got->MaxRows, 100);
  EXPECT_EQ(got->Datasets, (std::vector<std::string>{"traffic_channels"}));

  const auto json = queryCompilationJSON(*got);
  // Keys are collected in iteration order and compared as a list, so this pins their order as well
  // as the set. Datasets, SQL and MaxRows must not show up as top-level keys.
  std::vector<std::string> keys;
  for (const auto& [key, _] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "profile", "windows", "result_contract", "execution_contract",
                                            "next"}));
  EXPECT_EQ(json["schema"], "business-data-query-compilation/v1");
  EXPECT_EQ(json["windows"].dump(), R"([{"label":"current","start":"2025-03-01","end_exclusive":"2025-03-08"}])");
  // The row cap is announced to the host and not written into the statement, hence
  // sql_limit_applied is false next to max_rows 100.
  EXPECT_EQ(json["result_contract"].dump(),
            R"({"mode":"json","max_rows":100,"sql_limit_applied":false,"require_untruncated":true})");
  EXPECT_EQ(json["execution_contract"].dump(),
            R"({"argument_mode":"request_path_only","use_next_arguments_exactly":true,)"
            R"("forbidden_keys":["namespace","datasets","requirements"],"retry_policy":"never_reconstruct_or_retry"})");
  const auto& next = json["next"];
  EXPECT_EQ(next["kind"], "builtin_tool");
  EXPECT_EQ(next["name"], "local_data_query");
  EXPECT_FALSE(next.contains("argv"));
  EXPECT_FALSE(next.contains("serial_barrier"));
  // The full key list also proves that none of the forbidden keys (namespace, datasets,
  // requirements) slips into the arguments. The host is to reach them through request_path alone.
  std::vector<std::string> argumentKeys;
  for (const auto& [key, _] : next["arguments"].items()) argumentKeys.push_back(key);
  EXPECT_EQ(argumentKeys, (std::vector<std::string>{"max_rows", "mode", "question", "request_path", "sql"}));
  EXPECT_EQ(next["arguments"]["request_path"], kBdqcCoveragePath);
  // With no question in the request, one is generated from the trimmed profile and the current
  // window. Its second date is the exclusive end, so 2025-03-08 is named although that day is not
  // queried.
  EXPECT_EQ(next["arguments"]["question"], "Business data profile traffic_channels for 2025-03-01 to 2025-03-08");
  EXPECT_EQ(next["arguments"]["sql"], got->SQL);
  // The SQL text is searched for the filter because a filter that was accepted but dropped would
  // leave the rest of the document unchanged.
  EXPECT_NE(got->SQL.find("channel_type IN ('search')"), std::string::npos);
}

TEST(BizCompilerCompile, StatementFromTheCallRunsOnSQLite) {
  testdb::Database db;
  // Nine days go in, two more than the window 2025-03-01..2025-03-08 covers, so days 8 and 9 must
  // be missing from the result. The zero-padded day keeps text order equal to date order.
  for (int day = 1; day <= 9; ++day) {
    db.Insert("store_overview", {{"metric_date", fmt::format("2025-03-{:02d}", day)}, {"visitors", std::int64_t{day}}});
  }
  BdqcFixture fixture({"store_overview"});
  auto request = bdqcRequest("store_overview");
  request.IncludeComparison = true;
  // Lower than the seven matching rows on purpose: a LIMIT in the statement would show up below as
  // three rows.
  request.Limit = 3;
  // A question given in the request replaces the generated one; the outer blanks are trimmed and
  // the multi-byte text must come through intact.
  request.Question = "  每天访客  ";
  const auto got = fixture.Compile(request);
  ASSERT_TRUE(got.has_value()) << bdqcFailure(got);
  EXPECT_EQ(got->MaxRows, 3);
  const auto json = queryCompilationJSON(*got);
  EXPECT_EQ(json["next"]["arguments"]["max_rows"], 3);
  EXPECT_EQ(json["next"]["arguments"]["question"], "每天访客");
  // The statement is taken from the printed document rather than from got->SQL, so what runs here
  // is exactly the text the host would receive.
  const auto result = db.Query(json["next"]["arguments"]["sql"].get<std::string>());
  ASSERT_EQ(result.Error, "");
  // No LIMIT in the statement: the cap is the host's, so all seven rows of
  // the current window come back (the comparison window holds none).
  ASSERT_EQ(result.Rows.size(), 7u);
  // Column 1 holds the date. The first and last rows pin both ends of the half-open window: the
  // start day is included, and 2025-03-08 is not.
  EXPECT_EQ(result.Rows.front()[1], "2025-03-01");
  EXPECT_EQ(result.Rows.back()[1], "2025-03-07");
}

// Both bounds are inclusive, and values outside them are refused rather than clamped. Zero is not
// out of range: it means that no limit was given.
TEST(BizCompilerCompile, RowCap) {
  BdqcFixture fixture({"store_overview"});
  // Only the first entry names its pair type. The loop's element type is deduced from it, and the
  // bare braces that follow convert to it, so the first entry must keep the full spelling.
  for (const auto& [limit, want] : {std::pair<std::int64_t, std::string>{0, "ok"},
                                    {1, "ok"},
                                    {200, "ok"},
                                    {201, "query_limit_invalid: query limit must be between 1 and 200"},
                                    {-1, "query_limit_invalid: query limit must be between 1 and 200"}}) {
    auto request = bdqcRequest("store_overview");
    request.Limit = limit;
    const auto got = fixture.Compile(request);
    EXPECT_EQ(bdqcFailure(got), want) << limit;
    if (got) {
      EXPECT_EQ(got->MaxRows, limit == 0 ? 100 : limit);
    }
  }
}

// Each case goes through Compile, so the expected text covers the resolved windows and their
// order, or the single failure that stopped the compilation.
TEST(BizCompilerWindows, ResolutionAgainstThePlan) {
  using Period = QueryPeriod;
  struct Case {
    std::string Name;
    Period Current;
    // Empty braces in the table leave this unset, which is the same as a request without a
    // comparison.
    std::optional<Period> Comparison;
    bool Include = false;
    std::string Want;  // "ok:" + windows, or the failure
  };
  // Two different refusals: this one is for dates mixed with a preset or days, the next for dates
  // that do not form a canonical, non-empty range.
  const std::string explicitMsg =
      "query_period_invalid: compiled query periods must use explicit start and end_exclusive from the frozen plan";
  const std::string rangeMsg = "query_period_invalid: query period must be a non-empty half-open YYYY-MM-DD range";
  // The dates decide the route. If both are blank, the plan's primary window applies and even a
  // preset with 7 days is set aside. One date alone already makes the period explicit, so it fails
  // the range check instead of falling back to the plan. "2025-3-1" fails because canonical dates
  // are zero-padded, and equal dates fail because a half-open range between them is empty.
  const std::vector<Case> cases = {
      {"plan primary replaces a preset without dates", {"last_complete_days", 7, " ", ""}, {}, false,
       "ok:current 2025-03-01 2025-03-08"},
      {"explicit dates are trimmed", {"", 0, " 2025-01-05 ", "2025-01-06"}, {}, false,
       "ok:current 2025-01-05 2025-01-06"},
      {"dates with a preset", {"last_complete_days", 0, "2025-03-01", "2025-03-08"}, {}, false, explicitMsg},
      {"dates with days", {"", 7, "2025-03-01", "2025-03-08"}, {}, false, explicitMsg},
      {"empty range", {"", 0, "2025-03-01", "2025-03-01"}, {}, false, rangeMsg},
      {"reversed range", {"", 0, "2025-03-02", "2025-03-01"}, {}, false, rangeMsg},
      {"not zero-padded", {"", 0, "2025-3-1", "2025-03-08"}, {}, false, rangeMsg},
      {"only one date", {"", 0, "2025-03-01", ""}, {}, false, rangeMsg},
      {"include_comparison takes the plan's", {}, {}, true,
       "ok:current 2025-03-01 2025-03-08|comparison 2025-02-22 2025-03-01"},
      {"explicit comparison", {}, Period{"", 0, "2025-01-01", "2025-01-08"}, false,
       "ok:current 2025-03-01 2025-03-08|comparison 2025-01-01 2025-01-08"},
      {"both comparisons", {}, Period{"", 0, "2025-01-01", "2025-01-08"}, true,
       "query_period_invalid: use include_comparison or explicit comparison, not both"},
      {"bad explicit comparison", {}, Period{"", 0, "2025-01-08", "2025-01-01"}, false, rangeMsg},
  };
  BdqcFixture fixture({"store_overview"});
  for (const auto& c : cases) {
    auto request = bdqcRequest("store_overview");
    request.Period = c.Current;
    request.Comparison = c.Comparison;
    request.IncludeComparison = c.Include;
    const auto got = fixture.Compile(request);
    // Holds the failure text, or "ok", which is overwritten below by the list of windows.
    std::string text = bdqcFailure(got);
    if (got) {
      text = "ok:";
      for (std::size_t i = 0; i < got->Windows.size(); ++i) {
        const auto& w = got->Windows[i];
        // Windows are joined by "|" in result order, for example "ok:current 2025-03-01
        // 2025-03-08|comparison 2025-02-22 2025-03-01". A comparison placed before the current
        // window would therefore fail.
        text += (i ? "|" : "") + w.Label + " " + w.Start + " " + w.EndExclusive;
      }
    }
    EXPECT_EQ(text, c.Want) << c.Name;
  }
}

// Calls queryWindows and planWindow directly, because Compile takes the plan by reference and
// cannot express a null plan or an arbitrary dataset list.
TEST(BizCompilerWindows, WithoutAPlanOrAPlanWindow) {
  auto request = bdqcRequest("store_overview");
  auto got = queryWindows({"store_overview"}, nullptr, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Find()->Message, "query period is required without a frozen plan");
  // Explicit dates settle the current window without a plan, so the failure that remains comes
  // from include_comparison alone.
  request.Period = {"", 0, "2025-03-01", "2025-03-08"};
  request.IncludeComparison = true;
  got = queryWindows({"store_overview"}, nullptr, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Find()->Message, "include_comparison requires a frozen plan");

  BdqcFixture fixture({"store_overview", "traffic_channels"});
  // One extra day on traffic_channels is enough: the two datasets no longer share a primary
  // window, although each still resolves on its own.
  fixture.Plan.Datasets[1].Windows[0].EndExclusive = "2025-03-09";
  // The fixture stores the comparison window last, so this leaves store_overview with its primary
  // window only.
  fixture.Plan.Datasets[0].Windows.pop_back();  // no comparison window
  struct Case {
    std::vector<std::string> Datasets;
    std::string Purpose;
    std::string Want;
  };
  // A dataset absent from the plan and a planned dataset without the wanted window have separate
  // subreasons. An empty dataset list is refused too, rather than matching trivially.
  for (const auto& c : std::vector<Case>{
           {{"store_overview", "traffic_channels"}, "primary",
            "query_plan_window_ambiguous: query profile datasets do not share one planned window"},
           {{"store_overview"}, "comparison",
            "query_plan_window_missing: frozen plan has no comparison window for dataset store_overview"},
           {{"trade_orders"}, "primary", "query_dataset_not_planned: frozen plan is missing dataset trade_orders"},
           {{}, "primary", "query_plan_window_missing: query profile has no planned window"},
           {{"traffic_channels"}, "primary", "ok 2025-03-01 2025-03-09 primary"},
       }) {
    const auto window = planWindow(c.Datasets, c.Purpose, fixture.Plan);
    const auto text = window ? "ok " + window->Start + " " + window->EndExclusive + " " + window->Purpose
                             : window.error().Find()->Subreason + ": " + window.error().Find()->Message;
    EXPECT_EQ(text, c.Want);
  }
  // The same ambiguity reached through a profile that needs both datasets. Coverage still lists
  // both, so it is the window resolution that fails.
  EXPECT_EQ(bdqcFailure(fixture.Compile(bdqcRequest("store_traffic_comparison"))),
            "query_plan_window_ambiguous: query profile datasets do not share one planned window");
}

TEST(BizCompilerFilters, CountsAndLengths) {
  // Exactly at the length limit and one byte above it, so that the table catches an off-by-one in
  // either direction.
  const std::string ok100(100, 'a');
  const std::string long101(101, 'a');
  const std::string countMsg = "query_filter_invalid: each query filter accepts at most 30 values";
  const std::string valueMsg = "query_filter_invalid: query filter values must be non-empty and at most 100 characters";
  struct Case {
    std::vector<std::string> Values;
    std::string Want;
  };
  BdqcFixture fixture({"store_overview"});
  // Repeated values count one by one: 30 copies of "x" pass and 31 fail. Blank values are refused,
  // and length is measured before trimming, so a leading blank turns the accepted 100 bytes into a
  // refused 101.
  for (const auto& c : std::vector<Case>{{std::vector<std::string>(30, "x"), "ok"},
                                         {std::vector<std::string>(31, "x"), countMsg},
                                         {{"   "}, valueMsg},
                                         {{ok100}, "ok"},
                                         {{long101}, valueMsg},
                                         {{" " + ok100}, valueMsg}}) {
    // Filters that no profile applies are checked all the same.
    auto request = bdqcRequest("store_overview");
    request.Filters.LogisticsStatuses = c.Values;
    EXPECT_EQ(bdqcFailure(fixture.Compile(request)), c.Want) << c.Values.size();
  }
}

TEST(BizCompilerFilters, ControlCharactersAreRefusedBeforeAnySQL) {
  const std::string controlMsg =
      "query_filter_invalid: query filter regions values must not contain control characters";
  BdqcFixture fixture({"store_overview"});
  // The first value needs its explicit length of 14, since building it from the literal alone
  // would stop at the NUL byte. 0x1f is the highest refused byte; 0x20, the space, is allowed.
  for (const std::string& value : {std::string("US\0' OR 1=1 --", 14), std::string("a\nb"), std::string("a\tb"),
                                   std::string("\x1b[2J"), std::string("x\x1f")}) {
    auto request = bdqcRequest("store_overview");
    // The bad value stands second, so a check that looked only at the first entry of a list would
    // be caught.
    request.Filters.Regions = {"DE", value};
    EXPECT_EQ(bdqcFailure(fixture.Compile(request)), controlMsg) << value;
  }
  auto plain = bdqcRequest("store_overview");
  // A single quote is ordinary data and not a control character. sqlString doubles it, so this
  // value would be written as 'it''s'.
  plain.Filters.Regions = {"DE", "it's"};
  EXPECT_EQ(bdqcFailure(fixture.Compile(plain)), "ok");
}

// Each case spoils one thing in an otherwise valid request, plan or coverage and names the check
// that must report it.
TEST(BizCompilerCompile, ChecksInOrder) {
  BdqcFixture fixture({"store_overview", "traffic_channels"});
  struct Case {
    std::string Name;
    // Receives the request and a private copy of the fixture; a case changes whichever of the two
    // it is about.
    std::function<void(QueryRequest&, BdqcFixture&)> Change;
    std::string Want;
  };
  // The schema is compared exactly, so a leading blank fails, unlike the profile name, which is
  // trimmed. Coverage may be wider than the profile needs, but it must not lack a needed dataset
  // or list one twice. Removing the last requirement removes traffic_channels, since the fixture
  // keeps the given order.
  const std::vector<Case> cases = {
      {"schema is exact", [](auto& r, auto&) { r.Schema = " business-data-query/v1"; },
       "query_schema_invalid: query schema must be business-data-query/v1"},
      {"unknown profile", [](auto& r, auto&) { r.Profile = "ad_performance"; },
       "query_profile_invalid: query profile is unsupported"},
      {"coverage schema", [](auto&, auto& f) { f.Coverage.Schema = "x"; },
       "query_coverage_request_invalid: coverage request is not a valid local business data request"},
      {"blank namespace", [](auto&, auto& f) { f.Coverage.Namespace = " "; },
       "query_coverage_request_invalid: coverage request is not a valid local business data request"},
      {"dataset absent from coverage", [](auto&, auto& f) { f.Coverage.Requirements.pop_back(); },
       "query_dataset_not_planned: query profile store_traffic_comparison requires dataset traffic_channels, "
       "which is absent from the frozen coverage request"},
      {"duplicate coverage dataset",
       [](auto&, auto& f) { f.Coverage.Requirements.push_back(f.Coverage.Requirements.front()); },
       "query_coverage_request_invalid: local query coverage contains duplicate datasets"},
      {"extra coverage datasets are fine",
       [](auto&, auto& f) { f.Coverage.Requirements.push_back({"trade_orders", "", "", "", "", ""}); }, "ok"},
      {"capability mismatch", [](auto& r, auto&) { r.RequiredDimensions = {"region"}; },
       "query_capability_mismatch: query profile cannot supply required dimension region"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps a removed or duplicated requirement from leaking into the
    // next one.
    auto copy = fixture;
    auto request = bdqcRequest("store_traffic_comparison");
    c.Change(request, copy);
    EXPECT_EQ(bdqcFailure(copy.Compile(request)), c.Want) << c.Name;
  }
  // A blank path is refused by the compiler's own coverage check, with its general message.
  // localQueryArguments has a more specific message for the same fault, which shows only when it
  // is called directly.
  EXPECT_EQ(bdqcFailure(compileBusinessDataQueryWithPlan(fixture.Coverage, "  ", fixture.Plan,
                                                         bdqcRequest("store_overview"))),
            "query_coverage_request_invalid: coverage request is not a valid local business data request");
}

// Exercises the argument builder without the compiler's earlier checks, which would otherwise hide
// some of its messages.
TEST(BizCompilerArguments, LocalQueryArgumentChecks) {
  BdqcFixture fixture({"store_overview", "traffic_channels"});
  struct Case {
    std::vector<std::string> Datasets;
    std::string Path;
    std::string Want;
  };
  // Datasets need not follow the coverage order. Names are compared trimmed, so " store_overview"
  // counts as a repeat of "store_overview". A list holding one empty name and a list with no names
  // fail with different messages.
  for (const auto& c : std::vector<Case>{
           {{"traffic_channels", "store_overview"}, " a/b.json ", "ok a/b.json"},
           {{"store_overview", " store_overview"}, "p",
            "query_dataset_not_planned: local query datasets must be unique and non-empty"},
           {{""}, "p", "query_dataset_not_planned: local query datasets must be unique and non-empty"},
           {{}, "p", "query_dataset_not_planned: local query must contain between 1 and 24 datasets"},
           {{"trade_orders", "store_overview"}, "p",
            "query_dataset_not_planned: local query coverage is missing dataset trade_orders"},
           {{"store_overview"}, " ", "query_coverage_request_invalid: local query coverage request path is empty"},
       }) {
    // 1000 is above the compiler's cap of 200 and still passes, because the row cap is left to the
    // caller here.
    const auto got = localQueryArguments(fixture.Coverage, c.Path, c.Datasets, " SELECT 1 ", " q ", 1000);
    const auto text = got ? "ok " + got->RequestPath
                          : got.error().Find()->Subreason + ": " + got.error().Find()->Message;
    EXPECT_EQ(text, c.Want);
    if (got) {
      EXPECT_EQ(got->SQL, "SELECT 1");
      EXPECT_EQ(got->Question, "q");
      EXPECT_EQ(got->MaxRows, 1000);  // the caller's cap, unchecked
    }
  }
  // Works on a copy so that only the namespace differs from a coverage request that the loop above
  // has shown to be accepted.
  auto empty = fixture.Coverage;
  empty.Namespace = "";
  const auto got = localQueryArguments(empty, "p", {"store_overview"}, "SELECT 1", "q", 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Find()->Message, "local query namespace is empty");
}

TEST(BizCompilerRequest, StrictDecodingAndRoundTrip) {
  // Decoding judges shape, not sense: this request has both a comparison and include_comparison,
  // which decodes without complaint and is refused only when the windows are resolved.
  const auto value = nlohmann::ordered_json::parse(R"({
    "schema": "business-data-query/v1", "profile": "traffic_channels",
    "period": {"start": "2025-03-01", "end_exclusive": "2025-03-08"},
    "comparison": {"preset": "previous_period", "days": 7},
    "include_comparison": true,
    "filters": {"channel_types": ["a"], "account_keys": ["k"]},
    "required_metrics": ["sum_daily_visitors"], "required_dimensions": ["period"],
    "limit": 50, "question": "q", "limitations": ["l"], "ad_region_segments": [{"x": 1}]
  })");
  const auto request = decodeBusinessDataQueryRequest(value);
  ASSERT_TRUE(request.has_value()) << request.error().Text();
  EXPECT_EQ(request->Filters.ChannelTypes, (std::vector<std::string>{"a"}));
  EXPECT_EQ(request->Filters.AccountKeys, (std::vector<std::string>{"k"}));
  ASSERT_TRUE(request->Comparison.has_value());
  EXPECT_EQ(request->Comparison->Days, 7);
  EXPECT_EQ(request->Limit, 50);
  // Encoding and decoding again must give an equal request. Equality covers every member, so a
  // filled field that is lost or altered on either side fails here.
  const auto again = decodeBusinessDataQueryRequest(queryRequestJSON(*request));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *request);

  // Pins the written text: key order, the left-out empty filter lists, and the period without its
  // unset preset and days. The raw strings are split in mid-word and join into one line.
  EXPECT_EQ(jsonstrict::Encode(queryRequestJSON(*request)),
            R"({"schema":"business-data-query/v1","profile":"traffic_channels","period":{"start":"2025-03-01","end_)"
            R"(exclusive":"2025-03-08"},"comparison":{"preset":"previous_period","days":7},"include_comparison":tru)"
            R"(e,"filters":{"channel_types":["a"],"account_keys":["k"]},"required_metrics":["sum_daily_visitors"],")"
            R"(required_dimensions":["period"],"limit":50,"question":"q","limitations":["l"],"ad_region_segments":[{"x":1}]})");
  // Even an empty request writes schema, profile, period and filters; everything else disappears
  // when it is unset.
  EXPECT_EQ(jsonstrict::Encode(queryRequestJSON(QueryRequest{})), R"({"schema":"","profile":"","period":{},"filters":{}})");

  // Unknown keys are refused at the top level and inside filters, period and comparison alike.
  // Numbers are not coerced: "10" and 1.5 both fail as integers. A null inside a list is an error,
  // unlike a null given for a whole key, which is tested below.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"schema": "business-data-query/v1", "sql": "DROP VIEW x"})", R"(unknown key "sql" in query request)"},
      {R"({"filters": {"channel_types": ["a"], "tables": ["b"]}})", R"(unknown key "tables" in filters)"},
      {R"({"period": {"start": "2025-03-01", "end": "2025-03-08"}})", R"(unknown key "end" in period)"},
      {R"({"comparison": {"from": "2025-03-01"}})", R"(unknown key "from" in comparison)"},
      {R"({"limit": "10"})", R"(query request key "limit" must be an integer)"},
      {R"({"limit": 1.5})", R"(query request key "limit" must be an integer)"},
      {R"({"filters": {"regions": [1]}})", R"(query request key "regions" must be a list of strings)"},
      {R"({"filters": {"regions": [null]}})", R"(query request key "regions" must be a list of strings)"},
      {R"({"filters": {"regions": "x"}})", R"(query request key "regions" must be a list of strings)"},
      {R"({"filters": []})", R"(query request key "filters" must be an object)"},
      {R"({"period": "last week"})", R"(query request key "period" must be an object)"},
      {R"({"period": {"days": "7"}})", R"(query request key "days" must be an integer)"},
      {R"({"include_comparison": "yes"})", R"(query request key "include_comparison" must be a boolean)"},
      {R"({"schema": 1})", R"(query request key "schema" must be a string)"},
      {R"({"required_metrics": "m"})", R"(query request key "required_metrics" must be a list of strings)"},
      {R"({"ad_region_segments": {}})", R"(query request key "ad_region_segments" must be a list)"},
      {R"([])", R"(query request must be a JSON object)"},
  };
  for (const auto& [bad, want] : cases) {
    const auto got = decodeBusinessDataQueryRequest(nlohmann::ordered_json::parse(bad));
    ASSERT_FALSE(got.has_value()) << bad;
    // Compares the plain text, since decoding errors are plain and have no subreason to look up.
    EXPECT_EQ(got.error().Text(), want) << bad;
  }
  // A null value counts as an absent key, for objects as well as for scalars, so the result equals
  // a default request.
  const auto nulls = decodeBusinessDataQueryRequest(
      nlohmann::ordered_json::parse(R"({"period": null, "filters": null, "limit": null, "schema": null})"));
  ASSERT_TRUE(nulls.has_value()) << nulls.error().Text();
  EXPECT_EQ(*nulls, QueryRequest{});
}

}  // namespace
}  // namespace sellbox::app::businessdata
