/*
 * Checks four stages of the shop product evidence in turn: planning the requests, reading a tool
 * response, building the evidence document from fetch results, and validating such a document
 * against a collect run. The first three run on values held in memory and one temporary supplier
 * file. The validation tests share a fixture that gives each test its own directory and a result
 * with two competitor stores, so evidence and raw response files can be written there and read
 * back. Errors are compared as whole texts, which makes their wording part of what is fixed here.
 */
#include "competitoranalysis/evidence/shop_products.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds a UTC instant, since sys_days carries no time zone. Expected business dates have to be
// worked out from the Shanghai day, eight hours ahead. A day beyond the end of the month is not
// refused but rolls into the next one.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min) {
  return std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d))) +
         std::chrono::hours(h) + std::chrono::minutes(min);
}

TEST(ShopProductPlan, FrozenDateAndTheRequests) {
  // 00:30 on 1 March in Shanghai.
  const auto now = utc(2026, 2, 28, 16, 30);
  // Shanghai is already on 1 March, so two days back is 27 February. Counting from the UTC date,
  // still 28 February, would give the 26th.
  EXPECT_EQ(*FrozenShopProductDate(now), "2026-02-27");
  // The candidates run backwards from the frozen date, newest first: 27 down to 21 February spans
  // seven calendar days.
  auto days = MonitorShopProductDateCandidates(now);
  ASSERT_TRUE(days);
  EXPECT_EQ(days->front(), "2026-02-27");
  EXPECT_EQ(days->back(), "2026-02-21");

  strutil::ScopedTempDir tmp("ca-shop-plan");
  // Each call overwrites the same suppliers.json and returns the same path. A plan must therefore
  // be made before the next call, which is why both uses of `two` come ahead of the case loop.
  auto input = [&](const std::string& body) {
    const std::string p = (tmp.path() / "suppliers.json").string();
    strutil::WriteTestFile(p, body);
    return p;
  };
  // One row uses `url` with a bare host, the other `store_url` with a scheme and a path; both must
  // lead to a store domain.
  const std::string twoRows = R"({"suppliers": [{"url": "a.en.veltrix.com"}, {"store_url": "https://b.en.veltrix.com/x"}]})";
  const std::string two = input(twoRows);
  // " LATEST " checks that the word is trimmed and matched without regard to case. The own store
  // URL is empty while the flag is true, so the own store is planned as the bound one, after the
  // two competitors.
  auto plan = PlanShopProductFetchWithBoundOwnStore(ctx::Context{}, two, "", " LATEST ", true, now);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->stat_date, "2026-02-27");
  ASSERT_EQ(plan->requests.size(), 3u);
  const auto& own = plan->requests[2];
  EXPECT_EQ(own.object_key, "own_store:bound");
  // A bound own store has no known domain, so the parameter is left out rather than sent empty,
  // and the file names use "own-store" in its place.
  EXPECT_FALSE(own.params.contains("domain"));
  EXPECT_EQ(own.response_file, "shop-product-own-store-ranked20.json");
  EXPECT_EQ(own.request_file, "mcp-requests/shop-product-own-store-ranked20.json");
  // The request carries the first label of the host: b.en.veltrix.com becomes "b".
  EXPECT_EQ(plan->requests[1].params["domain"], "b");
  // Parsing the dump into plain json makes this a comparison of content; the order of the keys is
  // not checked here.
  EXPECT_EQ(json::parse(toJSON(*plan).dump())["requests"][0]["params"],
            json::parse(R"({"domain": "a", "orderBy": "crtOrd", "orderModel": "DESC", "pageNo": 1, "pageSize": 20,
                            "statDate": "2026-02-27", "statisticsType": "day"})"));
  // An explicit date is accepted as given, and with the flag off and no URL the plan holds just
  // the two competitors.
  auto noOwn = PlanShopProductFetchWithBoundOwnStore(ctx::Context{}, two, "", "2026-01-31", false, now);
  ASSERT_TRUE(noOwn);
  EXPECT_EQ(noOwn->requests.size(), 2u);

  struct Case {
    const char* name;
    std::string body;
    const char* own;
    const char* date;
    const char* want;
  };
  // The two date cases fail at different steps: 2026-02-30 has the right shape but is no calendar
  // day, while 2026-2-3 already fails on shape. Duplicates are found after normalisation, so
  // scheme and path do not hide a repeated store, and b.m.en.veltrix.com counts as
  // b.en.veltrix.com. Row numbers in messages start at 1.
  const Case cases[] = {
      {"bad calendar date", twoRows, "", "2026-02-30", "stat-date must be latest or a valid calendar date"},
      {"unpadded date", twoRows, "", "2026-2-3", "stat-date must be latest or yyyy-MM-dd"},
      {"no rows", R"({"suppliers": []})", "", "latest", "supplier input must contain between 1 and 5 competitor stores"},
      {"six rows", R"([{"url":"a1.en.veltrix.com"},{"url":"a2.en.veltrix.com"},{"url":"a3.en.veltrix.com"},
                      {"url":"a4.en.veltrix.com"},{"url":"a5.en.veltrix.com"},{"url":"a6.en.veltrix.com"}])",
       "", "latest", "supplier input must contain between 1 and 5 competitor stores"},
      {"string row", R"([{"url":"a.en.veltrix.com"},{"url":"b.en.veltrix.com"},"c"])", "", "latest", "supplier row 3 is not an object"},
      {"same store twice", R"([{"url":"a.en.veltrix.com/x"},{"url":"https://a.en.veltrix.com"}])", "", "latest",
       "duplicate supplier domain a.en.veltrix.com"},
      {"own is a competitor", twoRows, "https://b.m.en.veltrix.com/", "latest", "own store duplicates competitor domain b.en.veltrix.com"},
      {"bad own store", twoRows, "www.veltrix.com", "latest", "own store: product_or_platform_url_not_store_domain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PlanShopProductFetchWithBoundOwnStore(ctx::Context{}, input(c.body), c.own, c.date, false, now);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ShopProductPlan, RawReadersAndTheInspection) {
  RawRow row = rawRowOf(R"({"id": 12345, "blank": "  ", "s": " x ", "b": true, "n": null})");
  EXPECT_EQ(firstRawText(row, {"id"}), "12345");
  // Keys are tried in the order given, not in row order. The blank string, the null and the
  // boolean are passed over, and the text of "s" comes back trimmed.
  EXPECT_EQ(firstRawText(row, {"blank", "n", "b", "s"}), "x");
  EXPECT_EQ(rawNonNegativeInt("\"7\""), 7);
  EXPECT_EQ(rawNonNegativeInt("7"), 7);
  for (const char* bad : {"7.5", "\"-1\"", "true", "null", "\"\""}) EXPECT_FALSE(rawNonNegativeInt(bad)) << bad;
  // The value decides, not the notation: 12.0 and 1.2e1 are whole numbers and give 12, whereas
  // 12.5 is refused rather than rounded.
  for (const char* v : {"12", "12.0", "\"12\"", "1.2e1"}) EXPECT_EQ(rawNonNegativeInt64(v), 12) << v;
  for (const char* v : {"12.5", "-1"}) EXPECT_FALSE(rawNonNegativeInt64(v)) << v;
  // A path is completed with the https www host. An http link or a foreign host yields an empty
  // string instead of being rewritten.
  EXPECT_EQ(normalizeShopProductURL("/product-detail/x_1.html"), "https://www.veltrix.com/product-detail/x_1.html");
  EXPECT_EQ(normalizeShopProductURL("http://www.veltrix.com/p"), "");
  EXPECT_EQ(normalizeShopProductURL("https://example.com/p"), "");

  // Null data in a successful envelope is an empty answer, not an error. The record count stays
  // unset, which keeps "not reported" apart from zero.
  auto empty = InspectShopProductResponse(R"({"success": true, "data": null})", "a.en.veltrix.com", "a");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->item_count, 0);
  EXPECT_FALSE(empty->record_count);
  // Three items are counted but two are valid: one has an id, one a detailUrl, and {"x": 1} has
  // neither. The record count is read from a string, and domainId "A" matches "a" despite its
  // case.
  auto counted = InspectShopProductResponse(
      R"({"success": true, "data": {"data": [{"id": 1}, {"detailUrl": "/p/1"}, {"x": 1}], "recordCount": "12", "domainId": "A"}})",
      "a.en.veltrix.com", "a");
  ASSERT_TRUE(counted) << counted.error().Text();
  EXPECT_EQ(counted->item_count, 3);
  EXPECT_EQ(counted->valid_item_count, 2);
  EXPECT_EQ(counted->record_count, 12);
  EXPECT_TRUE(counted->identity_seen);
  ShopProductInspection partial;
  // The store is identified here by the host of minisiteUrl. The mismatch is an error, yet
  // `partial` still receives the count of one item, so a caller can report what came back.
  auto other = InspectShopProductResponse(
      R"({"success": true, "data": {"data": [{"id": 1}], "minisiteUrl": "https://b.en.veltrix.com/"}})", "a.en.veltrix.com",
      "a", &partial);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "shop_product response identity mismatch for a.en.veltrix.com");
  EXPECT_EQ(partial.item_count, 1);
  // A missing success member is treated like false, even though a data array is present.
  EXPECT_EQ(InspectShopProductResponse(R"({"data": []})", "", "").error().Text(),
            "shop_product response envelope reports success=false");
  EXPECT_EQ(InspectShopProductResponse(R"({"success": true, "data": {"domainId": "b"}})", "a.en.veltrix.com", "a").error().Text(),
            "shop_product response domainId mismatch: got b want a");
}

