#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storeengine/catalog/catalog_columns.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SarowsTradeValue = jsonstrict::Value;

// A trade-list page holding the given order records.
SarowsTradeValue sarowsTradePage(std::string_view records) {
  return storetest::ParseJSON(std::string(R"({"data":{"tradeList":)") + std::string(records) + "}}");
}

struct SarowsTradeResult {
  std::vector<SarowsTradeValue> orders;
  std::vector<SarowsTradeValue> items;
};

// Both lists, each row checked to carry exactly its catalog columns.
SarowsTradeResult sarowsTradeRun(const LocalStoreAnalyticsPayloads& pages) {
  auto got = normalizeLocalStoreAnalyticsTradeRows(pages);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
  if (!got) return {};
  EXPECT_EQ(got->size(), 2U);
  SarowsTradeResult out{got->at("trade_orders"), got->at("trade_order_items")};
  for (const auto& row : out.orders) EXPECT_EQ(storetest::Keys(row), storetest::FixedColumnNames("trade_orders"));
  for (const auto& row : out.items) EXPECT_EQ(storetest::Keys(row), storetest::FixedColumnNames("trade_order_items"));
  return out;
}

// The run over one page holding order "A" of 2024-05-01 with `members`.
SarowsTradeResult sarowsTradeOneOrder(std::string_view members) {
  return sarowsTradeRun({sarowsTradePage(std::string(R"([{"orderId":"A","createDate":"2024-05-01",)") +
                                         std::string(members) + "}]")});
}

void sarowsTradeExpectColumns(const SarowsTradeValue& row, std::string_view expected) {
  const SarowsTradeValue want = storetest::ParseJSON(expected);
  for (auto it = want.begin(); it != want.end(); ++it) {
    EXPECT_EQ(row.at(it.key()), it.value()) << it.key() << " in " << row.dump();
  }
}

TEST(SarowsTradeCreation, TakesTheDayInUTCPlus8OrFails) {
  struct Case {
    const char* members;              // the creation members of order "A1"
    std::optional<std::string> date;  // nullopt: the dataset fails
  };
  const Case cases[] = {
      {R"("createDate":"2024-05-01 23:30:00")", "2024-05-01"},
      {R"("createDate":"2024-05-01T16:30:00Z")", "2024-05-02"},
      {R"("createDate":"2024-05-01T10:30:00-08:00")", "2024-05-02"},
      {R"("createDate":"2024-05-01T16:30:00")", std::nullopt},
      {R"("createDate":1714579200000)", "2024-05-02"},
      {R"("createDate":"1714579200")", "2024-05-02"},
      {R"("createDate":1000000000)", std::nullopt},
      {R"("createDate":null,"createdAt":"2024-05-03")", "2024-05-03"},
      {R"("create_time":"2024-05-04 08:00")", "2024-05-04"},
      {R"("createDate":"","createdAt":"2024-05-01 10:00:00")", std::nullopt},
      {R"("modifyDate":"2024-05-01 10:00:00")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const auto page = sarowsTradePage(std::string(R"([{"orderId":"A1",)") + c.members + "}]");
    if (!c.date) {
      auto got = normalizeLocalStoreAnalyticsTradeRows({page});
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), R"(trade order "A1" is missing a valid creation timestamp)");
      const auto* s = got.error().Find();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Subreason, "prepare_trade_created_at_missing");
      EXPECT_EQ(s->Reason, "invalid_parameter_value");
      continue;
    }
    const auto got = sarowsTradeRun({page});
    ASSERT_EQ(got.orders.size(), 1U);
    EXPECT_EQ(got.orders[0].at("created_date"), *c.date);
  }
}

TEST(SarowsTradeOrders, ReadsEveryColumnOfARecord) {
  const auto page = sarowsTradePage(R"([{
      "tradeId":"T-9","createDate":" 2024-05-01 23:30:00 ","modifiedAt":"2024-05-02","tradeStatus":"closed",
      "buyer":{"loginId":null,"id":42,"participantName":"Acme","countryName":"DE"},
      "businessType":"TA","channel":"web","origin":"","buyerTodo":"pay","sellerTodo":"ship",
      "fulfillmentChannel":"self","contractNumber":"C1","productCnt":"2",
      "payment":{"paidTransactionAmount":"1,234.50","receivedAmount":{"value":null,"amount":"100"}},
      "currencyCode":"EUR"}])");
  const auto got = sarowsTradeRun({page});
  ASSERT_EQ(got.orders.size(), 1U);
  sarowsTradeExpectColumns(got.orders[0], R"({"order_id":"T-9","created_date":"2024-05-01",
      "created_at":"2024-05-01 23:30:00","modified_at":"2024-05-02","status":"closed","buyer_id":"42",
      "buyer_name":"Acme","buyer_country":"DE","business_type":"TA","channel_type":"web","origin":null,
      "buyer_todo":"pay","seller_todo":"ship","fulfillment_channel":"self","contract_number":"C1",
      "product_count":2,"item_detail_state":"unobservable","currency":"EUR","total_amount":1234.5,
      "received_amount":100})");
  EXPECT_TRUE(got.items.empty());
}

