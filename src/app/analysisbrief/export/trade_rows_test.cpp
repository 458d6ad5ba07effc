// Pins the trade export's rows: which orders paid evidence keeps, one row per item with order-level amounts, the
// exact undelivered scope, summaries counting orders once, and enrichment that pages product lists until a short
// or repeated page and leaves rows for the unavailable mark when it fails. AbtradeRowsFixture answers product-list
// calls through a handler the test sets.
#include "app/analysisbrief/export/trade_rows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "storedata/executor.hpp"
#include "app/analysisbrief/export/export_test_support.hpp"
#include "app/analysisbrief/export/trade_export.hpp"
#include "errors/error.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"
#include "ir/test_support.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using AbtradeRowsJSON = jsonstrict::Value;
using namespace std::chrono_literals;

AbtradeRowsJSON abtradeRowsParse(const char* text) { return AbtradeRowsJSON::parse(text); }

// One advisor tool is enough for the enrichment tests below, since product paging is the sole
// thing they call through the executor.
ir::Catalog abtradeRowsCatalog() {
  return ir::testing::ulvoCatalog(
      {ir::testing::objectTool("advisor", "data-compass-shop-product", "data_compass_shop_product")}, "Ulvo");
}

// Answers product-list calls through `handler`.
struct AbtradeRowsFixture {
  ir::Catalog catalog = abtradeRowsCatalog();
  // Read through the fixture on each call, so a test can assign it after construction. An empty
  // std::function throws when called, so it must be set before an enrichment that is expected to
  // page.
  std::function<std::expected<AbtradeRowsJSON, errors::Error>(const AbtradeRowsJSON&)> handler;
  // The callback captures the address of this fixture. A copied or moved fixture would share a
  // runner that still calls the first object's handler, so each test keeps its fixture in place as
  // a local.
  std::shared_ptr<executor::testing::ScriptedRunner> runner = std::make_shared<executor::testing::ScriptedRunner>(
      exporttest::answerByParams([this](const AbtradeRowsJSON& params) { return handler(params); }));
  storedata::AnalysisBriefExecutor exec() const { return exporttest::executorOver(catalog, runner); }
};

// A product page: `count` filler rows, with `extra` placed first.
AbtradeRowsJSON abtradeRowsProductPage(int page, int count, std::vector<AbtradeRowsJSON> extra = {}) {
  AbtradeRowsJSON rows = AbtradeRowsJSON::array();
  for (auto& e : extra) rows.push_back(e);
  // Counting starts after the extras so that the page has `count` rows in total: page 8 with count
  // 3 and one extra holds the extra, filler-8-1 and filler-8-2. The row total matters because a
  // page under 20 rows ends the scan.
  for (int i = static_cast<int>(rows.size()); i < count; ++i) {
    // The page number is part of the id so that two full filler pages differ and are not taken for
    // a repeated page.
    rows.push_back({{"id", "filler-" + std::to_string(page) + "-" + std::to_string(i)}});
  }
  return {{"data", rows}};
}

// The missing reason starts empty, so whatever a test finds there later was put there by the
// function under test. The default title is not empty, which keeps enrichment from filling it;
// pass "" to test the fill.
AbtradeRowsJSON abtradeRowsItemRow(const char* id, const char* title = "T") {
  return {{"order_id", "o1"}, {"product_id", id}, {"product_title", title}, {"missing_reason", ""}};
}

// Payment evidence is a positive received amount (0 fails, the text "0.01" passes), a paid payment
// status inside `payment` or at the top level, or a pay date that is not empty. The last case
// shows that an order status of "paid" is not evidence by itself. The accepted statuses appear in
// upper, mixed and lower case.
TEST(AbtradeRowsTest, PaidEvidenceDecidesWhichOrdersAreKept) {
  struct Case {
    const char* order;
    bool paid;
  } cases[] = {
      {R"({"id":"a","payment":{"receivedAmount":{"amount":0},"status":"wait_buyer_pay"}})", false},
      {R"({"id":"a","payment":{"status":"TRADE_SUCCESS"}})", true},
      {R"({"id":"a","payment":{"receivedAmount":{"amount":"0.01"}}})", true},
      {R"({"id":"a","payment":{"paymentStatus":"Paid"}})", true},
      {R"({"id":"a","paymentStatus":"success"})", true},
      {R"({"id":"a","payDate":"2024-01-01 10:00:00"})", true},
      {R"({"id":"a","payment":{"firstPayDate":""},"status":{"status":"paid"}})", false},
  };
  for (const auto& c : cases) {
    auto out = flattenPaidAnalysisBriefTradeOrders({abtradeRowsParse(c.order)});
    EXPECT_EQ(out.orders.size(), c.paid ? 1u : 0u) << c.order;
    EXPECT_TRUE(out.rows.empty()) << "no items, no rows: " << c.order;
  }
}