TEST(ShopProductPlan, EvidenceFromTheResults) {
  ShopProductFetchPlan plan;
  plan.stat_date = "2026-02-27";
  // Four stores, in the order the evidence rows must follow. plan.requests stays empty because the
  // rows are built from the stores and the results.
  plan.stores = {{"competitor", "a.en.veltrix.com", "a", "", ""},
                 {"competitor", "b.en.veltrix.com", "b", "", ""},
                 {"competitor", "c.en.veltrix.com", "c", "", ""},
                 {"own_store", "", "", "own_store:bound", "current_bound_store"}};
  // `kind` keeps its default "ranked20", which later appears as the prefix of the error texts.
  auto spec = [](std::string role, std::string domain, std::string key, std::string file) {
    ShopProductFetchSpec s;
    s.role = role;
    s.domain = domain;
    s.object_key = key;
    s.response_file = file;
    s.params = json{{"statisticsType", "day"}, {"statDate", "2026-02-27"}};
    return s;
  };
  // Three results for four stores: c.en.veltrix.com has none, to show how an unfinished request is
  // reported. The numbers after the success flag are the attempts, the record count, the items and
  // the valid items.
  std::vector<ShopProductFetchResult> results(3);
  results[0] = {spec("competitor", "a.en.veltrix.com", "", "a.json"), true, 1, 12, 0, 0, ""};
  results[1] = {spec("competitor", "b.en.veltrix.com", "", "b.json"), false, 3, std::nullopt, 0, 0, "  "};
  results[2] = {spec("own_store", "", "own_store:bound", "own.json"), true, 1, std::nullopt, 0, 0, ""};
  auto built = BuildShopProductEvidence(plan, results);
  ASSERT_TRUE(built);
  const auto& [e, counts] = *built;
  // A record count of 12 is enough for success_with_data, although both item counts are 0.
  EXPECT_EQ(e.requests[0].status, "success_with_data");
  EXPECT_EQ(e.requests[0].record_count, 12);
  EXPECT_EQ(e.requests[0].raw_files, std::vector<std::string>{"a.json"});
  // The fetch failed with a blank error, so a placeholder stands in and the row never shows a
  // failure without a reason.
  EXPECT_EQ(e.requests[1].error, "ranked20:unknown_error");
  EXPECT_EQ(e.requests[2].error, "ranked20:request_not_completed");
  // Without a result there is no stat_date in the scope, though the plan has one; the row does not
  // claim a date that was not fetched.
  EXPECT_FALSE(e.requests[2].request_scope.contains("stat_date"));
  EXPECT_EQ(e.requests[3].status, "success_empty");
  EXPECT_EQ(e.requests[3].request_scope["stat_date"], "2026-02-27");
  // The partial status is listed with 0, so readers find the key even when no store has that
  // status.
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"failed", 2}, {"partial", 0}, {"success_empty", 1},
                                                          {"success_with_data", 1}}));
  const json out = json::parse(toJSON(e).dump());
  // A row without files writes an empty array, not null.
  EXPECT_EQ(out["requests"][2]["raw_files"], json::array());
  // The receipt keeps results under their field names.
  const auto receipt = toJSON(results[1]);
  // Spec comes first because the receipt is an ordered object. It also keeps the error as the two
  // blanks received, unlike the evidence row built from the same result.
  EXPECT_EQ(receipt.dump().substr(0, 9), "{\"Spec\":{");
  EXPECT_TRUE(receipt["RecordCount"].is_null());
  EXPECT_EQ(receipt["Error"], "  ");
  EXPECT_EQ(out["request_scope"], json::parse(R"({"date_mode": "explicit", "order_by": "crtOrd", "order_model": "DESC",
                                                  "statistics_type": "day"})"));
}

