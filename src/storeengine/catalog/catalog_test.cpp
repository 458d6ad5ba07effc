/*
 * Checks the finished catalog: its datasets, the fields derived for each of them, and the JSON
 * printed from it. Most tests build a catalog, keep it in a local variable and pick datasets by id
 * with sacat2Find. A table of expected rows covers the derived fields, and separate tests cover
 * the history copies, the buyer-region variants, the single-entry builder and the planning
 * summary. Two digests at the end guard the exact printed bytes, so any change in text or key
 * order is noticed even where no other test looks.
 */
#include "storeengine/catalog/catalog.hpp"

#include "strutil/sha256.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

namespace sellbox::storeengine {
namespace {

// Returns a reference into the catalog passed in, so that catalog must be a variable that outlives
// the result; a temporary would leave it dangling. An unknown id records a failure and yields an
// empty static dataset, which lets the caller go on comparing fields but gives it no elements to
// index.
const LocalStoreAnalyticsCatalogDataset& sacat2Find(const LocalStoreAnalyticsDatasetCatalog& catalog,
                                                    std::string_view id) {
  for (const auto& d : catalog.Datasets) {
    if (d.ID == id) return d;
  }
  static const LocalStoreAnalyticsCatalogDataset none;
  ADD_FAILURE() << "no dataset " << id;
  return none;
}

// The pointer leads into the dataset's own column list and is null when no column has the name, so
// callers assert before using it.
const LocalStoreAnalyticsCatalogColumn* sacat2Column(const LocalStoreAnalyticsCatalogDataset& d,
                                                     std::string_view name) {
  for (const auto& c : d.Columns) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

TEST(Sacat2Catalog, FiftyUniqueDatasetsSortedById) {
  const auto catalog = localStoreAnalyticsCatalog();
  EXPECT_EQ(catalog.Schema, "local-store-analytics-dataset-catalog/v2");
  // An assertion, because the checks on the first and last dataset below need a list that is not
  // empty.
  ASSERT_EQ(catalog.Datasets.size(), 50u);
  std::set<std::string> ids;
  for (size_t i = 0; i < catalog.Datasets.size(); ++i) {
    const auto& d = catalog.Datasets[i];
    ids.insert(d.ID);
    // Skips the first element, where i - 1 would wrap around to a huge unsigned index.
    if (i > 0) {
      // Strictly less, so a repeated id fails as well as a wrong order.
      EXPECT_LT(catalog.Datasets[i - 1].ID, d.ID);
    }
    EXPECT_EQ(d.MutableOverlapDays, 2) << d.ID;
    EXPECT_TRUE(d.Completeness.RequiresTerminal) << d.ID;
    EXPECT_FALSE(d.Limitations.empty()) << d.ID;
    EXPECT_FALSE(d.Description.empty()) << d.ID;
    EXPECT_FALSE(d.Columns.empty()) << d.ID;
    EXPECT_FALSE(d.SourceAdapters.empty()) << d.ID;
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(catalog.Datasets.front().ID, "account_performance");
  EXPECT_EQ(catalog.Datasets.back().ID, "visitor_detail");
  // These three measures are already the adapters of buyer_distribution, as
  // shop_region_comp_imps_cnt and its two neighbours, so they must not appear again as datasets of
  // their own.
  for (const char* primary : {"comp_imps_cnt", "shop_uv", "total_bus_cnt"}) {
    EXPECT_FALSE(ids.contains(std::string("buyer_region_") + primary));
  }
  // A second build must compare equal field by field, so the result may not depend on earlier
  // calls.
  EXPECT_EQ(localStoreAnalyticsCatalog(), catalog);
}

TEST(Sacat2Catalog, DerivedFieldsPerDataset) {
  // kind and exhausted are the two parts of Completeness. An empty adapters list does not mean
  // that none are expected; it means the row leaves them to the checks after the loop.
  struct Row {
    const char* id;
    const char* source;
    const char* schema;
    int freshness;
    int span;
    const char* availability;
    const char* kind;
    bool exhausted;
    std::vector<std::string> adapters;
  };
  // In these rows every time series must be exhausted, and so must the snapshots and records whose
  // source pages past page one. Hence trade_orders, limited to its first page, has false, while
  // trade_order_history has true. The history kind is "snapshot" although its capability is built
  // as "time_series", so the kind cannot simply be read from the capability. The schema version
  // belongs to the dataset and not to its source: trade_orders has v6 and trade_order_items v5.
  // The span is 90 days for the two advertising datasets and 366 for the others.
  const std::vector<Row> rows = {
      {"store_overview", "store_overview", "veltrix-local-v6", 2, 366, "proven", "time_series", true, {"shop_summary"}},
      {"store_period_summary", "store_period_summary", "veltrix-local-v7", 2, 366, "proven", "time_series", true,
       {"shop_summary_period"}},
      {"account_performance", "account_performance", "veltrix-local-v6", 2, 366, "experimental", "time_series", true,
       {"account_summary"}},
      {"product_performance", "product_performance", "veltrix-local-v5", 2, 366, "experimental", "snapshot", true,
       {"shop_product"}},
      {"ad_performance", "ad_performance", "veltrix-local-v7", 2, 90, "experimental", "time_series", true,
       {"ads_report", "ads_report_sql"}},
      {"ad_region_performance", "ad_region_performance", "veltrix-local-v7", 2, 90, "experimental", "time_series",
       true, {"ads_report", "ads_report_sql"}},
      {"product_health_layers", "product_performance", "veltrix-local-v5", 2, 366, "experimental", "snapshot", true,
       {"shop_product"}},
      {"traffic_flow", "traffic_flow", "veltrix-local-v5", 2, 366, "experimental", "time_series", true, {"shop_flow"}},
      {"traffic_channels", "traffic_channel", "veltrix-local-v5", 2, 366, "proven", "time_series", true,
       {"shop_channel"}},
      {"buyer_distribution", "buyer_distribution", "veltrix-local-v6", 2, 366, "proven", "time_series", true,
       {"shop_region_comp_imps_cnt", "shop_region_shop_uv", "shop_region_total_bus_cnt"}},
      {"visitor_detail", "visitor_detail", "veltrix-local-v5", 2, 366, "proven", "records", true, {"visitor_detail"}},
      {"trade_orders", "trade_orders", "veltrix-local-v6", 1, 366, "proven", "snapshot", false,
       {"trade_orders_offset"}},
      {"trade_order_items", "trade_orders", "veltrix-local-v5", 1, 366, "proven", "snapshot", false,
       {"trade_orders_offset"}},
      {"communication_summary", "communication_summary", "veltrix-local-v5", 1, 366, "experimental", "snapshot",
       false, {"recent_conversations_summary"}},
      {"service_quality_issues", "service_diagnostics", "veltrix-local-v5", 2, 366, "experimental", "snapshot", false,
       {"shop_diagnostics", "account_diagnostics", "quality_diagnostics"}},
      {"communication_contacts", "communication_contacts", "veltrix-local-v5", 2, 366, "proven", "snapshot", false,
       {"communication_contacts"}},
      {"communication_conversations", "communication_conversations", "veltrix-local-v5", 2, 366, "proven", "records",
       true, {"communication_conversations"}},
      {"trade_order_history", "trade_order_history", "veltrix-local-v6", 1, 366, "proven", "snapshot", true,
       {"trade_orders_history_offset"}},
      {"trade_order_history_items", "trade_order_history", "veltrix-local-v5", 1, 366, "proven", "snapshot", true,
       {"trade_orders_history_offset"}},
      {"buyer_region_comp_clk_cnt", "buyer_region_comp_clk_cnt", "veltrix-local-v6", 2, 366, "proven", "time_series",
       true, {"shop_region_comp_clk_cnt"}},
      {"flow_profile_total_traffic_cate_total", "flow_profile_total_traffic_cate_total", "veltrix-local-v6", 2, 366,
       "proven", "snapshot", false, {"shop_flow_profile_total_traffic_cate_total"}},
      {"traffic_flow_profile", "traffic_flow_profile", "veltrix-local-v5", 2, 366, "experimental", "snapshot", false,
       {}},
      {"to_product_search_traffic", "to_product_search_traffic", "veltrix-local-v6", 2, 366, "proven", "snapshot",
       false, {"to_product_search_traffic"}},
      {"traffic_to_products", "traffic_to_products", "veltrix-local-v5", 2, 366, "experimental", "snapshot", false,
       {}},
  };
  const auto catalog = localStoreAnalyticsCatalog();
  for (const auto& r : rows) {
    const auto& d = sacat2Find(catalog, r.id);
    EXPECT_EQ(d.SourceDataset, r.source) << r.id;
    EXPECT_EQ(d.SchemaVersion, r.schema) << r.id;
    EXPECT_EQ(d.FreshnessDelayDays, r.freshness) << r.id;
    EXPECT_EQ(d.MaxSpanDays, r.span) << r.id;
    EXPECT_EQ(d.Availability, r.availability) << r.id;
    EXPECT_EQ(d.Completeness.Kind, r.kind) << r.id;
    EXPECT_EQ(d.Completeness.RequiresExhausted, r.exhausted) << r.id;
    // Skips rows that left the adapters out; without this, traffic_flow_profile would be compared
    // with an empty list and fail.
    if (!r.adapters.empty()) {
      EXPECT_EQ(d.SourceAdapters, r.adapters) << r.id;
    }
    // Only the two item datasets may depend on another one. The comparison works both ways, so a
    // stray dependency elsewhere fails too.
    const bool dependent = d.ID == "trade_order_items" || d.ID == "trade_order_history_items";
    EXPECT_EQ(d.Dependencies.empty(), !dependent) << r.id;
  }
  EXPECT_EQ(sacat2Find(catalog, "traffic_flow_profile").SourceAdapters.size(), 15u);
  // Index 3 lies inside the list, past the three entries before it, so it pins part of the order
  // as well as the count.
  EXPECT_EQ(sacat2Find(catalog, "traffic_flow_profile").SourceAdapters[3],
            "shop_flow_profile_search_traffic_visitor_country");
  EXPECT_EQ(sacat2Find(catalog, "traffic_to_products").SourceAdapters.size(), 5u);
  // Each item dataset depends on the order dataset of its own family, so the history items must
  // not point at the plain trade_orders.
  EXPECT_EQ(sacat2Find(catalog, "trade_order_items").Dependencies, std::vector<std::string>{"trade_orders"});
  EXPECT_EQ(sacat2Find(catalog, "trade_order_history_items").Dependencies,
            std::vector<std::string>{"trade_order_history"});
}

TEST(Sacat2Catalog, HistoryPairCopiesTradeOrders) {
  const auto catalog = localStoreAnalyticsCatalog();
  // Each tuple holds the original dataset, its history copy and the view name expected for the
  // copy. The view is listed because it must differ, while the fields compared below must be the
  // same.
  for (const auto& [base, copy, view] :
       {std::tuple{"trade_orders", "trade_order_history", "local_trade_order_history"},
        std::tuple{"trade_order_items", "trade_order_history_items", "local_trade_order_history_items"}}) {
    const auto& b = sacat2Find(catalog, base);
    const auto& h = sacat2Find(catalog, copy);
    EXPECT_EQ(h.View, view);
    // Compares whole columns, including descriptions and semantics, so editing a trade column on
    // one side only would fail.
    EXPECT_EQ(h.Columns, b.Columns) << copy;
    EXPECT_EQ(h.BusinessKeys, b.BusinessKeys);
    EXPECT_EQ(h.TimeGrain, b.TimeGrain);
    EXPECT_EQ(h.ApplyMode, b.ApplyMode);
    EXPECT_EQ(h.PartitionField, "");
    // An empty partition field is left out of the JSON altogether, not printed as an empty string.
    // Both the original and the copy follow this rule.
    EXPECT_FALSE(localStoreAnalyticsCatalogDatasetJSON(h).contains("partition_field"));
    EXPECT_FALSE(localStoreAnalyticsCatalogDatasetJSON(b).contains("partition_field"));
  }
  // The same sizes as in the fixed column tables, which shows that no column is lost or added on
  // the way into the catalog.
  EXPECT_EQ(sacat2Find(catalog, "trade_orders").Columns.size(), 20u);
  EXPECT_EQ(sacat2Find(catalog, "trade_order_items").Columns.size(), 7u);
}

TEST(Sacat2Catalog, BuyerRegionVariantCarriesOnlyWildcardAnnotations) {
  const auto catalog = localStoreAnalyticsCatalog();
  const auto& base = sacat2Find(catalog, "buyer_distribution");
  const auto& v = sacat2Find(catalog, "buyer_region_comp_fb_uv");
  EXPECT_EQ(v.View, "local_buyer_region_comp_fb_uv");
  // Asserted because the last loop of this test uses the variant's size to index the columns of
  // buyer_distribution too.
  ASSERT_EQ(v.Columns.size(), 14u);
  // The catalog key is the single row_key, unlike the metric_date, dimension and region key of the
  // buyer_distribution capability.
  EXPECT_EQ(v.BusinessKeys, std::vector<std::string>{"row_key"});
  EXPECT_EQ(v.TimeGrain, base.TimeGrain);
  EXPECT_EQ(v.ApplyMode, "replace_range");
  EXPECT_EQ(v.PartitionField, "metric_date");
  const auto* dimension = sacat2Column(v, "dimension");
  ASSERT_NE(dimension, nullptr);
  // With no description of its own, the column shows its name instead.
  EXPECT_EQ(dimension->Description, "dimension");
  // Only aggregation and nullable may be present. An annotation written for buyer_distribution
  // alone would add a key here and break the match.
  EXPECT_EQ(localStoreAnalyticsCatalogColumnJSON(*dimension)["semantic"].dump(),
            R"({"aggregation":"dimension","nullable":true})");
  // Compares names only, since the annotations of the variant may differ from those of the base.
  for (size_t i = 0; i < v.Columns.size(); ++i) EXPECT_EQ(v.Columns[i].Name, base.Columns[i].Name);
}

TEST(Sacat2Catalog, EntryCopiesArgumentsAndDerivesFromCapability) {
  std::vector<std::string> keys = {"k"};
  // A column name that the catalog has no annotations for, passed in ready made, so the entry must
  // keep it exactly as given.
  std::vector<LocalStoreAnalyticsCatalogColumn> columns = {
      {"zz_unknown", "text", "zz_unknown", {{"aggregation", std::string("dimension")}, {"nullable", true}}}};
  // The id has no texts and the source has no capability, so this shows what an entry falls back
  // to. Whatever comes from the capability is empty or false, whereas the schema version and
  // availability still get the ordinary values "veltrix-local-v5" and "proven".
  const auto d = localStoreAnalyticsCatalogEntry("my_id", "local_my", "no_such_source", "", "records",
                                                 "merge_upsert", keys, columns);
  EXPECT_EQ(d.BusinessKeys, keys);
  EXPECT_EQ(d.Columns, columns);
  EXPECT_EQ(d.Completeness.Kind, "");
  EXPECT_FALSE(d.Completeness.RequiresExhausted);
  EXPECT_TRUE(d.SourceAdapters.empty());
  // Missing texts leave the description empty without an error. The catalog-wide test above is
  // what demands a description for every real dataset.
  EXPECT_TRUE(d.Description.empty());
  EXPECT_EQ(d.SchemaVersion, "veltrix-local-v5");
  EXPECT_EQ(d.Availability, "proven");

  const auto json = localStoreAnalyticsCatalogDatasetJSON(d);
  std::vector<std::string> order;
  // Collects the keys in the order they are printed, because a plain comparison of JSON objects
  // might not reveal the order.
  for (const auto& [key, value] : json.items()) order.push_back(key);
  // partition_field is not in this list, since it is empty for this entry and therefore not
  // printed.
  EXPECT_EQ(order, (std::vector<std::string>{"id", "view", "source_dataset", "description", "date_semantics",
                                             "limitations", "schema_version", "columns", "time_grain",
                                             "business_keys", "freshness_delay_days", "mutable_overlap_days",
                                             "max_span_days", "apply_mode", "source_adapters", "completeness",
                                             "availability", "dependencies"}));
  // In the full catalog an empty dependency list prints as [], while the planning catalog prints
  // null for the same case.
  EXPECT_EQ(json["dependencies"].dump(), "[]");
  EXPECT_EQ(json["completeness"].dump(), R"({"kind":"","requires_terminal":true,"requires_exhausted":false})");
}

TEST(Sacat2Catalog, PlanningSummaryCopiesAndShowsNullDependencies) {
  const auto catalog = localStoreAnalyticsCatalog();
  const auto planning = localStoreAnalyticsPlanningCatalogSummary();
  EXPECT_EQ(planning.Schema, "local-store-analytics-planning-catalog/v1");
  // The loop below pairs both lists by index, so it needs equal sizes. It also requires the
  // summary to keep the catalog's order.
  ASSERT_EQ(planning.Datasets.size(), catalog.Datasets.size());
  for (size_t i = 0; i < planning.Datasets.size(); ++i) {
    const auto& p = planning.Datasets[i];
    const auto& d = catalog.Datasets[i];
    EXPECT_EQ(p.ID, d.ID);
    EXPECT_EQ(p.Limitations, d.Limitations);
    EXPECT_EQ(p.MaxSpanDays, d.MaxSpanDays);
    EXPECT_EQ(p.Dependencies, d.Dependencies);
  }
  const auto json = localStoreAnalyticsPlanningCatalogJSON(planning);
  for (const auto& item : json["datasets"]) {
    const std::string id = item["id"].get<std::string>();
    // trade_order_items must print its dependency as an array. Its history counterpart is left out
    // of both branches, and every remaining dataset must print null.
    if (id == "trade_order_items") {
      EXPECT_EQ(item["dependencies"].dump(), R"(["trade_orders"])");
    } else if (id != "trade_order_history_items") {
      EXPECT_TRUE(item["dependencies"].is_null()) << id;
    }
    // rfind with position 0 can match only at the start, so it works as a prefix test.
    // trade_order_items gives 0 and must lack the field; store_overview gives npos and must have
    // it.
    EXPECT_EQ(item.contains("partition_field"), id.rfind("trade_order", 0) != 0) << id;
  }
  // The first dataset is account_performance, which has a partition field, so the expected order
  // shows where that optional key is placed.
  const auto& first = json["datasets"][0];
  std::vector<std::string> order;
  for (const auto& [key, value] : first.items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"id", "description", "date_semantics", "limitations", "partition_field",
                                             "time_grain", "freshness_delay_days", "max_span_days", "availability",
                                             "dependencies"}));
}

TEST(Sacat2Catalog, ResultsAreIndependentValues) {
  auto first = localStoreAnalyticsCatalog();
  // Changes the result at three depths: a dataset's columns, its limitations, and the dataset list
  // itself. A cached catalog handed out by reference would show at least one of them in the second
  // call.
  first.Datasets[0].Columns.clear();
  first.Datasets[0].Limitations.push_back("changed");
  first.Datasets.pop_back();
  const auto second = localStoreAnalyticsCatalog();
  ASSERT_EQ(second.Datasets.size(), 50u);
  // Still the same dataset in position 0, so this reads the very columns that were cleared in the
  // first result.
  EXPECT_FALSE(second.Datasets[0].Columns.empty());
  EXPECT_NE(second.Datasets[0].Limitations.back(), "changed");
}

// The printed catalogs, byte for byte (as their digests).
TEST(Sacat2Catalog, PrintedBytesStayAsTheyAre) {
  // The digest covers texts, key order and number format together, but tells only that something
  // changed, not where. After an intended change to the catalog it has to be computed again, and
  // the field tests above help to confirm that nothing else moved.
  EXPECT_EQ(strutil::SHA256Hex(jsonstrict::Encode(localStoreAnalyticsCatalogJSON(localStoreAnalyticsCatalog()))),
            "520bd1877772d337533e792ab4b574f23f5d5ada9788ef2482631d9525a9be13");
  // The planning catalog needs its own digest because it prints fewer keys and shows empty
  // dependencies as null, so it can change while the full catalog does not.
  EXPECT_EQ(strutil::SHA256Hex(jsonstrict::Encode(
                localStoreAnalyticsPlanningCatalogJSON(localStoreAnalyticsPlanningCatalogSummary()))),
            "89a06ca4383be35495fe167752203096cfaf3b2c310a53b9fbdc7e82bb436126");
}

}  // namespace
}  // namespace sellbox::storeengine