// The order mixes forms on purpose: a padded trade id, one amount as text and one as a number, two
// spellings of the name and image fields, and an array element that is no item. It carries no pay
// date, so the transaction time falls back to the creation date and the basis column says so.
TEST(AbtradeRowsTest, PaidOrderYieldsOneRowPerItemWithOrderLevelAmounts) {
  auto order = abtradeRowsParse(R"({
    "tradeId": " T1 ", "status": "shipped", "createDate": "2024-03-01 10:00:00",
    "payment": {"receivedAmount": {"amount": "90.5", "currency": {"currencyCode": "USD"}},
                "totalAmount": {"amount": 100}},
    "subjectMatter": {"details": [
      {"productId": "P1", "name": " Lamp ", "sku": "L-1", "qty": 2, "url": "https://x/p1"},
      "not an item",
      {"productId": "0", "productName": "Bulb", "image": "https://x/b.jpg"}
    ]}})");
  auto out = flattenPaidAnalysisBriefTradeOrders({order});
  ASSERT_EQ(out.rows.size(), 2u);
  const auto& a = out.rows[0];
  const auto& b = out.rows[1];
  // The detail layout in workbook.cpp has 22 widths as well, and its format letters are column
  // positions. A column added or moved here has to be matched there.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_EQ(a["order_id"], "T1");
  EXPECT_EQ(a["order_status"], "shipped");  // top-level text status when status.status is absent
  EXPECT_EQ(a["transaction_time"], "2024-03-01 10:00:00");
  EXPECT_EQ(a["transaction_time_basis"], "order_create_time");
  EXPECT_EQ(a["currency"], "USD");
  EXPECT_EQ(a["order_item_index"], 1);
  EXPECT_EQ(b["order_item_index"], 3);  // the non-object element still counts
  // Both rows repeat the full order amounts, so adding up rows would count this order twice; the
  // summary has to count by order id instead.
  for (const auto* row : {&a, &b}) {
    EXPECT_DOUBLE_EQ((*row)["order_total_amount"].get<double>(), 100);
    EXPECT_DOUBLE_EQ((*row)["order_received_amount"].get<double>(), 90.5);
  }
  EXPECT_EQ(a["product_title"], "Lamp");
  EXPECT_DOUBLE_EQ(a["quantity"].get<double>(), 2);
  EXPECT_EQ(a["historical_product_url"], "https://x/p1");
  EXPECT_EQ(a["missing_reason"], "");
  // A product id of "0" stands for no id and becomes empty text, which is also why the missing
  // reason below names the product id. The absent quantity reads as 0.
  EXPECT_EQ(b["product_id"], "");
  EXPECT_DOUBLE_EQ(b["quantity"].get<double>(), 0);
  EXPECT_EQ(b["historical_image"], "https://x/b.jpg");
  // Reasons are joined with ";" in a fixed order. Row `a` has both an id and a sku, so its reason
  // stays empty.
  EXPECT_EQ(b["missing_reason"], "historical_order_has_no_product_id;historical_order_has_no_product_model");
  EXPECT_EQ(b["current_product_url"], "");
}