TEST(SarowsTradeOrders, ReadsStatusFromItsFirstPresentSource) {
  struct Case {
    const char* members;
    SarowsTradeValue status;
  };
  const Case cases[] = {
      {R"("status":{"code":"paid"},"orderStatus":"other")", "paid"},
      {R"("status":{"label":"x"},"orderStatus":"other")", nullptr},
      {R"("status":null,"orderStatus":"waiting")", "waiting"},
      {R"("tradeStatus":"closed")", "closed"},
      {R"("status":3)", "3"},
      {R"("orderStatus":null,"tradeStatus":"closed")", "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const auto got = sarowsTradeOneOrder(c.members);
    ASSERT_EQ(got.orders.size(), 1U);
    EXPECT_EQ(got.orders[0].at("status"), c.status);
  }
}

TEST(SarowsTradeOrders, ReadsAmountsAndCurrencyFromPaymentThenRecord) {
  struct Case {
    const char* members;
    const char* want;
  };
  const Case cases[] = {
      {R"("payment":{"totalAmount":{"amount":10,"currency":{"currencyCode":"USD"}}})",
       R"({"total_amount":10,"received_amount":null,"currency":"USD"})"},
      {R"("currency":"CNY","payment":{"totalAmount":{"amount":10,"currency":{"currencyCode":"USD"}}})",
       R"({"total_amount":10,"currency":"CNY"})"},
      {R"("payment":{"note":"none"},"totalAmount":7)", R"({"total_amount":7,"received_amount":null,"currency":null})"},
      {R"("payment":{"paidOrderAmount":5})", R"({"total_amount":5,"received_amount":5})"},
      {R"("payment":{"paidOrderAmount":5,"paidTransactionAmount":6})", R"({"total_amount":6,"received_amount":5})"},
      {R"("payment":{"totalAmount":null},"totalAmount":"8","receivedAmount":{"value":2,"code":"GBP"})",
       R"({"total_amount":8,"received_amount":2,"currency":"GBP"})"},
      {R"("payment":"paid","paidOrderAmount":"$3")", R"({"total_amount":3,"currency":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const auto got = sarowsTradeOneOrder(c.members);
    ASSERT_EQ(got.orders.size(), 1U);
    sarowsTradeExpectColumns(got.orders[0], c.want);
  }
}

TEST(SarowsTradeItems, BuildsItemsFromTheSubjectDetails) {
  struct Case {
    const char* members;
    const char* order;
    std::vector<std::string> items;  // item columns, in order
  };
  const Case cases[] = {
      {R"("subjectMatter":{"productNum":3})", R"({"product_count":3,"item_detail_state":"unobservable"})", {}},
      {R"("subjectMatter":{"details":null})", R"({"product_count":null,"item_detail_state":"available"})", {}},
      {R"("subjectMatter":"text","productNum":1)", R"({"product_count":1,"item_detail_state":"unobservable"})", {}},
      {R"("productNum":2,"subjectMatter":{"productNum":9,"details":[
           {"name":"Bolt","productId":"P1","quantity":"2","unitPrice":1.5},
           "not an item",
           {"productName":"Nut","id":7,"count":4}]})",
       R"({"product_count":2,"item_detail_state":"available"})",
       {R"({"order_id":"A","created_date":"2024-05-01","item_index":0,"product_name":"Bolt","product_id":"P1",
            "quantity":2,"unit_price":1.5})",
        R"({"item_index":2,"product_name":"Nut","product_id":"7","quantity":4,"unit_price":null})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const auto got = sarowsTradeOneOrder(c.members);
    ASSERT_EQ(got.orders.size(), 1U);
    sarowsTradeExpectColumns(got.orders[0], c.order);
    ASSERT_EQ(got.items.size(), c.items.size());
    for (std::size_t i = 0; i < c.items.size(); ++i) sarowsTradeExpectColumns(got.items[i], c.items[i]);
  }
}

TEST(SarowsTradeOrders, KeepsTheLastRecordOfAnOrderWholeAndOrdersById) {
  const auto first = sarowsTradePage(R"([
      {"orderId":"B","createDate":"2024-05-01","origin":"old","subjectMatter":{"details":[{"name":"x"},{"name":"y"}]}},
      {"status":"no id and no creation time"},
      {"orderId":"A","createDate":"2024-05-03","subjectMatter":{"details":[{"name":"a"}]}}])");
  const auto second = storetest::ParseJSON(R"({"tradeList":[
      {"orderId":"B","createDate":"2024-05-02","subjectMatter":{"details":[{"name":"z"}]}},
      {"orderId":"","tradeId":"ignored"}]})");
  const auto got = sarowsTradeRun({first, second});
  ASSERT_EQ(got.orders.size(), 2U);
  sarowsTradeExpectColumns(got.orders[0], R"({"order_id":"A","created_date":"2024-05-03"})");
  // Nothing of the earlier record survives, not even columns the later lacks.
  sarowsTradeExpectColumns(got.orders[1], R"({"order_id":"B","created_date":"2024-05-02","origin":null})");
  ASSERT_EQ(got.items.size(), 2U);
  sarowsTradeExpectColumns(got.items[0], R"({"order_id":"A","item_index":0,"product_name":"a"})");
  sarowsTradeExpectColumns(got.items[1], R"({"order_id":"B","created_date":"2024-05-02","product_name":"z"})");
}

TEST(SarowsTradeOrders, FindsRecordsOnlyUnderTheFirstExistingTradePath) {
  const char* const pages[] = {
      R"([{"orderId":"A","createDate":"2024-05-01"}])",
      R"({"data":{"tradeList":[]},"trades":[{"orderId":"A","createDate":"2024-05-01"}]})",
      R"({"items":[{"orderId":"A","createDate":"2024-05-01"}]})",
  };
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    const auto got = sarowsTradeRun({storetest::ParseJSON(page)});
    EXPECT_TRUE(got.orders.empty());
    EXPECT_TRUE(got.items.empty());
  }
  const auto got = sarowsTradeRun({storetest::ParseJSON(R"({"data":{"trades":[{"id":"Z","createDate":"2024-05-01"}]}})")});
  ASSERT_EQ(got.orders.size(), 1U);
  EXPECT_EQ(got.orders[0].at("order_id"), "Z");
}

}  // namespace
}  // namespace sellbox::storeengine
