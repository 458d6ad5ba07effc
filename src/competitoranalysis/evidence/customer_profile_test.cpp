/*
 * Checks customer profiles from the request plan to the coverage of the finished summary. The
 * plain tests feed inline JSON to the planner, the response readers, the row normaliser and the
 * evidence builder. The fixture tests write raw responses and an evidence file into one directory,
 * and the summary then finds the responses through the names in that evidence. Its result goes
 * through toJSON into the coverage check, so both sides must agree on the key names. Error texts
 * are compared whole, so a change of wording breaks these tests.
 */
#include "competitoranalysis/evidence/customer_profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(CustomerProfilePlan, RequestsPerStoreAndDimension) {
  strutil::ScopedTempDir tmp("ca-profile-plan");
  // Each call writes the same suppliers.json, so a returned path stands for the latest body only.
  // Make the plan before calling input again.
  auto input = [&](const std::string& body) {
    const std::string p = (tmp.path() / "suppliers.json").string();
    strutil::WriteTestFile(p, body);
    return p;
  };
  const std::string five = input(R"({"suppliers": [{"url": "a.en.veltrix.com"}, {"url": "b.en.veltrix.com"},
      {"url": "c.en.veltrix.com"}, {"url": "d.en.veltrix.com"}, {"url": "e.en.veltrix.com"}]})");
  auto plan = PlanCustomerProfileFetchWithBoundOwnStore(ctx::Context{}, five, "https://own.en.veltrix.com/", false);
  ASSERT_TRUE(plan) << plan.error().Text();
  // Five competitors and the own store are six stores, and four dimensions each make 24 requests.
  ASSERT_EQ(plan->requests.size(), 24u);
  EXPECT_EQ(plan->requests[23].sequence, 23);
  EXPECT_EQ(plan->requests[23].role, "own_store");
  // Index 1 is the second dimension of the first store. The file name takes hyphens, while
  // dimensionType below keeps the underscore.
  EXPECT_EQ(plan->requests[1].response_file, "customer-profile-a-byr-identity.json");
  // Parsing both sides into plain json sorts the keys, so the comparison does not depend on the
  // order in which the params were added.
  EXPECT_EQ(json::parse(plan->requests[1].params.dump()),
            json::parse(R"({"dimensionType": "byr_identity", "domainId": "a", "nd": "30d", "terminalType": "TOTAL"})"));

  // Here the input is a bare array and the own URL is empty, so the flag alone adds the second
  // store: 2 stores times 4 dimensions are 8 requests.
  auto bound = PlanCustomerProfileFetchWithBoundOwnStore(ctx::Context{}, input(R"([{"url": "a.en.veltrix.com"}])"), "", true);
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->requests.size(), 8u);
  EXPECT_EQ(bound->stores.back().object_key, "own_store:bound");
  // Index 7 is the own store's last dimension. With no domain known, the key is left out rather
  // than sent empty.
  EXPECT_FALSE(bound->requests[7].params.contains("domainId"));
  EXPECT_EQ(bound->requests[7].response_file, "customer-profile-own-store-shop-keyword.json");
  EXPECT_EQ(bound->requests[7].request_file, "mcp-requests/customer-profile-own-store-shop-keyword.json");

  struct Case {
    std::string body;
    const char* want;
  };
  // The second body shows the reduction to a domain: scheme, capital A, the "m." part and the
  // slash all drop out, so row 2 equals row 1. Row numbers in the errors start at 1, unlike
  // sequence.
  const Case cases[] = {
      {"[]", "supplier input must contain between 1 and 5 competitor stores"},
      {R"([{"url":"a.en.veltrix.com"},{"url":"https://A.m.en.veltrix.com/"}])", "supplier row 2: duplicate customer profile domain a.en.veltrix.com"},
      {R"([{"url":"www.veltrix.com"}])", "supplier row 1: product_or_platform_url_not_store_domain"},
      {R"([1])", "supplier row 1 is not an object"},
  };
  for (const Case& c : cases) {
    auto got = PlanCustomerProfileFetchWithBoundOwnStore(ctx::Context{}, input(c.body), "", false);
    // Must stop the test here, since reading error() of a result that holds a value is undefined.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(CustomerProfilePlan, ResponsesItemsAndEvidence) {
  // Null data, an empty list and a list that holds only another dimension all count as zero rows,
  // not as errors.
  for (const char* empty : {R"({"success": true, "data": null})", R"({"success": true, "data": []})",
                            R"({"success": true, "data": [{"source": []}]})"}) {
    EXPECT_EQ(InspectCustomerProfileResponse(empty, "country"), 0) << empty;
  }
  // A missing success flag is treated as false, even though data is present.
  EXPECT_EQ(InspectCustomerProfileResponse(R"({"data": []})", "country").error().Text(),
            "customer profile response reports success=false: ");
  EXPECT_EQ(InspectCustomerProfileResponse(R"({"success": true, "data": []})", "city").error().Text(),
            "unsupported customer profile dimension \"city\"");
  EXPECT_EQ(InspectCustomerProfileResponse(R"({"success": true, "data": [{"country": [1, {"a": 2}]}]})", "country"), 2);

  auto item = [](const char* dim, const char* row) { return normalizeCustomerProfileItem(dim, rawRowOf(row)); };
  // The lower-case code still finds its label, while XK below has none and is shown as it came.
  // Its rate also shows that numbers in strings are accepted.
  EXPECT_EQ(item("country", R"({"country": "us", "visitorRate": 0.25})")->display_label, "美国");
  EXPECT_EQ(item("country", R"({"country": "XK", "visitorRate": "0.5"})")->display_label, "XK");
  // A share is a fraction, so 1.2 drops the row, as does a missing rate in the next check.
  EXPECT_FALSE(item("country", R"({"country": "us", "visitorRate": 1.2})"));
  EXPECT_FALSE(item("country", R"({"country": "us"})"));
  // The spaces around the label do not prevent the lookup.
  EXPECT_EQ(item("byr_identity", R"({"byrIdentity": " Wholesale ", "visitorRate": 0.1})")->display_label, "批发商");
  // Keyword rows need no visitorRate. The text "12" is read as a number, the negative pvCrc is
  // kept, and the negative shopUv empties that one field without losing the row.
  auto kw = item("shop_keyword", R"({"query": "lamp", "pv": "12", "pvCrc": -0.5, "shopUv": -1})");
  ASSERT_TRUE(kw);
  EXPECT_EQ(kw->display_label, "lamp");
  // The key "query" fills query_normalized and leaves query_raw empty, yet the item still has a
  // display label.
  EXPECT_EQ(kw->query_normalized, "lamp");
  EXPECT_EQ(kw->query_raw, "");
  EXPECT_EQ(kw->pv, 12);
  EXPECT_EQ(kw->pv_crc, -0.5);
  EXPECT_FALSE(kw->shop_uv);
  // Unlike shopUv, a negative pv rejects the whole row.
  EXPECT_FALSE(item("shop_keyword", R"({"query": "lamp", "pv": -3})"));

  CustomerProfileFetchPlan plan;
  // The values follow the member order of CustomerProfileFetchSpec; the two empty strings are
  // object_key and identity_mode. Swapping string members there would still compile but shift
  // these values.
  CustomerProfileFetchSpec a{0, "competitor", "a.en.veltrix.com", "a", "", "", "country", json::object(), "r0", "f0"};
  CustomerProfileFetchSpec b{1, "competitor", "a.en.veltrix.com", "a", "", "", "source", json::object(), "r1", "f1"};
  // Only the first request gets a result: success, 2 attempts, 0 items. The second has none, which
  // must show up as a failure and not vanish.
  auto built = BuildCustomerProfileEvidence("x", "30d", "TOTAL", {}, {a, b}, {{a, true, 2, 0, ""}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->first.requests[0].status, "success_empty");
  EXPECT_EQ(built->first.requests[0].raw_file, "f0");
  EXPECT_EQ(built->first.requests[1].status, "failed");
  EXPECT_EQ(built->first.requests[1].error, "request_not_completed");
  EXPECT_EQ(built->first.requests[1].attempts, 0);
  EXPECT_EQ(built->second, (std::map<std::string, std::int64_t>{{"failed", 1}, {"success_empty", 1}, {"success_with_data", 0}}));
}

class CustomerProfileEvidenceTest : public ::testing::Test {
 protected:
  void raw(const std::string& name, const std::string& dim, const std::string& rows) {
    strutil::WriteTestFile(dir_ / name, R"({"success": true, "data": [{")" + dim + R"(": )" + rows + "}]}");
  }
  // scope is pasted in as text before "requests", so a non-empty value must end with a comma.
  std::string evidence(const std::string& requests, const std::string& scope = "") {
    const std::string p = (dir_ / "customer_profile_requests.json").string();
    strutil::WriteTestFile(p, R"({"schema_version": "customer_profile_evidence/v1", )" + scope + R"("requests": )" + requests + "}");
    return p;
  }
  // tmp_ must stay declared before dir_, because members are initialised in that order and dir_ is
  // built from its path. The run subdirectory leaves room for a file outside it but still inside
  // the temporary directory.
  strutil::ScopedTempDir tmp_{"ca-profile"};
  fs::path dir_ = tmp_.path() / "run";
};

TEST_F(CustomerProfileEvidenceTest, SummaryOrderWarningsAndCoverage) {
  // cn and de tie at 0.4 and must come out in that order ahead of us with 0.1. Four rows also show
  // that top3 is cut to three.
  raw("country.json", "country", R"([{"country": "us", "visitorRate": 0.1}, {"country": "cn", "visitorRate": 0.4},
                                     {"country": "de", "visitorRate": 0.4}, {"country": "fr", "visitorRate": 0.05}])");
  raw("source.json", "source", R"([{"source": "search", "visitorRate": 0.5}, {"source": "ads"}, {"source": "mail", "visitorRate": 0.2}])");
  raw("kw.json", "shop_keyword", R"([{"queryRaw": "a", "pv": 30}, {"queryRaw": "b", "pv": 45}, {"queryRaw": "c", "pv": 30}])");
  // Neither entry is usable, so the dimension ends as failed rather than empty.
  raw("bad.json", "byr_identity", R"([{"x": 1}, 2])");
  // The file really exists, so the error expected for it comes from the path check and not from a
  // failed read.
  strutil::WriteTestFile(tmp_.path() / "outside.json", "{}");
  // The own store is listed first and b before a, while the summary must return a, b and then the
  // own store.
  const std::string path = evidence(R"([
    {"role": "own_store", "object_key": "own_store:bound", "identity_mode": "current_bound_store", "dimension": "country",
     "status": "success_with_data", "raw_file": "../outside.json"},
    {"role": "competitor", "domain": "b.en.veltrix.com", "dimension": "country", "status": "success_empty", "raw_file": "country.json"},
    {"role": "competitor", "domain": "b.en.veltrix.com", "dimension": "source", "status": "success_with_data", "raw_file": "source.json"},
    {"role": "competitor", "domain": "b.en.veltrix.com", "dimension": "shop_keyword", "status": "success_with_data", "raw_file": "kw.json"},
    {"role": "competitor", "domain": "b.en.veltrix.com", "dimension": "byr_identity", "status": "success_with_data", "raw_file": "bad.json"},
    {"role": "competitor", "domain": "a.en.veltrix.com", "dimension": "country", "status": "failed", "error": "timeout"}])");
  auto s = SummarizeCustomerProfileEvidence(ctx::Context{}, path);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->window, "30d");
  EXPECT_EQ(s->terminal_type, "TOTAL");
  EXPECT_EQ(s->status_path, path);
  ASSERT_EQ(s->stores.size(), 3u);
  EXPECT_EQ(s->stores[0].domain, "a.en.veltrix.com");
  EXPECT_EQ(s->stores[2].role, "own_store");
  const auto& b = s->stores[1].dimensions;
  EXPECT_EQ(b.at("country").status, "success_with_data");  // "empty" with rows in the file
  EXPECT_EQ(b.at("country").items[0].raw_label, "cn");
  EXPECT_EQ(b.at("country").items[1].raw_label, "de");
  EXPECT_EQ(b.at("country").top3.size(), 3u);
  EXPECT_EQ(b.at("source").total_items, 2);
  EXPECT_EQ(b.at("shop_keyword").items[0].raw_label, "b");
  EXPECT_EQ(b.at("shop_keyword").items[1].raw_label, "a");
  EXPECT_EQ(b.at("byr_identity").status, "failed");
  EXPECT_EQ(b.at("byr_identity").error, "customer profile dimension byr_identity has no valid rows");
  EXPECT_EQ(s->stores[2].dimensions.at("country").error, "raw file escapes status directory");
  EXPECT_EQ(s->stores[0].dimensions.at("source").error, "request_missing");
  // Each store adds four. Store a has one failed and three missing dimensions, as has the own
  // store; b has one failed dimension, one invalid source row and two invalid byr_identity rows.
  EXPECT_EQ(s->warnings.size(), 12u);
  EXPECT_EQ(s->warnings[0], "customer_profile_failed:competitor:a.en.veltrix.com:country");
  EXPECT_NE(std::find(s->warnings.begin(), s->warnings.end(),
                      "customer_profile_warning:competitor:b.en.veltrix.com:source:row_2_invalid"),
            s->warnings.end());
  EXPECT_NE(std::find(s->warnings.begin(), s->warnings.end(), "customer_profile_missing:own_store:bound:source"),
            s->warnings.end());

  // Coverage against the run's stores.
  const json summary = json::parse(toJSON(*s).dump());
  const json suppliers = json::parse(R"({"suppliers": [{"url": "a.en.veltrix.com"}, {"url": "b.en.veltrix.com"}]})");
  // With an empty own URL, the bound own store in the summary is accepted. Given a URL, as in the
  // next check, it is unexpected, and the message ends blank because that store has no domain.
  EXPECT_TRUE(ValidateCustomerProfileSummaryCoverage(summary, suppliers, {}, ""));
  EXPECT_EQ(ValidateCustomerProfileSummaryCoverage(summary, suppliers, {}, "own.en.veltrix.com").error().Text(),
            "unexpected customer profile store ");
  // Both suppliers are covered, but a store named only in the URL list is required too.
  EXPECT_EQ(ValidateCustomerProfileSummaryCoverage(summary, suppliers, {"c.en.veltrix.com"}, "").error().Text(),
            "customer profile store competitor:c.en.veltrix.com is missing");
  EXPECT_EQ(ValidateCustomerProfileSummaryCoverage(summary, json::array(), {}, "").error().Text(),
            "canonical supplier input is missing");
  EXPECT_EQ(DecodeCustomerProfileSummary(json{{"schema_version", "v0"}}).error().Text(),
            "unsupported customer profile schema_version \"v0\"");
}