// Of the four orders just the first two are undelivered. Order 3 fails because the status is
// compared with its case, and order 4 because its status is plain text instead of an object with a
// nested status.
TEST(AbtradeRowsTest, UndeliveredScopeIsExactAndNamesMissingSourceFields) {
  std::vector<AbtradeRowsJSON> orders = {
      abtradeRowsParse(R"({"id":"1","status":{"status":"undeliver"},"seller":" Ann ","exportServiceType":"DDP"})"),
      abtradeRowsParse(R"({"id":"2","status":{"status":"wait_seller_ship"},"seller":7})"),
      abtradeRowsParse(R"({"id":"3","status":{"status":"WAIT_SELLER_SHIP"}})"),
      abtradeRowsParse(R"({"id":"4","status":"undeliver"})"),
  };
  auto undelivered = projectAnalysisBriefTradeOrders(orders, true);
  ASSERT_EQ(undelivered.rows.size(), 2u);
  ASSERT_EQ(undelivered.orders.size(), 2u);
  EXPECT_EQ(undelivered.rows[0]["salesperson"], "Ann");
  // Each undelivered row carries this reason, even when all source fields are present, because the
  // goods have not left yet.
  EXPECT_EQ(undelivered.rows[0]["missing_reason"], "actual_shipment_time:not_shipped");
  EXPECT_EQ(undelivered.rows[1]["salesperson"], "");  // a number is no salesperson
  EXPECT_EQ(undelivered.rows[1]["missing_reason"],
            "actual_shipment_time:not_shipped;salesperson:source_unavailable;export_service_type:source_unavailable");
  // The undelivered scope has four more columns than the full scope, which has 6 as checked below.
  EXPECT_EQ(undelivered.rows[0].size(), 10u);

  auto all = projectAnalysisBriefTradeOrders(orders, false);
  ASSERT_EQ(all.rows.size(), 4u);
  EXPECT_EQ(all.rows[0].size(), 6u);
  EXPECT_EQ(all.rows[3]["order_status"], "");  // no top-level fallback outside the paid scope
}

// The input puts P2 first and P1 last, so the expected order P1, P2, then the empty id shows that
// groups are sorted by id with nameless products at the end. The id " P2" joins P2 because ids are
// trimmed before grouping.
TEST(AbtradeRowsTest, SummariesGroupByProductAndCountOrdersOnce) {
  auto row = [](const char* order, const char* id, const char* title, double received, double qty,
                const char* currentURL, const char* historicalURL) {
    return AbtradeRowsJSON{{"order_id", order},         {"product_id", id},
                           {"product_title", title},     {"product_model", "M"},
                           {"order_received_amount", received}, {"quantity", qty},
                           {"current_product_url", currentURL}, {"historical_product_url", historicalURL},
                           {"current_image", ""},        {"historical_image", "img"},
                           {"product_type", "t"},        {"product_level", "l"},
                           {"missing_reason", "r1"}};
  };
  std::vector<AbtradeRowsJSON> rows = {
      row("o1", "P2", "Two", 50, 1, "", "https://old/p2"),
      row("o1", "P2", "Two again", 50, 3, "https://new/p2", ""),
      row("o2", " P2", "Two", 20, 1, "", ""),
      row("o3", "", "Nameless", 7, 1, "", ""),
      row("o4", "P1", "One", 5, 2, "https://new/p1", ""),
  };
  auto summary = summarizeAnalysisBriefTradeDetails(rows);
  ASSERT_EQ(summary.size(), 3u);
  EXPECT_EQ(summary[0]["product_id"], "P1");
  EXPECT_EQ(summary[1]["product_id"], "P2");
  EXPECT_EQ(summary[2]["product_id"], "");
  EXPECT_EQ(summary[2]["product_title"], "Nameless");
  const auto& p2 = summary[1];
  EXPECT_EQ(p2.size(), 12u);
  // P2 has three rows but two orders. Order o1 gives its 50 once although it has two rows, and o2
  // adds 20, which makes 70. Quantities belong to items, so all three count: 1 + 3 + 1 = 5.
  EXPECT_EQ(p2["transaction_order_count"], 2);
  EXPECT_DOUBLE_EQ(p2["order_received_amount_reference"].get<double>(), 70);
  EXPECT_DOUBLE_EQ(p2["item_quantity"].get<double>(), 5);
  EXPECT_EQ(p2["product_title"], "Two");           // from the first row of the group
  // The second P2 row does have a current link, yet the group keeps the link worked out from its
  // first row.
  EXPECT_EQ(p2["product_url"], "https://old/p2");  // historical link when no current one
  EXPECT_EQ(p2["main_image"], "img");
  // The three rows share the reason r1, and the group shows it once.
  EXPECT_EQ(p2["missing_reason"], "r1");
}