// `rows` must be the text of a JSON array; it is pasted in unescaped. The record count is fixed at
// 40, whatever the number of rows.
std::string rawResponse(const std::string& rows) {
  return R"({"success": true, "data": {"recordCount": 40, "data": )" + rows + "}}";
}

// The test framework creates a new fixture for each test, so changing the run mode or adding files
// in one does not affect the other.
class ShopProductValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run directory sits one level below the temporary root, leaving room for a file outside
    // it that is still cleaned up.
    dir_ = tmp_.path() / "run";
    fs::create_directories(dir_);
    result_.Metadata.RunID = "run_1";
    result_.Metadata.Mode = "store";
    // b is added before a on purpose: the expected domains must come out sorted, not in store
    // order.
    for (const char* s : {"https://b.en.veltrix.com/", "https://a.en.veltrix.com/"}) {
      StoreBenchmark b;
      b.Candidate.StoreURL = s;
      result_.Stores.push_back(b);
    }
  }
  // `extra` is inserted ahead of the requests member and must end with its own comma. A second
  // call replaces the file written by the first.
  std::string evidence(const std::string& requests, const std::string& extra = "") {
    const std::string p = (dir_ / "shop_product_requests.json").string();
    strutil::WriteTestFile(p, R"({"schema_version": "shop_product_evidence/v1", )" + extra + R"("requests": )" + requests + "}");
    return p;
  }
  strutil::ScopedTempDir tmp_{"ca-shop-validate"};
  fs::path dir_;
  AnalysisResult result_;
};

