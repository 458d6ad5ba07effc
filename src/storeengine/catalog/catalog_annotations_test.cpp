/*
 * Checks the annotation table and the two functions that produce column lists. The first test pins
 * the table's size and the number of entries in each shared value set; the others feed small
 * column lists through the functions and compare descriptions and whole semantic maps. The two
 * helpers keep the cases short: one annotates a single column, the other renders a semantic value
 * as text. The expected wording is repeated literally, so editing a tested description means
 * editing it here too.
 */
#include "storeengine/catalog/catalog_annotations.hpp"

#include <gtest/gtest.h>

namespace sellbox::storeengine {
namespace {

// Gives the column the same neutral defaults that localStoreAnalyticsPlainColumns sets, so a
// missed lookup shows up as those defaults coming back unchanged.
LocalStoreAnalyticsCatalogColumn sacat1AnnotatedColumn(std::string_view dataset, std::string_view column) {
  const std::vector<LocalStoreAnalyticsCatalogColumn> one = {
      {std::string(column), "text", std::string(column), {{"aggregation", std::string("dimension")}, {"nullable", true}}}};
  // front() is valid because one column in always gives one column out. The result is copied into
  // the return value before the temporary list is destroyed.
  return annotateLocalStoreAnalyticsColumns(dataset, one).front();
}

// The bracketed markers keep a missing key and the two boolean values apart from ordinary text, so
// a plain string comparison can check any of them.
std::string sacat1Text(const LocalStoreAnalyticsSemantic& semantic, const std::string& key) {
  auto it = semantic.find(key);
  if (it == semantic.end()) return "<absent>";
  // get_if gives null when the value is a boolean, the variant's only other alternative, so the
  // std::get on the next line finds the type it asks for.
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::get<bool>(it->second) ? "<true>" : "<false>";
}

TEST(Sacat1CatalogAnnotations, TableHoldsTheThreeValueSets) {
  const auto table = localStoreAnalyticsColumnAnnotations();
  // Catches an accidental duplicate key as well as a lost entry, because emplace drops a duplicate
  // and the size then falls short of the number of entries written.
  EXPECT_EQ(table.size(), 131U);
  int daily = 0;
  int additive = 0;
  int rates = 0;
  for (const auto& [key, a] : table) {
    EXPECT_FALSE(a.Description.empty()) << key;
    EXPECT_FALSE(a.Aggregation.empty()) << key;
    if (a.Aggregation == "sum_daily_unique_only") ++daily;
    // The scope check is needed because gmv_usd and stay_seconds also aggregate by "sum" but carry
    // no entity scope; without it they would be counted as events.
    if (a.Aggregation == "sum" && a.EntityScope == "event") ++additive;
    // The comparison is exact, so cost_per_lead_amount, whose aggregation ends in _same_currency,
    // is not counted among the shared rates.
    if (a.Aggregation == "recompute_from_components") {
      ++rates;
      EXPECT_FALSE(a.Formula.empty()) << key;
    }
  }
  EXPECT_EQ(daily, 12);
  // Set B; the event-scoped spend column aggregates per currency instead.
  EXPECT_EQ(additive, 49);
  // The three sets make 12 + 49 + 12 = 73 entries, which leaves 58 of the 131 written out
  // individually.
  EXPECT_EQ(rates, 12);
  const auto& spend = table.at("ad_performance.spend_amount");
  EXPECT_EQ(spend.EntityScope, "event");
  EXPECT_EQ(spend.AcrossTime, "additive");
  EXPECT_EQ(spend.Aggregation, "sum_with_same_currency");
}

TEST(Sacat1CatalogAnnotations, LookupAndSemanticMap) {
  struct Case {
    const char* dataset;
    const char* column;
    const char* description;
    LocalStoreAnalyticsSemantic semantic;
  };
  // Each case lists the complete expected map, so an unexpected extra key fails just as a missing
  // one does. That is how the omission of empty properties is checked, for example no unit for
  // product_id.
  const std::vector<Case> cases = {
      {"store_overview", "visitors", "店铺日去重访问人数；周期报告不得用日级 rows 自行复算 UV",
       {{"aggregation", std::string("sum_daily_unique_only")},
        {"nullable", true},
        {"unit", std::string("count")},
        {"entity_scope", std::string("daily_unique_person")},
        {"across_time", std::string("not_period_unique")}}},
      // No annotation: the column keeps what it had.
      {"store_overview", "visitors_rival_avg", "visitors_rival_avg",
       {{"aggregation", std::string("dimension")}, {"nullable", true}}},
      // The dataset's own key wins over the "*." key.
      {"ad_performance", "period_start", "广告聚合周期开始日（含）",
       {{"aggregation", std::string("dimension")}, {"nullable", false}, {"unit", std::string("date")}}},
      {"store_period_summary", "period_start", "统计周期开始日期（含），YYYY-MM-DD",
       {{"aggregation", std::string("dimension")}, {"nullable", false}, {"unit", std::string("date")}}},
      {"product_performance", "product_id", "上游返回的真实商品 ID；缺失时为 NULL",
       {{"aggregation", std::string("dimension")}, {"nullable", true}}},
      {"ad_performance", "cost_per_lead_amount", "广告商机成本；币种见 currency",
       {{"aggregation", std::string("recompute_from_components_same_currency")},
        {"nullable", true},
        {"unit", std::string("currency")},
        {"across_time", std::string("do_not_average")},
        {"period_formula", std::string("SUM(spend_amount)/NULLIF(SUM(business_leads),0) within the same currency")}}},
      {"store_overview", "search_click_rate", "搜索点击率，来源 seCtr",
       {{"aggregation", std::string("recompute_from_components")},
        {"nullable", true},
        {"unit", std::string("ratio")},
        {"across_time", std::string("do_not_average")},
        {"period_formula", std::string("SUM(search_clicks)/NULLIF(SUM(search_exposures),0)")}}},
      // Variants carry ids no key names: only "*." keys reach them.
      {"buyer_region_comp_clk_cnt", "dimension", "dimension",
       {{"aggregation", std::string("dimension")}, {"nullable", true}}},
      {"buyer_region_comp_clk_cnt", "metric_date", "业务分区日期，YYYY-MM-DD",
       {{"aggregation", std::string("dimension")}, {"nullable", false}, {"unit", std::string("date")}}},
      {"communication_summary", "unread_messages", "返回窗口内未读消息数量；hasUnread=true 但无计数时按 1",
       {{"aggregation", std::string("snapshot")},
        {"nullable", false},
        {"unit", std::string("count")},
        {"across_time", std::string("snapshot_only")}}},
  };
  for (const auto& c : cases) {
    const auto column = sacat1AnnotatedColumn(c.dataset, c.column);
    EXPECT_EQ(column.Description, c.description) << c.dataset << "." << c.column;
    EXPECT_EQ(column.Semantic, c.semantic) << c.dataset << "." << c.column;
  }
}

// Uses three starting states in one list: a column with its own description and an extra semantic
// key, one that matches no annotation, and one with an empty semantic map.
TEST(Sacat1CatalogAnnotations, AnnotationReplacesWholeSemanticAndCopies) {
  std::vector<LocalStoreAnalyticsCatalogColumn> input = {
      {"total_amount", "real", "mine", {{"aggregation", std::string("x")}, {"stale", std::string("keep?")}}},
      {"order_id", "text", "order_id", {{"aggregation", std::string("dimension")}, {"nullable", true}}},
      {"created_date", "text", "created_date", {}}};
  const auto before = input;
  const auto out = annotateLocalStoreAnalyticsColumns("trade_orders", input);
  EXPECT_EQ(input, before);
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(out[0].Name, "total_amount");
  EXPECT_EQ(out[0].Type, "real");
  EXPECT_EQ(out[0].Description, "订单总金额，币种见 currency");
  EXPECT_EQ(sacat1Text(out[0].Semantic, "aggregation"), "sum_with_same_currency");
  EXPECT_EQ(sacat1Text(out[0].Semantic, "stale"), "<absent>");
  // order_id has neither a trade_orders key nor a wildcard, so the whole column must come back
  // equal to the input.
  EXPECT_EQ(out[1], before[1]);
  // The date starts with no semantic at all and still receives the wildcard's non-null rule, so
  // annotation does not depend on earlier defaults.
  EXPECT_EQ(sacat1Text(out[2].Semantic, "nullable"), "<false>");
  EXPECT_TRUE(annotateLocalStoreAnalyticsColumns("trade_orders", {}).empty());
}

// The second column is checked in full, which also shows that the order of the table is kept.
TEST(Sacat1CatalogAnnotations, PlainColumnsFromTable) {
  const auto cols = localStoreAnalyticsPlainColumns({{"metric_date", "text"}, {"visitors", "integer"}});
  ASSERT_EQ(cols.size(), 2U);
  EXPECT_EQ(cols[1].Name, "visitors");
  EXPECT_EQ(cols[1].Type, "integer");
  EXPECT_EQ(cols[1].Description, "visitors");
  EXPECT_EQ(cols[1].Semantic,
            (LocalStoreAnalyticsSemantic{{"aggregation", std::string("dimension")}, {"nullable", true}}));
}

}  // namespace
}  // namespace sellbox::storeengine