// A failed enrichment gives "unavailable" even if no field is missing, while an empty summary
// needs no enrichment and stays a success. The single-space image shows that blank text counts as
// missing.
TEST(AbtradeRowsTest, DeliveryStatusFollowsEnrichmentAndMissingFields) {
  auto full = AbtradeRowsJSON{{"product_url", "u"}, {"main_image", "i"}, {"product_type", "t"}, {"product_level", "l"}};
  auto noImage = full;
  noImage["main_image"] = " ";
  struct Case {
    std::vector<AbtradeRowsJSON> summary;
    bool failed;
    const char* status;
    const char* enrichment;
    std::size_t warnings;
    std::int64_t missingImages;
  } cases[] = {
      {{}, false, "success", "not_required", 0, 0},
      {{full}, true, "partial_success", "unavailable", 1, 0},
      {{full, noImage}, false, "partial_success", "partial", 1, 1},
      {{full}, false, "success", "success", 0, 0},
  };
  for (const auto& c : cases) {
    auto st = tradeDeliveryStatusFor(c.summary, c.failed);
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(st.enrichmentStatus, c.enrichment);
    EXPECT_EQ(st.warnings.size(), c.warnings);
    // The four counters are present even for an empty summary, so a reader can look up a field
    // without testing for it first.
    EXPECT_EQ(st.missingFieldCounts.size(), 4u);
    EXPECT_EQ(st.missingFieldCounts["main_image"], c.missingImages);
  }
}

// The handler ignores the page number, so page 2 equals page 1 and the scan must end there.
// Product B is never found, so without that stop the scan would go on towards the cap of 500
// pages.
TEST(AbtradeRowsTest, EnrichmentFillsFoundProductsAndStopsAtARepeatedPage) {
  AbtradeRowsFixture fx;
  const auto productA = abtradeRowsParse(
      R"({"productId":"A","detailUrl":"https://shop/a","cateName":"Lamps","prodLevel3":"L3","prodName":"Lamp A"})");
  fx.handler = [&](const AbtradeRowsJSON&) -> std::expected<AbtradeRowsJSON, errors::Error> {
    return abtradeRowsProductPage(1, 20, {productA});  // every page the same
  };
  TradeExport exp;
  exp.Details = {abtradeRowsItemRow("A", ""), abtradeRowsItemRow("B"), abtradeRowsItemRow("")};
  // The end date is exclusive, so the statistics date sent is the day before it. For 1 March 2024
  // that is 29 February, which also covers the leap day.
  const auto end = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1);
  ASSERT_FALSE(enrichAnalysisBriefTradeProducts(fx.exec(), 500, end, exp));

  // One batch of six pages went out at once; the scan read two of them.
  ASSERT_EQ(fx.runner->callCount(), 6u);
  for (const auto& params : fx.runner->params()) {
    EXPECT_EQ(params["statDate"], "2024-02-29");
    EXPECT_EQ(params["pageSize"], 20);
    EXPECT_EQ(params["orderBy"], "views");
  }
  const auto& a = exp.Details[0];
  EXPECT_EQ(a["current_product_url"], "https://shop/a");
  EXPECT_EQ(a["product_type"], "Lamps");
  EXPECT_EQ(a["product_level"], "L3");
  EXPECT_EQ(a["product_title"], "Lamp A");  // filled only because it was empty
  // Product A is found but its JSON has no image field, so the row gets its link, type and level
  // and a reason for the image alone.
  EXPECT_EQ(a["missing_reason"], "current_product_image_missing");
  EXPECT_EQ(exp.Details[1]["missing_reason"], "current_product_not_found");
  // A row without a product id is marked too once the scan has run, unlike the next test, where no
  // row has an id and the scan is skipped.
  EXPECT_EQ(exp.Details[2]["missing_reason"], "current_product_not_found");
}

// Page 8 lies in the second batch, so this covers a scan that crosses a batch boundary and still
// finds a product on the short last page.
TEST(AbtradeRowsTest, EnrichmentPagesUntilAShortPageAndSkipsWhenNothingIsWanted) {
  AbtradeRowsFixture fx;
  fx.handler = [&](const AbtradeRowsJSON& params) -> std::expected<AbtradeRowsJSON, errors::Error> {
    const int page = params["pageNo"].get<int>();
    if (page == 8) return abtradeRowsProductPage(page, 3, {abtradeRowsParse(R"({"id":"B","prodImage":"i"})")});
    // Pages before 8 are full and differ from each other, so neither stop rule applies early.
    // Later pages are empty, since the rest of the batch is still requested.
    return abtradeRowsProductPage(page, page > 8 ? 0 : 20);
  };
  const auto end = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1);
  TradeExport none;
  none.Details = {abtradeRowsItemRow("")};
  ASSERT_FALSE(enrichAnalysisBriefTradeProducts(fx.exec(), 500, end, none));
  // With no product id to look up, no call is made and the row is left as it was, without even a
  // "not found" reason.
  EXPECT_TRUE(fx.runner->calls().empty());
  EXPECT_EQ(none.Details[0]["missing_reason"], "");

  TradeExport exp;
  exp.Details = {abtradeRowsItemRow("B")};
  ASSERT_FALSE(enrichAnalysisBriefTradeProducts(fx.exec(), 500, end, exp));
  EXPECT_EQ(fx.runner->callCount(), 12u);  // pages 1-6, then 7-12; page 8 is short
  EXPECT_EQ(exp.Details[0]["current_image"], "i");
  EXPECT_EQ(exp.Details[0]["missing_reason"], "current_product_url_missing");

  // The page cap bounds the batches.
  fx.runner->clear();
  TradeExport capped;
  // Product Z is on no page and pages 1 to 4 are full, so the cap of 4 is what ends the scan. It
  // also cuts the first batch from six calls to four, and reaching it is not an error.
  capped.Details = {abtradeRowsItemRow("Z")};
  ASSERT_FALSE(enrichAnalysisBriefTradeProducts(fx.exec(), 4, end, capped));
  EXPECT_EQ(fx.runner->callCount(), 4u);
}

