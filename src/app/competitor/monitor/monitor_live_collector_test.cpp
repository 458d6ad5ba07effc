#include "app/competitor/monitor/monitor_live_collector.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "competitoranalysis/evidence/shop_products.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using Json = nlohmann::ordered_json;

// Answers each call from a function of tool and parameters and records
// what was asked.
class FakeToolSource final : public MonitorToolSource {
 public:
  using Reply = std::function<std::string(std::string_view tool, const Json& params)>;
  explicit FakeToolSource(Reply reply) : reply_(std::move(reply)) {}

  std::expected<void, errors::Error> prepare(const ctx::Context&, std::string_view, std::vector<Json>&) override {
    return {};
  }
  std::expected<std::string, errors::Error> send(const ctx::Context&, std::string_view tool,
                                                 const Json& params) override {
    std::lock_guard lock(mu_);
    calls.push_back(std::string(tool) + " " + params.value("statDate", "") + " " + params.value("orderBy", ""));
    return reply_(tool, params);
  }

  std::mutex mu_;
  std::vector<std::string> calls;

 private:
  Reply reply_;
};

constexpr std::string_view kShopTool = "ulvo.advisor.data-compass-shop-product";

std::string shopReply(const Json& rows) { return Json{{"success", true}, {"data", {{"data", rows}}}}.dump(); }

ca::MonitorTarget productTarget() {
  ca::MonitorTarget t;
  t.Type = "product";
  t.ProductID = "1600123";
  t.ProductURL = "https://www.veltrix.com/product/1600123.html";
  t.Enabled = true;
  return t;
}

