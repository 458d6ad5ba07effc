/*
 * Pins the capability contract from the outside: the set and order of profiles, the exact JSON,
 * and the message and reason ids of refused requests. The table is compared with queryProfiles(),
 * so the two cannot drift apart unnoticed. The request cases go through the same public function
 * with only the three fields it reads filled in, and a last test feeds each row's own lists back
 * as a request.
 */
#include "app/businessdata/capabilities.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/businessdata/query_compiler.hpp"
#include "app/businessdata/query_profiles.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"

namespace sellbox::app::businessdata {
namespace {

TEST(BizCapabilitiesList, CoversExactlyTheProfilesInProfileOrder) {
  const auto list = queryCapabilitiesList();
  EXPECT_EQ(list.Schema, "business-data-query-capabilities/v1");
  // Stops the test here when the list is empty, since front() and back() need at least one
  // element.
  ASSERT_FALSE(list.Capabilities.empty());
  EXPECT_EQ(list.Capabilities.front().Profile, "account_performance");
  EXPECT_EQ(list.Capabilities.back().Profile, "visitor_detail");
  std::vector<std::string> listed;
  for (const auto& row : list.Capabilities) listed.push_back(row.Profile);
  std::vector<std::string> profiles;
  // A profile added to queryProfiles() without a capability row, or the other way round, makes the
  // comparison below fail.
  for (const auto& [id, _] : queryProfiles()) profiles.push_back(id);
  EXPECT_EQ(listed, profiles);  // the map iterates in the same byte order
}

// The full dump of product_health checks the key order and the missing limitations key at once, as
// that row has no limitations. trade_orders covers the case where the key is present.
TEST(BizCapabilitiesList, JSONKeysAndAbsentLimitations) {
  const auto health = queryCapabilityJSON(*queryCapabilityFor("product_health"));
  EXPECT_EQ(health.dump(),
            R"({"profile":"product_health","source_class":"extended_local_source","grain":"snapshot",)"
            R"("metrics":["product_count","product_count_ratio","avg_visitors_snapshot","avg_business_leads_30d"],)"
            R"("dimensions":["metric_date","stage_code"]})");
  const auto trade = queryCapabilityJSON(*queryCapabilityFor("trade_orders"));
  EXPECT_EQ(trade["limitations"], (nlohmann::ordered_json{"not complete order history", "never sum across currencies"}));
  EXPECT_EQ(trade["source_class"], "fetch_all_parity");
}

TEST(BizCapabilitiesDocument, WholeListOneRowOrUnsupported) {
  const auto all = queryCapabilitiesDocument("  ");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)["schema"], "business-data-query-capabilities/v1");
  // Compared with the list and not with a fixed number, so adding a profile does not break this
  // line.
  EXPECT_EQ((*all)["capabilities"].size(), queryCapabilitiesList().Capabilities.size());

  const auto one = queryCapabilitiesDocument("  traffic_flow \t");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)["profile"], "traffic_flow");
  // A single row carries no schema key; this tells it from the whole document.
  EXPECT_FALSE(one->contains("schema"));

  const auto unknown = queryCapabilitiesDocument("ad_performance");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Find()->Message, "query profile is unsupported");
  EXPECT_EQ(errors::SubreasonOf(unknown.error()), "query_profile_invalid");
}

TEST(BizCapabilitiesValidate, RequestsAgainstTheContract) {
  // All 31 entries are the same name, so they break the uniqueness rule too. Expecting the limit
  // message shows that the size is tested first.
  const std::vector<std::string> thirtyOne(31, "sum_daily_visitors");
  struct Case {
    std::string Name;
    std::string Profile;
    std::vector<std::string> Metrics;
    std::vector<std::string> Dimensions;
    std::string Message;  // empty: passes
    std::string Subreason;
  };
  const std::vector<Case> cases = {
      {"supported lists pass", " traffic_channels ", {"sum_daily_visitors"}, {" channel_type ", "period"}, "", ""},
      {"unknown profile", "ad_performance", {}, {}, "query profile has no capability contract",
       "query_profile_invalid"},
      {"similar metric is refused", "traffic_channels", {"visitors"}, {},
       "query profile cannot supply required metric visitors", "query_capability_mismatch"},
      {"dimension mismatch names the dimension", "traffic_channels", {}, {"region"},
       "query profile cannot supply required dimension region", "query_capability_mismatch"},
      {"repeat after trimming", "traffic_channels", {}, {"channel_type", " channel_type "},
       "query capability values must be non-empty and unique", "query_capability_invalid"},
      {"blank entry", "traffic_channels", {"  "}, {}, "query capability values must be non-empty and unique",
       "query_capability_invalid"},
      {"31 valid entries", "traffic_channels", thirtyOne, {}, "query capability request accepts at most 30 values",
       "query_capability_invalid"},
      {"comparison is exact, not case-folded", "store_overview", {"Visitors"}, {},
       "query profile cannot supply required metric Visitors", "query_capability_mismatch"},
  };
  for (const auto& c : cases) {
    QueryRequest request;
    request.Profile = c.Profile;
    request.RequiredMetrics = c.Metrics;
    request.RequiredDimensions = c.Dimensions;
    const auto got = validateBusinessDataQueryCapabilityRequest(request);
    if (c.Message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(got.has_value()) << c.Name << ": " << got.error().Text();
      continue;
    }
    // An assertion and not an expectation, because the lines below call error(), which needs a
    // failed result. It ends the whole test, so later cases do not run.
    ASSERT_FALSE(got.has_value()) << c.Name;
    EXPECT_EQ(got.error().Find()->Message, c.Message) << c.Name;
    EXPECT_EQ(errors::SubreasonOf(got.error()), c.Subreason) << c.Name;
    // The broad reason is the same for each refused case; the subreason above is what tells them
    // apart.
    EXPECT_EQ(got.error().Find()->Reason, "invalid_parameter_value") << c.Name;
  }
}

// An empty request passes for each profile, and so does one naming all that its row lists. This
// also catches a row with repeated names or more than 30 of them; store_overview sits exactly at
// 30 metrics.
TEST(BizCapabilitiesValidate, EveryProfileAcceptsEmptyAndItsOwnFullLists) {
  for (const auto& row : queryCapabilitiesList().Capabilities) {
    QueryRequest request;
    request.Profile = row.Profile;
    EXPECT_TRUE(validateBusinessDataQueryCapabilityRequest(request).has_value()) << row.Profile;
    request.RequiredMetrics = row.Metrics;
    request.RequiredDimensions = row.Dimensions;
    EXPECT_TRUE(validateBusinessDataQueryCapabilityRequest(request).has_value()) << row.Profile;
  }
}

}  // namespace
}  // namespace sellbox::app::businessdata