// Page 1 already returns product A when page 2 fails. The rows must still equal the copy taken
// before the call, so results may be applied only after the whole scan has succeeded.
TEST(AbtradeRowsTest, FailedEnrichmentLeavesRowsForTheUnavailableMark) {
  AbtradeRowsFixture fx;
  fx.handler = [&](const AbtradeRowsJSON& params) -> std::expected<AbtradeRowsJSON, errors::Error> {
    if (params["pageNo"] == 2) return std::unexpected(errors::New("upstream down"));
    return abtradeRowsProductPage(1, 20, {abtradeRowsParse(R"({"id":"A","detailUrl":"u"})")});
  };
  TradeExport exp;
  exp.Details = {abtradeRowsItemRow("A"), abtradeRowsItemRow("")};
  const auto before = exp.Details;
  const auto end = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1);
  errors::Error err = enrichAnalysisBriefTradeProducts(fx.exec(), 500, end, exp);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("upstream down"), std::string::npos);
  EXPECT_EQ(exp.Details, before);

  markAnalysisBriefTradeEnrichmentUnavailable(exp.Details);
  // The mark goes only to rows that have a product id; the row with an empty id had nothing to
  // look up and keeps its empty reason.
  EXPECT_EQ(exp.Details[0]["missing_reason"], "current_product_lookup_unavailable");
  EXPECT_FALSE(exp.Details[0].contains("current_product_url"));  // current fields stay as they were
  EXPECT_EQ(exp.Details[1]["missing_reason"], "");

  // A context that has already ended fails before any call.
  fx.runner->clear();
  std::stop_source stopped;
  stopped.request_stop();
  // The stopped context is set on a local executor, so the fixture itself does not change.
  auto ex = fx.exec();
  ex.ctx = ctx::Context::Background().WithStopToken(stopped.get_token());
  TradeExport late;
  late.Details = {abtradeRowsItemRow("A")};
  EXPECT_TRUE(enrichAnalysisBriefTradeProducts(ex, 500, end, late));
  EXPECT_TRUE(fx.runner->calls().empty());
}

// The scope selects which notes appear, and the vectors are compared in order, so moving a note
// fails the test as well as dropping one. An empty scope means the paid export.
TEST(AbtradeRowsTest, MethodologyNotesByScope) {
  const auto start = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29);
  const auto end = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1);
  auto items = [&](std::string_view scope) {
    std::vector<std::string> out;
    for (const auto& note : tradeMethodologyNotes(start, end, scope)) {
      // Three members per note, as many as the notes layout in workbook.cpp has widths.
      EXPECT_EQ(note.size(), 3u);
      out.push_back(note["item"]);
    }
    return out;
  };
  EXPECT_EQ(items("all"), (std::vector<std::string>{"date_range", "order_scope"}));
  EXPECT_EQ(items("undeliver"), (std::vector<std::string>{"date_range", "actual_shipment_time", "source_fields"}));
  EXPECT_EQ(items(""), (std::vector<std::string>{"date_range", "paid_filter", "amount_basis", "missing_fields"}));
  // The brackets show a half-open range: the start day is included and the end day is not, so this
  // export covers 29 February alone.
  EXPECT_EQ(tradeMethodologyNotes(start, end, "")[0]["value"],
            "[2024-02-29, 2024-03-01) America/Los_Angeles");
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