TEST_F(CustomerProfileEvidenceTest, ContractBreaksFailTheSummary) {
  struct Case {
    const char* rows;
    const char* want;
  };
  // Each body breaks one rule of the evidence rows. The duplicate case repeats role, store and
  // dimension together; the same store with another dimension is normal.
  const Case cases[] = {
      {R"([{"role": "buyer", "domain": "a.en.veltrix.com", "dimension": "country", "status": "failed"}])",
       "invalid customer profile role \"buyer\""},
      {R"([{"role": "competitor", "domain": "www.veltrix.com", "dimension": "country", "status": "failed"}])",
       "invalid customer profile domain \"www.veltrix.com\""},
      {R"([{"role": "competitor", "domain": "a.en.veltrix.com", "dimension": "city", "status": "failed"}])",
       "invalid customer profile dimension \"city\""},
      {R"([{"role": "competitor", "domain": "a.en.veltrix.com", "dimension": "country", "status": "partial"}])",
       "invalid customer profile status \"partial\""},
      {R"([{"role": "competitor", "domain": "a.en.veltrix.com", "dimension": "country", "status": "failed"},
          {"role": "competitor", "domain": "a.en.veltrix.com", "dimension": "country", "status": "failed"}])",
       "duplicate customer profile dimension country for competitor:a.en.veltrix.com"},
      {"[]", "customer profile evidence is missing requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = SummarizeCustomerProfileEvidence(ctx::Context{}, evidence(c.rows));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // nd replaces the default window, while the null terminal_type falls back to TOTAL instead of
  // failing.
  auto scoped = SummarizeCustomerProfileEvidence(
      ctx::Context{}, evidence(R"([{"role": "competitor", "domain": "a.en.veltrix.com", "dimension": "country", "status": "failed"}])",
                               R"("request_scope": {"nd": "7d", "terminal_type": null}, )"));
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->window, "7d");
  EXPECT_EQ(scoped->terminal_type, "TOTAL");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