struct MonitorLiveCollectorTest : ::testing::Test {
  void SetUp() override {
    dir = (std::filesystem::temp_directory_path() /
           ("monitor-collector-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  LiveMonitorCollector collectorOver(std::shared_ptr<FakeToolSource> source) {
    return LiveMonitorCollector(
        [source](const ctx::Context&) -> std::expected<std::shared_ptr<MonitorToolSource>, errors::Error> {
          return source;
        });
  }

  std::string dir;
  ca::MonitorTime now = std::chrono::system_clock::now();
};

TEST(MonitorLiveDataFailureTest, RefusesBlockedAndNotLiveReplies) {
  struct Case {
    const char* reply;
    const char* tag;  // "" accepted
  };
  const Case cases[] = {
      {R"({"networkContext": {"bannedRegion": true}, "success": true})", "network_region_blocked"},
      {R"({"networkContext": {"bannedRegion": "true"}})", ""},
      {R"({"discovery": {}, "data": {"discovery": {"seedFallback": true, "liveProductCount": 0}}})",
       "live_data_unavailable"},
      {R"({"discovery": {}, "data": {"discovery": {"seedFallback": true, "liveReportedTotal": 3}}})", ""},
      {R"({"discovery": {"success": false, "liveProductCount": 9, "liveReportedTotal": 9}})",
       "live_data_unavailable"},
      {R"({"discovery": {"liveProductCount": 0}})", ""},
      {R"({"discovery": {"seedFallback": true, "liveProductCount": "5"}})", "live_data_unavailable"},
      {"not json", ""},
      {"[1]", ""},
  };
  for (const Case& c : cases) {
    const std::string got = monitorLiveDataFailure(c.reply);
    if (std::string_view(c.tag).empty()) {
      EXPECT_EQ(got, "") << c.reply;
    } else {
      EXPECT_NE(got.find(std::string("[monitor-freshness-failure:") + c.tag + "]"), std::string::npos) << c.reply;
    }
  }
}

TEST_F(MonitorLiveCollectorTest, ProductFoundOnlyAtTheLastDateKeepsItsFilesWithoutShowcaseFlags) {
  auto dates = ca::MonitorShopProductDateCandidates(now);
  ASSERT_TRUE(dates.has_value());
  const std::string last = dates->back();
  auto source = std::make_shared<FakeToolSource>([&](std::string_view, const Json& params) {
    if (params.value("statDate", "") != last) return shopReply(Json::array());
    return shopReply(Json::array({{{"productId", "1600123"}, {"isShowcase", true}, {"sumProdVisitorCnt", "4"}}}));
  });
  auto collector = collectorOver(source);
  auto result = collector.CollectMonitorTarget(ctx::Context::Background(), productTarget(), dir, now);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_TRUE(result->Snapshot);
  EXPECT_EQ(source->calls.size(), dates->size());
  const std::string body = strutil::ReadTestFile(dir + "/product.json");
  EXPECT_NE(body.find("1600123"), std::string::npos);
  EXPECT_EQ(body.find("isShowcase"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir + "/mcp-requests/product.json"));
}

TEST_F(MonitorLiveCollectorTest, BlockedRegionFailsAtOnceAndAFailedDateEndsTheSearch) {
  auto blocked = std::make_shared<FakeToolSource>([](std::string_view, const Json&) {
    return std::string(R"({"success": true, "networkContext": {"bannedRegion": true}})");
  });
  auto collector = collectorOver(blocked);
  auto result = collector.CollectMonitorTarget(ctx::Context::Background(), productTarget(), dir, now);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(ca::monitorCollectionFailureReason(result.error().Text()), "network_region_blocked");
  EXPECT_EQ(blocked->calls.size(), 1u);  // neither a second attempt nor another date

  // A store whose every source is refused fails with that refusal, not with
  // the builder's bare "all sources failed".
  ca::MonitorTarget store;
  store.Type = "store";
  store.DomainID = "acme";
  store.Domain = "acme.en.veltrix.com";
  store.Enabled = true;
  std::filesystem::create_directories(dir + "/s");
  auto storeResult = collector.CollectMonitorTarget(ctx::Context::Background(), store, dir + "/s", now);
  ASSERT_FALSE(storeResult.has_value());
  EXPECT_EQ(ca::monitorCollectionFailureReason(storeResult.error().Text()), "network_region_blocked")
      << storeResult.error().Text();

  auto dates = ca::MonitorShopProductDateCandidates(now);
  ASSERT_TRUE(dates.has_value());
  auto failing = std::make_shared<FakeToolSource>([&](std::string_view, const Json& params) {
    return params.value("statDate", "") == (*dates)[0] ? shopReply(Json::array()) : std::string("{\"success\":false}");
  });
  auto second = collectorOver(failing);
  std::filesystem::create_directories(dir + "/b");
  EXPECT_FALSE(second.CollectMonitorTarget(ctx::Context::Background(), productTarget(), dir + "/b", now).has_value());
  EXPECT_EQ(failing->calls.size(), 3u);  // T-2 once, T-3 twice, nothing after
}

TEST_F(MonitorLiveCollectorTest, StoreTakesTheFirstDateWithRowsAndSurvivesAFailedSupplier) {
  auto dates = ca::MonitorShopProductDateCandidates(now);
  ASSERT_TRUE(dates.has_value());
  const std::string t6 = (*dates)[4];
  auto source = std::make_shared<FakeToolSource>([&](std::string_view tool, const Json& params) {
    if (tool.ends_with("supplier-selection") || tool.ends_with("customer-profile")) {
      return std::string(R"({"success": false})");
    }
    if (params.value("statDate", "") != t6) return shopReply(Json::array());
    return shopReply(Json::array({{{"id", "77"}, {"is_showcase", 1}}}));
  });
  ca::MonitorTarget store;
  store.Type = "store";
  store.DomainID = "acme";
  store.Domain = "acme.en.veltrix.com";
  store.Enabled = true;
  auto collector = collectorOver(source);
  auto result = collector.CollectMonitorTarget(ctx::Context::Background(), store, dir, now);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_TRUE(result->Snapshot);
  const auto& calls = source->calls;
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::string(kShopTool) + " " + t6 + " crtTime"), calls.end());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.ends_with("crtOrd"); }), 5);
  EXPECT_FALSE(std::filesystem::exists(dir + "/supplier.json"));
  for (const char* name : {"/shop-top5.json", "/shop-new5.json"}) {
    const std::string body = strutil::ReadTestFile(dir + name);
    EXPECT_NE(body.find("77"), std::string::npos) << name;
    EXPECT_EQ(body.find("showcase"), std::string::npos) << name;
  }
}

TEST_F(MonitorLiveCollectorTest, CatalogLoadFailureIsSharedAndNotRepeated) {
  int loads = 0;
  LiveMonitorCollector collector(
      [&](const ctx::Context&) -> std::expected<std::shared_ptr<MonitorToolSource>, errors::Error> {
        ++loads;
        return std::unexpected(errors::New("catalog offline"));
      });
  for (const char* sub : {"/a", "/b"}) {
    auto result = collector.CollectMonitorTarget(ctx::Context::Background(), productTarget(), dir + sub, now);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "catalog offline");
  }
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace sellbox::app::competitor