TEST_F(ShopProductValidation, TopItemsWarningsAndConfinedRawFiles) {
  strutil::WriteTestFile(dir_ / "a1.json", rawResponse(R"([{"id": 42, "crtOrd": 5, "prodName": "Lamp"},
      {"id": 7, "crtOrd": "3", "prodName": "B"}, {"id": 8, "crtOrd": 3, "prodName": "A", "detailUrl": "/p/8.html"},
      {"id": 9, "crtOrd": 2.5}, {"id": 10, "crtOrd": 1}, {"id": 11, "crtOrd": 1}, {"id": 12, "crtOrd": 0}])"));
  strutil::WriteTestFile(dir_ / "a2.json", rawResponse(R"([{"id": 42, "crtOrd": 9, "prodName": "Lamp"}])"));
  // The content is a well-formed response with a rankable item, so a refusal can only come from
  // the location.
  strutil::WriteTestFile(tmp_.path() / "outside.json", rawResponse(R"([{"id": 1, "crtOrd": 1}])"));
  // link.json has a harmless name inside the run directory, but its target lies outside; the path
  // has to be resolved before it is judged.
  fs::create_symlink(tmp_.path() / "outside.json", dir_ / "link.json");
  strutil::WriteTestFile(dir_ / "b.json", rawResponse(R"([{"id": 1}])"));
  // Also covers looser input: a record count as a string and a domain given as a full URL. The
  // bound own store is named by its object key, having no domain.
  const std::string path = evidence(R"([
    {"role": "competitor", "domain": "a.en.veltrix.com", "status": "success_with_data",
     "raw_files": ["a1.json", "a2.json", "../outside.json", "link.json"], "record_count": "15"},
    {"role": "competitor", "domain": "https://b.en.veltrix.com/", "status": "partial", "top_products_raw_file": "b.json"},
    {"role": "own_store", "object_key": "own_store:bound", "identity_mode": "current_bound_store", "status": "failed"}])");
  auto v = ValidateShopProductEvidence(ctx::Context{}, path, result_);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->expected_domains, (std::vector<std::string>{"a.en.veltrix.com", "b.en.veltrix.com"}));
  // The own store is accepted under its object key although it is not among the expected domains.
  EXPECT_EQ(v->actual_domains, (std::vector<std::string>{"a.en.veltrix.com", "b.en.veltrix.com", "own_store:bound"}));
  EXPECT_EQ(v->statuses.at("own_store:bound"), "failed");
  const auto& top = v->top_products.at("a.en.veltrix.com");
  // Seven distinct ids across the two files come down to five items. This must stop the test on
  // failure, as the lines below index into the list.
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0].product_id, "42");
  EXPECT_EQ(top[0].draft_order_index, 9);  // the larger value of the two files
  EXPECT_EQ(top[1].product_name, "A");     // equal values by name
  EXPECT_EQ(top[1].product_url, "https://www.veltrix.com/p/8.html");
  EXPECT_EQ(top[2].product_name, "B");
  // The list is sorted as text, and a refused raw file is named by its last component, so
  // "../outside.json" appears as outside.json. Bad raw files are warnings; they do not fail the
  // validation.
  EXPECT_EQ(v->warnings, (std::vector<std::string>{
                             "shop_product_failed:own_store:bound",
                             "shop_product_partial:b.en.veltrix.com",
                             "shop_product_raw_file_invalid:a.en.veltrix.com:link.json",
                             "shop_product_raw_file_invalid:a.en.veltrix.com:outside.json",
                         }));
  // Degradation follows the status of the request: partial and failed are listed, while
  // a.en.veltrix.com is not, despite its two refused files.
  EXPECT_EQ(v->degraded_domains, (std::vector<std::string>{"b.en.veltrix.com", "own_store:bound"}));
  // The single row of b.json has no crtOrd and does not count. The domain still gets an entry with
  // 0; a missing one would make at() throw.
  EXPECT_EQ(v->top_product_counts.at("b.en.veltrix.com"), 0);
}

