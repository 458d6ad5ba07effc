/*
 * Builds the fixed list that tells, for each dataset id, which sources to call, how to page them,
 * and how the rows are keyed and applied. Small factories do the work in layers: paging helpers
 * fill a pagination record, sacat1Adapter ties a source name to its candidate paths, and
 * sacat1Capability joins adapters with shape, apply mode and business keys. The public function
 * adds one entry after another and returns them in that order. Nothing is cached or shared between
 * calls, so a caller may change its result freely.
 */
#include "storeengine/catalog/catalog_tables.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::storeengine {
namespace {

// Both prefixes end in a hyphen, so callers pass the bare tool name: "shop-summary" becomes
// "ulvo.advisor.data-compass-shop-summary".
constexpr const char* sacat1AdvisorPrefix = "ulvo.advisor.data-compass-";
constexpr const char* sacat1ServerPrefix = "data.data-compass-server.data-compass-";

// The advisor tools are published under two catalog paths; the advisor one
// is preferred.
std::vector<std::string> sacat1AdvisorPaths(const std::string& tool) {
  return {sacat1AdvisorPrefix + tool, sacat1ServerPrefix + tool};
}

// Pagination and StaticParams stay unset here; a dataset that needs them sets them on the returned
// adapter before adding it. The role is "primary" unless the caller names another, as the
// advertising dependency does.
LocalStoreAnalyticsSourceAdapter sacat1Adapter(std::string name, std::vector<std::string> paths,
                                               std::string role = "primary") {
  LocalStoreAnalyticsSourceAdapter a;
  a.Name = std::move(name);
  a.Role = std::move(role);
  a.CandidatePaths = std::move(paths);
  return a;
}

// Fills only what the three paging kinds have in common. The parameter names, page size and
// end-of-data paths must be set by the caller.
LocalStoreAnalyticsPaginationAdapter sacat1Paging(std::string kind, std::vector<std::string> items) {
  LocalStoreAnalyticsPaginationAdapter p;
  p.Kind = std::move(kind);
  p.ItemsPaths = std::move(items);
  return p;
}

// Has no has-more or next paths, so the total is the only end marker in this record. With 20 rows
// a page, a total of 45 means pages of 20, 20 and 5.
LocalStoreAnalyticsPaginationAdapter sacat1ProductPaging() {
  auto p = sacat1Paging("page", {"data.data", "returnValue", "data.returnValue"});
  p.PageParam = "pageNo";
  p.PageSizeParam = "pageSize";
  p.TotalPaths = {"data.recordCount", "recordCount", "data.total", "total"};
  p.DefaultPageSize = 20;
  return p;
}

LocalStoreAnalyticsPaginationAdapter sacat1VisitorPaging() {
  // The paths differ from the product tool's, with rows nested up to three levels deep, which is
  // why the two page-numbered tools do not share one record.
  auto p = sacat1Paging("page", {"data.data.data", "data.data", "dataList", "items"});
  p.PageParam = "pageNO";  // this tool spells it with a capital O
  p.PageSizeParam = "pageSize";
  p.TotalPaths = {"data.data.total", "data.total", "total"};
  p.DefaultPageSize = 10;
  return p;
}

// Both trade datasets use this record, and firstPageOnly is the single difference between them. A
// change to any path or parameter here therefore affects the snapshot and the history alike.
LocalStoreAnalyticsPaginationAdapter sacat1TradePaging(bool firstPageOnly) {
  auto p = sacat1Paging("offset", {"data.tradeList", "tradeList"});
  p.FirstPageOnly = firstPageOnly;
  p.OffsetParam = "start";
  p.PageSizeParam = "limit";
  p.HasMorePaths = {"data.hasMore", "hasMore"};
  p.NextPaths = {"data.nextStart", "nextStart", "data.nextOffset", "nextOffset"};
  p.TotalPaths = {"data.totalCount", "totalCount"};
  p.DefaultPageSize = 20;
  return p;
}

// There are no total paths, so the end can be told only from the has-more flag or the next
// timestamp. The next timestamp is what belongs in limitTimeStamp for the following page.
LocalStoreAnalyticsPaginationAdapter sacat1ConversationPaging() {
  auto p = sacat1Paging("cursor", {"data.conversations", "conversations"});
  p.CursorParam = "limitTimeStamp";
  p.PageSizeParam = "count";
  p.HasMorePaths = {"data.hasMore", "hasMore"};
  p.NextPaths = {"data.nextTimeStamp", "nextTimeStamp"};
  p.DefaultPageSize = 20;
  return p;
}

// Each advertising dataset gets its own report-SQL paging record.
std::vector<LocalStoreAnalyticsSourceAdapter> sacat1AdsAdapters() {
  // Both adapters name the same tool, so the role and the pagination tell them apart. The
  // dependency goes in first and unpaged; swapping the two pushes would change the order that
  // consumers of the list see.
  std::vector<LocalStoreAnalyticsSourceAdapter> adapters;
  adapters.push_back(sacat1Adapter("ads_report", {"ulvo.ads.list"}, "dependency"));
  auto sql = sacat1Adapter("ads_report_sql", {"ulvo.ads.list"});
  sql.Pagination = localStoreAnalyticsAdsReportSQLPagination();
  adapters.push_back(std::move(sql));
  return adapters;
}

// toleratePartial is off unless asked for, so a new dataset built directly through this function
// does not accept a partly failed fetch by accident.
LocalStoreAnalyticsDatasetCapability sacat1Capability(std::string shape, std::string applyMode,
                                                      std::vector<std::string> keys,
                                                      std::vector<LocalStoreAnalyticsSourceAdapter> adapters,
                                                      bool toleratePartial = false) {
  LocalStoreAnalyticsDatasetCapability c;
  c.DataShape = std::move(shape);
  c.ApplyMode = std::move(applyMode);
  c.BusinessKeys = std::move(keys);
  c.Adapters = std::move(adapters);
  c.ToleratePartial = toleratePartial;
  return c;
}

// The two templates of the datasets whose partly failed fetch still counts.
LocalStoreAnalyticsDatasetCapability sacat1PartialSeries(std::vector<std::string> keys,
                                                         std::vector<LocalStoreAnalyticsSourceAdapter> adapters) {
  return sacat1Capability("time_series", "merge_upsert", std::move(keys), std::move(adapters), true);
}
LocalStoreAnalyticsDatasetCapability sacat1PartialSnapshot(std::vector<std::string> keys,
                                                           std::vector<LocalStoreAnalyticsSourceAdapter> adapters) {
  return sacat1Capability("snapshot", "replace_snapshot", std::move(keys), std::move(adapters), true);
}

}  // namespace

