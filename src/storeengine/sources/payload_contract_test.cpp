#include "storeengine/sources/payload_contract.hpp"
#include "storeengine/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sellbox::storeengine {
namespace {

// "" when accepted, else "<reason>/<subreason>".
std::string sacpcVerdict(const std::expected<void, errors::Error>& verdict) {
  if (verdict) return "";
  const errors::Structured* s = verdict.error().Find();
  return s == nullptr ? std::string("?") : s->Reason + "/" + s->Subreason;
}

LocalStoreAnalyticsSourceAdapter sacpcAdapter(std::string name, bool paged = false) {
  LocalStoreAnalyticsSourceAdapter adapter;
  adapter.Name = std::move(name);
  adapter.Role = "primary";
  if (paged) {
    LocalStoreAnalyticsPaginationAdapter pagination;
    pagination.Kind = "page";
    adapter.Pagination = std::move(pagination);
  }
  return adapter;
}

LocalStoreAnalyticsSourcePage sacpcPage(const std::string& payload, const std::vector<std::string>& items = {}) {
  LocalStoreAnalyticsSourcePage page;
  page.Payload = storetest::ParseJSON(payload);
  for (const auto& item : items) page.Items.push_back(storetest::ParseJSON(item));
  return page;
}

TEST(SacontractPayloadContract, BusinessSuccess) {
  struct Case {
    const char* payload;
    const char* verdict;
  };
  const Case cases[] = {
      {R"({"success":false})", "source_business_failure/business_success_false"},
      {R"({"success":true,"isSuccess":"0"})", "source_business_failure/business_success_false"},
      {R"({"success":0,"status":" Rejected "})", "source_business_failure/business_status_failed"},
      {R"({"errorCode":"0","error_code":"E42"})", "source_business_failure/business_error_code"},
      {R"({"errorCode":" SUCCESS ","status":"ok"})", ""},
      {R"([{"success":false}])", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sacpcVerdict(validateLocalStoreAnalyticsBusinessSuccess("shop_flow", storetest::ParseJSON(c.payload))), c.verdict)
        << c.payload;
  }
  auto failed = validateLocalStoreAnalyticsBusinessSuccess("shop_flow", storetest::ParseJSON(R"({"status":"FAILED"})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Find()->Message, "source adapter \"shop_flow\" returned business status \"failed\"");
}

TEST(SacontractPayloadContract, PageVerdictsByAdapter) {
  struct Case {
    const char* adapter;
    bool paged;
    const char* dataset;
    const char* params;
    const char* payload;
    std::vector<std::string> items;
    const char* verdict;
  };
  const Case cases[] = {
      {"shop_flow", false, "", "{}", "{}", {}, "source_contract_invalid/empty_payload"},
      {"shop_flow", false, "", "{}", "[]", {}, "source_contract_invalid/empty_payload"},
      {"unknown_adapter", false, "", "{}", R"({"x":1})", {}, ""},
      {"ads_report", false, "", "{}", R"({"data":{"invoke":{"entityType":"report_sql"}}})", {}, ""},
      {"ads_report", false, "", "{}", R"({"data":{"x":1}})", {}, "source_contract_invalid/ads_report_sql_link_missing"},
      {"ads_report_sql", false, "ad_performance", "{}", R"({"data":{"x":1}})", {},
       "source_contract_invalid/ads_rows_missing"},
      {"shop_region_country", false, "", R"({"dimensionType":"  "})", R"({"data":[{"country":"US","uv":1}]})", {},
       "source_contract_invalid/buyer_region_shape_invalid"},
      {"communication_contacts", false, "", "{}", R"({"data":{"contacts":[{"id":"a"}]}})", {}, ""},
      {"communication_contacts", false, "", "{}", R"({"other":1})", {}, "source_contract_invalid/contacts_shape_invalid"},
      {"recent_conversations_summary", false, "", "{}", R"({"conversations":[1]})", {},
       "source_contract_invalid/recent_conversations_shape_invalid"},
      {"conversations", false, "communication_conversations", "{}", R"({"list":[{"conversationId":"c"}]})", {}, ""},
      {"conversations", false, "communication_conversations", "{}", R"({"list":"none"})", {},
       "source_contract_invalid/conversations_shape_invalid"},
      {"contacts", false, "communication_contacts", "{}", R"({"items":{"id":1}})", {}, ""},
      {"shop_summary", false, "", "{}", R"({"data":{"statDate":"2024-01-02","uvCnt":3}})", {}, ""},
      {"shop_summary", false, "", "{}", R"({"data":{"uvCnt":3}})", {}, "source_contract_invalid/shop_summary_shape_invalid"},
      {"shop_region_country", false, "", "{}", R"({"data":[{"country":"US","uv":1}]})", {},
       "source_contract_invalid/buyer_region_shape_invalid"},
      {"shop_diagnostics", false, "", "{}", R"({"data":{"x":1}})", {}, "source_contract_invalid/diagnostic_rows_missing"},
      {"visitor_list", false, "visitor_detail", "{}", R"({"data":{"x":1}})", {},
       "source_contract_invalid/visitor_detail_business_keys_incomplete"},
      {"shop_product", false, "", "{}", R"({"data":{"x":1}})", {}, "source_contract_invalid/product_rows_incomplete"},
      {"shop_product", false, "store_overview", "{}", R"({"data":{"x":1}})", {},
       "source_contract_invalid/store_overview_metrics_incomplete"},
      // Paged adapters: only the items count; an empty page passes.
      {"conversation_list", true, "communication_conversations", "{}", "{}", {}, ""},
      {"conversation_list", true, "communication_conversations", "{}", "{}",
       {R"({"conversationId":"c1"})", R"({"conversationId":{"id":1}})"},
       "source_contract_invalid/conversation_id_missing"},
      {"conversation_list", true, "unlisted_dataset", "{}", "{}", {"1"}, ""},
      {"trade_list", true, "trade_orders", "{}", "{}", {"{}"}, "source_contract_invalid/trade_row_business_keys_incomplete"},
      // Business failure comes before every shape rule.
      {"trade_list", true, "trade_orders", "{}", R"({"success":false})", {}, "source_business_failure/business_success_false"},
  };
  for (const Case& c : cases) {
    const auto verdict = validateLocalStoreAnalyticsSourcePayload(sacpcAdapter(c.adapter, c.paged), storetest::ParseJSON(c.params),
                                                                  c.dataset, sacpcPage(c.payload, c.items));
    EXPECT_EQ(sacpcVerdict(verdict), c.verdict) << c.adapter << " " << c.payload;
  }
}

TEST(SacontractPayloadContract, AsyncTasksGateTheChecks) {
  const auto adapter = sacpcAdapter("shop_flow");
  auto page = sacpcPage(R"({"success":false})");
  page.Task = LocalStoreAnalyticsSourceTask{.Status = "running", .SuccessStates = {}};
  EXPECT_EQ(sacpcVerdict(validateLocalStoreAnalyticsSourcePayload(adapter, storetest::ParseJSON("{}"), "", page)), "");
  page.Task->SuccessStates = {"done"};
  EXPECT_EQ(sacpcVerdict(validateLocalStoreAnalyticsSourcePayload(adapter, storetest::ParseJSON("{}"), "", page)),
            "source_business_failure/business_success_false");
  page.Payload = storetest::ParseJSON("{}");  // empty, but the task is still running
  EXPECT_EQ(sacpcVerdict(validateLocalStoreAnalyticsSourcePayload(adapter, storetest::ParseJSON("{}"), "", page)), "");
  page.Task->Status = " DONE ";
  EXPECT_EQ(sacpcVerdict(validateLocalStoreAnalyticsSourcePayload(adapter, storetest::ParseJSON("{}"), "", page)),
            "source_contract_invalid/empty_payload");
}

TEST(SacontractPayloadContract, AdsHintShowsShapeNotValues) {
  const auto params = storetest::ParseJSON(R"({"filters":{"tableName":"t","sql1":"x"},"entityType":"report_sql"})");
  const std::string hint = localStoreAnalyticsAdsRowsMissingHint(
      storetest::ParseJSON(R"({"success":true,"data":{"rows":[],"secret":"<k&v>","meta":"x"}})"), params);
  EXPECT_EQ(hint,
            "ads report_sql returned no parseable metric rows; safe_shape="
            R"({"candidate_rows":0,"filters_keys":["sql1","tableName"],"param_keys":["entityType","filters"],)"
            R"("payload_shape":{"keys":["meta","rows","secret"],"rows":{"len":0,"type":"array"},"type":"object"}})");
  auto refused = validateLocalStoreAnalyticsSourcePayload(sacpcAdapter("ads_report_sql"), params, "ad_performance",
                                                          sacpcPage(R"({"data":{"x":1}})"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Find()->Hint.find("safe_shape="), std::string::npos);

  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsPayloadShape(storetest::ParseJSON(R"({"data":{"list":[{"items":[1]}]}})"), 0),
                               {.sort_keys = true}),
            R"({"data":{"keys":["list"],"list":{"first":"object","len":1,"type":"array"},"type":"object"},)"
            R"("keys":["data"],"type":"object"})");
}

TEST(SacontractPayloadContract, ImportableAndLineage) {
  auto primary = sacpcAdapter("shop_flow");
  auto dependency = sacpcAdapter("ads_report");
  dependency.Role = "dependency";
  auto identity = sacpcAdapter("member_identity");
  auto async = sacpcAdapter("report_task");
  LocalStoreAnalyticsAsyncAdapter task;
  task.Success = {"SUCCESS"};
  async.Async = std::move(task);

  auto plain = sacpcPage(R"({"invokeStatus":"success"})");
  auto pending = sacpcPage(R"({"invokeStatus":"running"})");
  auto tasked = sacpcPage("{}");
  tasked.Task = LocalStoreAnalyticsSourceTask{.Status = "done", .SuccessStates = {"Done"}};
  auto taskNoStates = sacpcPage("{}");
  taskNoStates.Task = LocalStoreAnalyticsSourceTask{.Status = "done", .SuccessStates = {}};

  EXPECT_TRUE(localStoreAnalyticsSourcePageImportable(primary, plain));
  EXPECT_FALSE(localStoreAnalyticsSourcePageImportable(dependency, plain));
  EXPECT_FALSE(localStoreAnalyticsSourcePageImportable(identity, plain));
  EXPECT_TRUE(localStoreAnalyticsSourcePageImportable(async, plain));
  EXPECT_FALSE(localStoreAnalyticsSourcePageImportable(async, pending));
  EXPECT_TRUE(localStoreAnalyticsSourcePageImportable(primary, tasked));
  EXPECT_FALSE(localStoreAnalyticsSourcePageImportable(primary, taskNoStates));

  auto lineage = localStoreAnalyticsArtifactLineage(
      storetest::ParseJSON(R"({"endDate":"2024-01-31","queryDate":null,"accessToken":"s3cr3t","other":1})"));
  ASSERT_TRUE(lineage.has_value());
  EXPECT_EQ((*lineage)["endDate"], "2024-01-31");
  EXPECT_TRUE(lineage->contains("queryDate"));
  EXPECT_FALSE(lineage->contains("other"));
  ASSERT_TRUE(lineage->contains("params"));
  EXPECT_EQ(jsonstrict::Encode((*lineage)["params"]).find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace sellbox::storeengine