TEST_F(ShopProductValidation, DocumentAndCoverageErrors) {
  const std::string okRows = R"({"role": "competitor", "domain": "a.en.veltrix.com", "status": "success_empty"},
                                {"role": "competitor", "domain": "b.en.veltrix.com", "status": "success_empty"})";
  struct Case {
    const char* name;
    std::string requests;
    std::string extra;
    std::string want;
  };
  // An empty `requests` selects the file with the wrong root key. The order of checks shows too:
  // the not_called case also lacks competitor b, yet the uncalled request is what gets reported. A
  // failed request counts as coverage, so only b is missing in the next case. Status errors number
  // requests from 1, the decoding error from index 0.
  const Case cases[] = {
      {"foreign root", "", "", ""},
      {"case of a status", R"([{"role": "competitor", "domain": "a.en.veltrix.com", "status": "Failed"}])", "",
       "invalid shop_product status \"Failed\" for request 1"},
      {"www host", R"([{"role": "competitor", "domain": "www.veltrix.com", "status": "failed"}])", "",
       "shop_product request 1 has invalid domain"},
      {"not called in a store run", R"([{"role": "competitor", "domain": "a.en.veltrix.com", "status": "not_called"}])", "",
       "shop_product was not called for a.en.veltrix.com"},
      {"missing competitor", R"([{"role": "competitor", "domain": "a.en.veltrix.com", "status": "failed"}])", "",
       "missing shop_product status for competitor b.en.veltrix.com"},
      {"unexpected competitor", "[" + okRows + R"(, {"role": "competitor", "domain": "c.en.veltrix.com", "status": "failed"}])",
       "", "shop_product object drift: unexpected competitor c.en.veltrix.com"},
      {"own store by url", "[" + okRows + R"(, {"role": "own_store", "domain": "o.en.veltrix.com", "status": "failed"}])", "",
       "shop_product object drift: unexpected own_store o.en.veltrix.com"},
      {"run id", "[" + okRows + "]", R"("request_scope": {"snapshot_run_id": "run_2"}, )",
       "shop_product snapshot run_id mismatch: got run_2, want run_1"},
      {"fractional record count", R"([{"role": "competitor", "domain": "a.en.veltrix.com", "status": "failed", "record_count": 1.5}])",
       "", "parse shop_product status JSON requests[0]: record_count must be a non-negative integer, numeric string, null, or omitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    if (c.requests.empty()) {
      path = (dir_ / "rows.json").string();
      strutil::WriteTestFile(path, R"({"schema_version": "x", "rows": []})");
    } else {
      path = evidence(c.requests, c.extra);
    }
    auto got = ValidateShopProductEvidence(ctx::Context{}, path, result_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want.empty() ? "shop_product status JSON expected root key \"requests\", found \"rows\"" : c.want);
  }
  const std::string list = (dir_ / "list.json").string();
  strutil::WriteTestFile(list, "[]");
  EXPECT_EQ(ValidateShopProductEvidence(ctx::Context{}, list, result_).error().Text(),
            "parse shop_product status JSON: top level must be an object containing requests");
  // A directory gets the same message as a missing or oversized file, because the path must be a
  // regular file.
  EXPECT_EQ(ValidateShopProductEvidence(ctx::Context{}, dir_.string(), result_).error().Text(),
            "shop_product status JSON does not exist or is too large: " + dir_.string());

  // A product-mode run marks every expected store as not called.
  result_.Metadata.Mode = "Product";
  // The mode is matched without regard to case. The writer returns the path of the file, which
  // goes straight into validation.
  auto sidecar = WriteProductModeShopProductEvidence(ctx::Context{}, (dir_ / "sidecar.json").string(), result_);
  ASSERT_TRUE(sidecar) << sidecar.error().Text();
  auto v = ValidateShopProductEvidence(ctx::Context{}, *sidecar, result_);
  ASSERT_TRUE(v) << v.error().Text();
  // not_called, an error in the store run above, is just a warning per store in product mode.
  EXPECT_EQ(v->warnings, (std::vector<std::string>{"shop_product_not_called:a.en.veltrix.com",
                                                  "shop_product_not_called:b.en.veltrix.com"}));
  // With no stores there is nothing to mark: the call succeeds with an empty path and creates no
  // file, so callers must check for "" before using it.
  AnalysisResult bare;
  bare.Metadata.Mode = "product";
  auto none = WriteProductModeShopProductEvidence(ctx::Context{}, (dir_ / "none.json").string(), bare);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(fs::exists(dir_ / "none.json"));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