std::vector<LocalStoreAnalyticsCapabilityEntry> buildLocalStoreAnalyticsFixedCapabilities() {
  std::vector<LocalStoreAnalyticsCapabilityEntry> out;
  // Matches the number of add calls below. Forgetting to raise it costs a reallocation, not an
  // entry.
  out.reserve(18);
  // Appends without looking for an existing id, so keeping ids unique is up to the calls below.
  auto add = [&out](std::string id, LocalStoreAnalyticsDatasetCapability c) {
    out.emplace_back(std::move(id), std::move(c));
  };

  add("store_overview", sacat1Capability("time_series", "merge_upsert", {"metric_date"},
                                         {sacat1Adapter("shop_summary", sacat1AdvisorPaths("shop-summary"))}));
  // Uses the same tool paths as store_overview under another adapter name. The key holds both ends
  // of the period, so a week and a month that start on the same day remain two rows.
  add("store_period_summary",
      sacat1Capability("time_series", "merge_upsert", {"period_start", "period_end_exclusive", "statistics_type"},
                       {sacat1Adapter("shop_summary_period", sacat1AdvisorPaths("shop-summary"))}));
  {
    auto product = sacat1Adapter("shop_product", sacat1AdvisorPaths("shop-product"));
    product.Pagination = sacat1ProductPaging();
    add("product_performance", sacat1Capability("snapshot", "replace_snapshot", {"product_key"}, {product}));
  }
  // The two advertising datasets have equal capabilities; the id alone separates them. Each call
  // to sacat1AdsAdapters gives its entry its own adapters.
  add("ad_performance", sacat1Capability("time_series", "merge_upsert", {"ads_row_key"}, sacat1AdsAdapters()));
  add("ad_region_performance",
      sacat1Capability("time_series", "merge_upsert", {"ads_row_key"}, sacat1AdsAdapters()));
  add("account_performance",
      sacat1Capability("time_series", "merge_upsert", {"metric_date", "account_key", "source_row_key"},
                       {sacat1Adapter("account_summary", sacat1AdvisorPaths("account-summary"))}));
  {
    auto flow = sacat1Adapter("shop_flow", sacat1AdvisorPaths("shop-flow"));
    // The JSON library reads a list of string-led pairs as an object, so this is one key with one
    // value and not an array.
    flow.StaticParams = nlohmann::ordered_json{{"terminalType", "TOTAL"}};
    add("traffic_flow", sacat1PartialSeries({"metric_date", "flow_type"}, {flow}));
  }
  add("traffic_flow_profile",
      sacat1PartialSnapshot({"metric_date", "source_type", "profile_type", "profile_name"},
                            localStoreAnalyticsFlowProfileAdapters()));
  add("traffic_to_products", sacat1PartialSnapshot({"metric_date", "source_type", "product_key"},
                                                   localStoreAnalyticsToProductAdapters()));
  // The id is singular here. The catalog's traffic_channels dataset names it as its source, so
  // renaming one side breaks that link.
  add("traffic_channel", sacat1PartialSeries({"metric_date", "channel_type"},
                                             {sacat1Adapter("shop_channel", sacat1AdvisorPaths("shop-channel"))}));
  add("buyer_distribution",
      sacat1PartialSeries({"metric_date", "dimension", "region"}, localStoreAnalyticsBuyerRegionAdapters()));
  {
    auto visitor = sacat1Adapter("visitor_detail", sacat1AdvisorPaths("visitor-detail"));
    visitor.Pagination = sacat1VisitorPaging();
    // The date is part of the key, so one visitor seen on two days gives two rows.
    add("visitor_detail", sacat1Capability("records", "replace_range", {"visitor_id", "metric_date"}, {visitor}));
  }
  {
    auto trade = sacat1Adapter("trade_orders_offset", {"ulvo.trade.list-trade-list-mcp"});
    trade.Pagination = sacat1TradePaging(true);
    add("trade_orders", sacat1Capability("snapshot", "replace_snapshot", {"order_id"}, {trade}));
  }
  {
    // Same tool and key as trade_orders, but not limited to the first page, and merged by order_id
    // instead of replacing what is stored.
    auto history = sacat1Adapter("trade_orders_history_offset", {"ulvo.trade.list-trade-list-mcp"});
    history.Pagination = sacat1TradePaging(false);
    add("trade_order_history", sacat1Capability("time_series", "merge_upsert", {"order_id"}, {history}));
  }
  add("communication_summary",
      sacat1Capability("snapshot", "replace_snapshot", {"snapshot_date"},
                       {sacat1Adapter("recent_conversations_summary", {"ulvo.qk.query-recent-conversation"})}));
  add("communication_contacts",
      sacat1Capability("snapshot", "replace_snapshot", {"contact_id"},
                       {sacat1Adapter("communication_contacts", {"ulvo.qk.list-contact", "ulvo.qk.query-contact"})}));
  {
    auto conversations = sacat1Adapter("communication_conversations", {"ulvo.qk.query-recent-conversation"});
    conversations.Pagination = sacat1ConversationPaging();
    add("communication_conversations",
        sacat1Capability("records", "merge_upsert", {"conversation_id"}, {conversations}));
  }
  // Three tools feed this single dataset, which is why the key needs metric_name as well as
  // account_key.
  add("service_diagnostics",
      sacat1Capability("snapshot", "replace_snapshot", {"metric_name", "account_key"},
                       {sacat1Adapter("shop_diagnostics", {"ulvo.qk.list-seller-shop-dim-diag-data"}),
                        sacat1Adapter("account_diagnostics", {"ulvo.qk.list-seller-acct-dim-diag-data"}),
                        sacat1Adapter("quality_diagnostics", {"ulvo.qk.list-seller-chat-quality-check"})}));
  return out;
}

}  // namespace sellbox::storeengine
