// The column tables of the fixed catalog datasets and the Chinese texts (description, date semantics, limitations)
// of every catalog dataset, each built once on first use and read-only afterwards. A text entry names its ids or an
// id prefix, and prefix families are matched first, so a variant id never falls through to a fixed dataset's texts.
#include "storeengine/catalog/catalog_columns.hpp"

#include <array>
#include <functional>
#include <map>

namespace sellbox::storeengine {
namespace {

// Pairs two views of the same tables: the map answers lookups by id, and the vector keeps the
// order in which the tables were added. Both are filled through one helper in sacat1Tables, so an
// id in one is also in the other.
struct Sacat1ColumnTables {
  // Kept apart from the map because a std::map iterates in sorted key order. Its first key would
  // be account_performance, while this list starts with store_overview, the first table added.
  std::vector<std::string> ids;
  // The transparent comparator std::less<> lets find take a std::string_view directly. With the
  // default comparator, a lookup would first have to build a std::string.
  std::map<std::string, LocalStoreAnalyticsColumnTable, std::less<>> tables;
};

// Returns a reference to a function-local static. C++ runs its initializer once even when several
// threads make the first call together, and since the result is const, pointers into the map stay
// valid until static destruction at program exit.
const Sacat1ColumnTables& sacat1Tables() {
  static const Sacat1ColumnTables built = [] {
    Sacat1ColumnTables t;
    // Registers one table in both containers. It captures t by reference and is used only while
    // the lambda that owns t is running.
    auto add = [&t](std::string id, LocalStoreAnalyticsColumnTable columns) {
      // This copy must come before the next statement, which moves id away. In the reverse order
      // the list would receive a moved-from string.
      t.ids.push_back(id);
      // emplace keeps the existing entry when the key is already present. Adding an id twice would
      // therefore leave the first column table in force while ids listed the name two times, so
      // each id must be added once.
      t.tables.emplace(std::move(id), std::move(columns));
    };
    // Most metrics come as a triple of own value, _rival_avg and _rival_good. The rival columns
    // are real even where the own value is an integer, because an average of counts need not be
    // whole. created_orders, successful_orders and created_product_count stand alone, so code that
    // derives rival column names from a metric name must allow for these.
    add("store_overview", {
        {"metric_date", "text"}, {"source_statistics_type", "text"}, {"category_id", "text"},
        {"category_name_zh", "text"}, {"category_name_en", "text"}, {"visitors", "integer"},
        {"visitors_rival_avg", "real"}, {"visitors_rival_good", "real"}, {"page_views", "integer"},
        {"page_views_rival_avg", "real"}, {"page_views_rival_good", "real"}, {"exposures", "integer"},
        {"exposures_rival_avg", "real"}, {"exposures_rival_good", "real"}, {"total_clicks", "integer"},
        {"total_clicks_rival_avg", "real"}, {"total_clicks_rival_good", "real"}, {"search_exposures", "integer"},
        {"search_exposures_rival_avg", "real"}, {"search_exposures_rival_good", "real"}, {"search_clicks", "integer"},
        {"search_clicks_rival_avg", "real"}, {"search_clicks_rival_good", "real"}, {"search_click_rate", "real"},
        {"search_click_rate_rival_avg", "real"}, {"search_click_rate_rival_good", "real"},
        {"campaign_impressions", "integer"}, {"campaign_impressions_rival_avg", "real"},
        {"campaign_impressions_rival_good", "real"}, {"campaign_clicks", "integer"},
        {"campaign_clicks_rival_avg", "real"}, {"campaign_clicks_rival_good", "real"}, {"p4p_impressions", "integer"},
        {"p4p_impressions_rival_avg", "real"}, {"p4p_impressions_rival_good", "real"}, {"p4p_clicks", "integer"},
        {"p4p_clicks_rival_avg", "real"}, {"p4p_clicks_rival_good", "real"}, {"gyt_impressions", "integer"},
        {"gyt_impressions_rival_avg", "real"}, {"gyt_impressions_rival_good", "real"}, {"gyt_clicks", "integer"},
        {"gyt_clicks_rival_avg", "real"}, {"gyt_clicks_rival_good", "real"}, {"inquiries", "integer"},
        {"inquiries_rival_avg", "real"}, {"inquiries_rival_good", "real"}, {"inquiry_buyers", "integer"},
        {"inquiry_buyers_rival_avg", "real"}, {"inquiry_buyers_rival_good", "real"}, {"qk_inquiry_buyers", "integer"},
        {"qk_inquiry_buyers_rival_avg", "real"}, {"qk_inquiry_buyers_rival_good", "real"},
        {"business_leads", "integer"}, {"business_leads_rival_avg", "real"}, {"business_leads_rival_good", "real"},
        {"orders", "integer"}, {"orders_rival_avg", "real"}, {"orders_rival_good", "real"},
        {"created_orders", "integer"}, {"successful_orders", "integer"}, {"successful_buyers", "integer"},
        {"successful_buyers_rival_avg", "real"}, {"successful_buyers_rival_good", "real"}, {"gmv_usd", "real"},
        {"gmv_usd_rival_avg", "real"}, {"gmv_usd_rival_good", "real"}, {"visitor_to_lead_rate", "real"},
        {"visitor_to_lead_rate_rival_avg", "real"}, {"visitor_to_lead_rate_rival_good", "real"},
        {"visitor_to_order_rate", "real"}, {"visitor_to_order_rate_rival_avg", "real"},
        {"visitor_to_order_rate_rival_good", "real"}, {"five_minute_reply_rate", "real"},
        {"five_minute_reply_rate_rival_avg", "real"}, {"five_minute_reply_rate_rival_good", "real"},
        {"first_reply_rate", "real"}, {"first_reply_rate_rival_avg", "real"}, {"first_reply_rate_rival_good", "real"},
        {"avg_reply_minutes", "real"}, {"avg_reply_minutes_rival_avg", "real"},
        {"avg_reply_minutes_rival_good", "real"}, {"created_product_count", "integer"},
        {"top_product_count", "integer"}, {"top_product_count_rival_avg", "real"},
        {"top_product_count_rival_good", "real"}, {"good_product_count", "integer"},
        {"good_product_count_rival_avg", "real"}, {"good_product_count_rival_good", "real"},
        {"valid_product_count", "integer"}, {"valid_product_count_rival_avg", "real"},
        {"valid_product_count_rival_good", "real"}
    });
    // One row describes a window rather than a day, hence the period bounds next to metric_date.
    // The end is exclusive: seven days starting on day 1 have day 8 as period_end_exclusive.
    // Unlike store_overview, this table carries lead_to_order_rate with its rival columns, and it
    // has record_type, source_state and returned_rows.
    add("store_period_summary", {
        {"period_start", "text"}, {"period_end_exclusive", "text"}, {"statistics_type", "text"},
        {"record_type", "text"}, {"source_state", "text"}, {"returned_rows", "integer"}, {"metric_date", "text"},
        {"visitors", "integer"}, {"visitors_rival_avg", "real"}, {"visitors_rival_good", "real"},
        {"inquiries", "integer"}, {"inquiries_rival_avg", "real"}, {"inquiries_rival_good", "real"},
        {"inquiry_buyers", "integer"}, {"inquiry_buyers_rival_avg", "real"}, {"inquiry_buyers_rival_good", "real"},
        {"qk_inquiry_buyers", "integer"}, {"qk_inquiry_buyers_rival_avg", "real"},
        {"qk_inquiry_buyers_rival_good", "real"}, {"business_leads", "integer"}, {"business_leads_rival_avg", "real"},
        {"business_leads_rival_good", "real"}, {"orders", "integer"}, {"orders_rival_avg", "real"},
        {"orders_rival_good", "real"}, {"gmv_usd", "real"}, {"gmv_usd_rival_avg", "real"},
        {"gmv_usd_rival_good", "real"}, {"visitor_to_lead_rate", "real"}, {"visitor_to_lead_rate_rival_avg", "real"},
        {"visitor_to_lead_rate_rival_good", "real"}, {"visitor_to_order_rate", "real"},
        {"visitor_to_order_rate_rival_avg", "real"}, {"visitor_to_order_rate_rival_good", "real"},
        {"lead_to_order_rate", "real"}, {"lead_to_order_rate_rival_avg", "real"},
        {"lead_to_order_rate_rival_good", "real"}, {"raw_json", "json"}
    });
    // account_name alone doesn't identify a row. identity_kind qualifies account_key, and the
    // source_duplicate_count and source_conflict_group_size columns expose repeated or
    // contradicting source rows. The reply time is held both as a number and as raw text, with no
    // unit in either column name.
    add("account_performance", {
        {"metric_date", "text"}, {"account_key", "text"}, {"account_name", "text"}, {"identity_kind", "text"},
        {"source_statistics_type", "text"}, {"source_row_key", "text"}, {"source_duplicate_count", "integer"},
        {"source_conflict_group_size", "integer"}, {"product_count", "integer"}, {"search_impressions", "integer"},
        {"search_clicks", "integer"}, {"inquiries", "integer"}, {"inquiry_buyers", "integer"},
        {"qk_inquiry_visitors", "integer"}, {"business_leads", "integer"}, {"orders", "integer"}, {"gmv_usd", "real"},
        {"reply_rate", "real"}, {"five_minute_reply_rate", "real"}, {"avg_reply_time_value", "real"},
        {"avg_reply_time_raw", "text"}, {"order_conversion_rate", "real"}, {"source_impressions", "integer"},
        {"source_clicks", "integer"}, {"source_feedback_pv", "integer"}, {"source_reviewed_rfq_count", "integer"},
        {"source_draft_order_count", "integer"}, {"source_prepay_order_count", "integer"},
        {"source_received_amount_raw", "text"}, {"source_new_product_count", "integer"},
        {"source_modified_product_count", "integer"}, {"source_not_onesite_item_count", "integer"},
        {"raw_json", "json"}
    });
    // product_key and product_id are separate on purpose: identifier_kind tells which kind of
    // identity the key rests on, as the texts of this dataset explain. The is_ flags here are
    // text, whereas those of visitor_detail are integer, so a filter can't be carried over between
    // the two tables unchanged.
    add("product_performance", {
        {"product_key", "text"}, {"product_id", "text"}, {"identifier_kind", "text"}, {"product_name", "text"},
        {"category", "text"}, {"product_stage", "text"}, {"image_url", "text"}, {"keywords", "text"},
        {"selling_points", "text"}, {"metric_date", "text"}, {"impressions", "integer"}, {"clicks", "integer"},
        {"click_through_rate", "real"}, {"visitors", "integer"}, {"inquiries", "integer"},
        {"inquiry_conversion_rate", "real"}, {"inquiry_buyers", "integer"}, {"qk_inquiry_visitors", "integer"},
        {"business_leads", "integer"}, {"business_leads_30d", "integer"}, {"impression_change_rate", "real"},
        {"click_change_rate", "real"}, {"visitor_change_rate", "real"}, {"orders", "integer"}, {"gmv_usd", "real"},
        {"source_add_cart_count", "integer"}, {"ad_impressions", "integer"}, {"ad_clicks", "integer"},
        {"p4p_impressions", "integer"}, {"p4p_clicks", "integer"}, {"p4p_spend_amount", "real"},
        {"p4p_leads", "integer"}, {"gyt_impressions", "integer"}, {"gyt_clicks", "integer"},
        {"gyt_spend_amount", "real"}, {"gyt_leads", "integer"}, {"ad_currency", "text"}, {"is_p4p_product", "text"},
        {"is_wending", "text"}, {"is_showcase", "text"}, {"health_score", "real"}, {"raw_json", "json"}
    });
    // There is no metric_date column, since a row covers a whole period. Spend needs the currency
    // column beside it to be interpreted, and attribution_scope says which results are credited to
    // the ads.
    add("ad_performance", {
        {"period_start", "text"}, {"period_end_exclusive", "text"}, {"record_type", "text"}, {"source_state", "text"},
        {"returned_rows", "integer"}, {"source_date_label", "text"}, {"source_granularity", "text"},
        {"campaign_type", "text"}, {"spend_amount", "real"}, {"currency", "text"}, {"impressions", "integer"},
        {"clicks", "integer"}, {"click_through_rate", "real"}, {"business_leads", "integer"},
        {"cost_per_lead_amount", "real"}, {"lead_conversion_rate", "real"}, {"inquiries", "integer"},
        {"qk_inquiries", "integer"}, {"orders", "integer"}, {"l1_plus_leads", "integer"},
        {"attribution_scope", "text"}
    });
    // Close to ad_performance but split by region, and without spend, currency or cost per lead. A
    // query for cost by region can't be answered from these columns.
    add("ad_region_performance", {
        {"period_start", "text"}, {"period_end_exclusive", "text"}, {"record_type", "text"}, {"source_state", "text"},
        {"returned_rows", "integer"}, {"source_date_label", "text"}, {"attribution_scope", "text"},
        {"region", "text"}, {"impressions", "integer"}, {"clicks", "integer"}, {"click_through_rate", "real"},
        {"business_leads", "integer"}, {"lead_conversion_rate", "real"}, {"inquiries", "integer"},
        {"qk_inquiries", "integer"}, {"orders", "integer"}, {"l1_plus_clicks", "integer"},
        {"l1_plus_click_share", "real"}, {"l1_plus_leads", "integer"}
    });
    // Holds one aggregate per stage_code. Only the lead average names a 30 day span; the visitor
    // average is labelled a snapshot, so the two averages don't describe the same span.
    add("product_health_layers", {
        {"metric_date", "text"}, {"stage_code", "text"}, {"product_count", "integer"},
        {"product_count_ratio", "real"}, {"avg_visitors_snapshot", "real"}, {"avg_business_leads_30d", "real"}
    });
    // Keyed by flow_type and flow_name, while traffic_channels below uses channel_type and
    // channel_root. The two tables classify visitors in different ways, so their rows shouldn't be
    // joined or added as if they shared a key.
    add("traffic_flow", {
        {"metric_date", "text"}, {"flow_type", "text"}, {"flow_name", "text"}, {"visitors", "integer"},
        {"page_views", "integer"}, {"search_impressions", "integer"}, {"search_clicks", "integer"},
        {"qk_visitors", "integer"}, {"inquiry_visitors", "integer"}, {"business_leads", "integer"},
        {"conversion_rate", "real"}, {"raw_json", "json"}
    });
    add("traffic_channels", {
        {"metric_date", "text"}, {"channel_type", "text"}, {"channel_root", "text"}, {"visitors", "integer"},
        {"qk_visitors", "integer"}, {"inquiry_visitors", "integer"}, {"conversion_rate", "real"}
    });
    // Two kinds of row share this table, told apart by record_type. Fact rows use metric_date, and
    // coverage rows use the period bounds to record what the source could supply. buyer_count is
    // real despite its name, and its meaning depends on dimension, so queries need to filter on
    // both record_type and dimension.
    add("buyer_distribution", {
        {"row_key", "text"}, {"record_type", "text"}, {"metric_date", "text"}, {"period_start", "text"},
        {"period_end_exclusive", "text"}, {"dimension", "text"}, {"region", "text"}, {"buyer_count", "real"},
        {"value_rate", "real"}, {"rank_no", "integer"}, {"source_state", "text"}, {"returned_rows", "integer"},
        {"observed_start", "text"}, {"observed_end_exclusive", "text"}
    });
    // profile_type decides how profile_value and ratio are to be read, so values should be
    // compared only within one profile_type.
    add("traffic_flow_profile", {
        {"metric_date", "text"}, {"source_type", "text"}, {"profile_type", "text"}, {"profile_name", "text"},
        {"profile_value", "real"}, {"visitors", "integer"}, {"buyer_count", "integer"}, {"ratio", "real"},
        {"rank_no", "integer"}, {"raw_json", "json"}
    });
    add("traffic_to_products", {
        {"metric_date", "text"}, {"source_type", "text"}, {"product_key", "text"}, {"product_id", "text"},
        {"product_name", "text"}, {"image_url", "text"}, {"category", "text"}, {"visitors", "integer"},
        {"clicks", "integer"}, {"rank_no", "integer"}, {"raw_json", "json"}
    });
    // The is_ columns are integer flags, so they can be summed to count rows, but the
    // qk_inquiry_count and inquiry_count columns hold the number of inquiries. There is no product
    // or channel column to join on.
    add("visitor_detail", {
        {"metric_date", "text"}, {"visitor_id", "text"}, {"buyer_country", "text"}, {"buyer_tag", "text"},
        {"level_tag", "text"}, {"stay_seconds", "real"}, {"visit_pv", "integer"}, {"total_visit_pv", "integer"},
        {"total_visit_seller_count", "integer"}, {"is_qk_inquiry", "integer"}, {"is_inquiry", "integer"},
        {"qk_inquiry_count", "integer"}, {"inquiry_count", "integer"}, {"rfq_count", "integer"},
        {"is_gold_buyer", "integer"}, {"is_online_retailer_buyer", "integer"}, {"is_mailable", "integer"},
        {"search_keywords", "text"}, {"raw_json", "json"}
    });
    // item_detail_state records whether the order's item lines could be obtained. Without it, an
    // order with no rows in trade_order_items would be indistinguishable from one whose items
    // could not be read.
    add("trade_orders", {
        {"order_id", "text"}, {"created_date", "text"}, {"created_at", "text"}, {"modified_at", "text"},
        {"status", "text"}, {"buyer_id", "text"}, {"buyer_name", "text"}, {"buyer_country", "text"},
        {"business_type", "text"}, {"channel_type", "text"}, {"origin", "text"}, {"buyer_todo", "text"},
        {"seller_todo", "text"}, {"fulfillment_channel", "text"}, {"contract_number", "text"},
        {"product_count", "integer"}, {"item_detail_state", "text"}, {"currency", "text"}, {"total_amount", "real"},
        {"received_amount", "real"}
    });
    // Lines join to trade_orders by order_id, with item_index separating the lines of one order.
    // unit_price has no currency column here, so the currency must come from the parent order.
    // quantity is real and may be fractional.
    add("trade_order_items", {
        {"order_id", "text"}, {"created_date", "text"}, {"item_index", "integer"}, {"product_name", "text"},
        {"product_id", "text"}, {"quantity", "real"}, {"unit_price", "real"}
    });
    // Holds counts only, with no contact or conversation ids. source_limit is stored in the row so
    // that a reader can tell a total over a capped list from a full total.
    add("communication_summary", {
        {"snapshot_date", "text"}, {"returned_conversations", "integer"}, {"unread_conversations", "integer"},
        {"unread_messages", "integer"}, {"source_limit", "integer"}
    });
    // A name and value layout: a new metric becomes another row, not another column. The value is
    // kept as text, with metric_numeric beside it for sorting and arithmetic.
    add("service_shop_metrics", {
        {"snapshot_date", "text"}, {"metric_name", "text"}, {"metric_value", "text"}, {"metric_numeric", "real"},
        {"industry_top", "text"}, {"industry_average", "text"}, {"rating", "text"}
    });
    add("service_account_metrics", {
        {"snapshot_date", "text"}, {"account_key", "text"}, {"account_name", "text"}, {"new_buyer_num", "integer"},
        {"five_minute_reply_rate", "real"}, {"reply_minutes", "real"}, {"deep_conversation_rate", "real"},
        {"raw_json", "json"}
    });
    add("service_quality_issues", {
        {"snapshot_date", "text"}, {"account_key", "text"}, {"account_name", "text"}, {"total_records", "integer"},
        {"not_follow", "integer"}, {"only_hi", "integer"}, {"reply_too_short", "integer"},
        {"repeat_reply", "integer"}, {"reply_over_12h", "integer"}, {"raw_json", "json"}
    });
    add("communication_contacts", {
        {"snapshot_date", "text"}, {"contact_id", "text"}, {"contact_name", "text"}, {"account_type", "text"},
        {"created_at", "text"}, {"raw_json", "json"}
    });
    // Times come in two forms: modified_at is text, and latest_message_timestamp is an integer.
    // They can't be compared without conversion.
    add("communication_conversations", {
        {"conversation_id", "text"}, {"modified_date", "text"}, {"modified_at", "text"}, {"contact_id", "text"},
        {"contact_name", "text"}, {"contact_country", "text"}, {"contact_level", "text"}, {"seller_id", "text"},
        {"has_unread", "integer"}, {"unread_message_count", "integer"}, {"latest_message_timestamp", "integer"},
        {"tags_json", "json"}, {"raw_json", "json"}
    });
    return t;
  }();
  return built;
}

// A text entry applies to the listed ids, or to every id with the prefix.
struct Sacat1TextEntry {
  // Matched by full equality, and consulted only when prefix is empty. Several ids in one entry
  // share the same texts.
  std::vector<std::string> ids;
  // A non-empty value turns the entry into a family rule, and the lookup then ignores ids. An
  // entry should therefore fill one of the two fields, not both.
  std::string prefix;
  LocalStoreAnalyticsDatasetTexts texts;
};

// The order of the vector is the order of precedence, because the lookup returns the first match.
// An entry with a new prefix belongs ahead of the exact ids, next to the other families.
const std::vector<Sacat1TextEntry>& sacat1TextEntries() {
  static const std::vector<Sacat1TextEntry> built = [] {
    std::vector<Sacat1TextEntry> entries;
    // The braces follow the field order of the structs: ids, prefix, then the texts as
    // description, date semantics and limitations. The first two texts are both strings, so
    // swapping them would compile without complaint. This family separates fact rows, dated by
    // metric_date, from coverage rows, which hold the observable window.
    entries.push_back({{},
                       "buyer_region_",
                       {"数据罗盘地域分布的追问维度底表；一个逻辑数据集只请求一个非首屏 dimensionType。",
                        "fact 行的 metric_date 是业务分区日；coverage 行保存本维度的实际可观测窗口。",
                        {"extended_local_source",
                         "不属于标准周报默认曝光/访客/商机三维",
                         "只在个性化 Query 命中该 dimensionType 时采集",
                         "不同维度不可直接相加"}}});
    // The match is anchored at the start of the id, so traffic_flow_profile isn't caught here even
    // though it contains flow_profile_. It has its own entry further down.
    entries.push_back({{},
                       "flow_profile_",
                       {"数据罗盘流量画像的按需组合底表；一个逻辑数据集只请求一个 sourceType/indexName 组合。",
                        "metric_date 是画像查询窗口末日，属于快照。",
                        {"extended_local_source",
                         "画像指数不等于实际访客人数",
                         "只在个性化 Query 命中该流量类型与画像类型时采集"}}});
    // traffic_to_products contains to_product but begins with traffic_, so it also goes past this
    // family to its own entry.
    entries.push_back({{},
                       "to_product_",
                       {"数据罗盘流量去向商品的按需底表；一个逻辑数据集只请求一个 sourceType。",
                        "metric_date 是查询观测日，属于快照。",
                        {"extended_local_source",
                         "去向商品不等同于本店商品",
                         "只在个性化 Query 命中该流量类型时采集"}}});
    // Both ids have texts but no column table of their own, so localStoreAnalyticsFixedColumns
    // returns nullptr for them. The texts promise complete paging over the requested creation
    // dates, in contrast to the 20 order snapshot of trade_orders.
    entries.push_back({{"trade_order_history", "trade_order_history_items"},
                       "",
                       {"按请求创建日期窗口完整分页的交易订单追问底表；与标准周报最近 20 笔快照隔离。",
                        "created_date 来自订单创建时间；覆盖为请求创建日期窗口。",
                        {"extended_local_source",
                         "冷缓存需完整分页请求窗口",
                         "金额必须与币种一起解释",
                         "商品项依赖交易主表"}}});
    entries.push_back({{"communication_contacts", "communication_conversations"},
                       "",
                       {"经营分析追问使用的联系人/会话元数据底表，不包含消息正文。",
                        "contacts 为抓取快照；conversations 的 modified_date 来自会话更新时间。",
                        {"extended_local_source",
                         "属于敏感业务元数据，只按精确字段查询",
                         "消息正文和卡片语义由独立受限底表承载"}}});
    // The limitations send readers to store_period_summary for period figures. Adding daily
    // visitors would count a person who came on three days three times, and averaging daily rates
    // ignores how much traffic each day had.
    entries.push_back({{"store_overview"},
                       "",
                       {"店铺日级经营大盘；漏斗率字段来自上游日级返回。周/月等周期率应优先使用 store_period_summary。",
                        "metric_date 是数据罗盘业务分区日；覆盖为 [start,end_exclusive)。",
                        {"search_exposures 是搜索曝光，search_clicks 才是搜索点击",
                         "周期报告不得用本表日级 rows 自行复算访客人数、询盘人数或比率",
                         "周期询盘/商机转化率必须优先使用 store_period_summary 的自定义日期接口原值",
                         "不包含原始询盘或 QK 消息正文"}}});
    // The text sets out the arithmetic of the summary: head counts are accumulated by day without
    // removing repeats, and rates are daily means. With daily rates of 0.10 and 0.20 the period
    // rate is 0.15, however the visitors were spread over the two days.
    entries.push_back({{"store_period_summary"},
                       "",
                       {"店铺自定义日期区间经营汇总；来自 data-compass-shop-summary 按本次计划 startDate/endDate 请求的数据地图口径。",
                        "period_start/period_end_exclusive 绑定本次计划窗口；上游按自定义日期区间返回汇总，metric_date 等于 period_end_exclusive 便于追踪水位。",
                        {"仅用于自定义日期区间整体汇总和整体率，不表示逐日趋势",
                         "人数类按日累计未去重，比率类为日均值",
                         "不得用 store_overview 日级 rows 自行复算本表字段"}}});
    // Rows describe rolling week or month windows, so neighbouring dates overlap and summing them
    // counts the shared days again. Rows that conflict for one name and date are kept, and the
    // text forbids picking one of them as the truth.
    entries.push_back({{"account_performance"},
                       "",
                       {"数据罗盘员工/子账号观测行；保留源 week/month 统计窗口和重复/冲突质量信息。",
                        "metric_date 是源返回桶日期；source_statistics_type=week/month 表示滚动统计窗口，跨日期禁止求和。",
                        {"experimental",
                         "缺少稳定账号 ID 时使用姓名哈希，并以 identity_kind=name_fallback 标记",
                         "同日同名冲突行全部保留，source_conflict_group_size>1 时不得任选一行为唯一真值",
                         "avg_reply_time_value 保留上游原始数值，不推断单位"}}});
    // These rules depend on the values in identifier_kind: with title_fallback, product_key serves
    // only for internal deduplication and must not be shown as a product id. Missing images,
    // keywords and selling points stay NULL instead of being filled in.
    entries.push_back({{"product_performance"},
                       "",
                       {"数据罗盘商品效果明细快照；逐字段保留旧链路 product follow-up 压缩契约。",
                        "metric_date 是快照观测日，不是完整日序列。",
                        {"experimental",
                         "快照不能声称为跨期商品趋势",
                         "product_id 只保存上游真实 ID；identifier_kind=title_fallback 时 product_key 仅供内部稳定去重，禁止作为商品 ID 展示",
                         "主图、关键词和卖点缺失时保持 NULL",
                         "clicks 是商品点击，不能替代店铺搜索点击",
                         "source_add_cart_count 只保留源字段用于对表，不在 B2B 经营建议中展示"}}});
    entries.push_back({{"ad_performance"},
                       "",
                       {"广域推广广告请求周期汇总，逐字段翻译 fetch-all-data 的 granularity=all report_sql 行。",
                        "period_start/period_end_exclusive 来自上游日期范围，必须与冻结请求完全一致；它不是日级趋势。",
                        {"experimental",
                         "禁止把周期总量落到结束日或拆成虚构日行",
                         "attribution_scope 保留上游归因范围，不得自动等同于自然流量或 P4P",
                         "币种缺失保持 NULL，不擅自标为 USD"}}});
    // Percentages are stored as ratios from 0 to 1, so 12.5 percent is 0.125, and a reader must
    // multiply by 100 for display. Overlapping periods must not be added, since the shared days
    // would count twice.
    entries.push_back({{"ad_region_performance"},
                       "",
                       {"广域推广告按国家/地域的请求周期汇总，逐字段翻译 ulvo.ads.list datasource=region_whole_site 的 report_sql 行。",
                        "period_start/period_end_exclusive 绑定冻结请求窗口；每行是该周期内一个国家/地域的广域推广告归因汇总，不是日级事实。",
                        {"extended_local_source",
                         "只代表广域推广（广域推）广告归因，不代表店铺自然流量、P4P 或全店地域分布",
                         "同一周期每个国家/地域一行，跨重叠周期不得重复求和",
                         "百分比源字段统一归一化为 0-1 ratio"}}});
    // The two averages have different sources and spans, and the text guards against presenting
    // the visitor figure as a 30 day mean or the lead figure as a 90 day one.
    entries.push_back({{"product_health_layers"},
                       "",
                       {"由数据罗盘商品效果明细 prodLevel3 聚合派生的商品健康分层快照。",
                        "metric_date 是快照观测日。",
                        {"experimental",
                         "avg_visitors_snapshot 是本次商品快照的分层均值，不冒充 30 天日均",
                         "avg_business_leads_30d 仅来自 abCnt30d，不能冒充 90 天商机"}}});
    entries.push_back({{"traffic_flow"},
                       "",
                       {"数据罗盘店铺流量类型明细，覆盖搜索、场景、互动、自增等流量类型。",
                        "metric_date 是流量类型指标业务分区日。",
                        {"experimental",
                         "流量类型由上游返回或请求分组决定，不应与渠道来源混用",
                         "人数跨日求和不是周期去重人数"}}});
    // The two limitations sit in one pair of braces, which gives a vector of two strings. A second
    // pair around them would instead ask for a single string built from two pointers, so keep the
    // nesting as it is when editing short lists.
    entries.push_back({{"traffic_channels"},
                       "",
                       {"店铺日级流量来源及各渠道访客、询盘访客。",
                        "metric_date 是渠道指标业务分区日。",
                        {"渠道名称来自上游，不应推断为付费或自然流量",
                         "不提供关键词粒度"}}});
    // The first limitation is the key to the dimension codes: comp_imps_cnt is product exposures,
    // shop_uv is visitors and total_bus_cnt is leads. 40 exposures and 10 visitors therefore don't
    // make 50 of anything. ready_empty means the source answered without fact rows, which is not
    // the same as a metric of zero.
    entries.push_back({{"buyer_distribution"},
                       "",
                       {"按指标维度和国家/地区拆分的日级买家分布，并在同表保存各维度源可观测性。",
                        "record_type=fact 时 metric_date 是分布指标业务分区日；record_type=coverage 时 period_start/period_end_exclusive 是请求窗口。",
                        {"dimension 值域：comp_imps_cnt=商品曝光次数，shop_uv=访客人数，total_bus_cnt=商机量",
                         "不同 dimension 的 buyer_count 口径不可直接相加",
                         "source_state=ready_empty 仅出现在 coverage 行，表示上游成功但无事实行，不等于指标值为 0"}}});
    entries.push_back({{"traffic_flow_profile"},
                       "",
                       {"数据罗盘流量画像快照，包含地域偏好、类目偏好和渠道/场景偏好。",
                        "metric_date 是本次画像查询窗口末日，不表示逐日趋势。",
                        {"experimental",
                         "画像为窗口快照，不能按天求和",
                         "profile_value 与 ratio 的具体含义随 profile_type 变化"}}});
    // The source takes no date parameter, so the end of the planned window is used as the
    // observation date. Rows from different dates are separate snapshots and don't form a daily
    // trend.
    entries.push_back({{"traffic_to_products"},
                       "",
                       {"访问店铺后的买家去向商品快照，保留商品标题、图片、类目和可识别效果指标。",
                        "metric_date 是本次去向商品查询的观测日，不表示逐日趋势。",
                        {"experimental",
                         "接口不提供日期参数，使用计划窗口末日作为快照观测日",
                         "返回商品不等同于本店商品"}}});
    entries.push_back({{"visitor_detail"},
                       "",
                       {"数据罗盘访客明细，包含访客 ID、国家、QK/询盘行为、浏览深度和买家信号。",
                        "metric_date 是访客行为业务日期；覆盖为 [start,end_exclusive)。",
                        {"不包含渠道来源",
                         "不包含商品级访问链路或商品 ID",
                         "pageSize 上限 10，由 CLI 分页取全"}}});
    // Coverage here means how fresh the fetched list is, not how much order history it holds. A
    // shop with 50 orders would have at most the latest 20 in this dataset, and the texts forbid
    // describing it as the full history.
    entries.push_back({{"trade_orders", "trade_order_items"},
                       "",
                       {"安付交易订单及其商品项明细快照，逐字段翻译 fetch-all-data 返回的最近 20 笔订单。",
                        "created_date 由订单创建时间归一化；LocalData 覆盖表示列表抓取快照的新鲜度，不表示历史订单已全量覆盖。",
                        {"严格保留 fetch-all-data 的 start=0,limit=20 窗口",
                         "不得把本表描述为全部历史订单",
                         "trade_orders.item_detail_state=unobservable 时，trade_order_items 空表不代表订单没有商品",
                         "订单商品项依赖 trade_orders"}}});
    // Unread and conversation totals refer to the latest 20 conversations at most, so they are
    // lower bounds for a shop that has more.
    entries.push_back({{"communication_summary"},
                       "",
                       {"最近会话列表的隐私安全汇总，仅保留会话数和未读数。",
                        "snapshot_date 是查询观测日。",
                        {"严格对齐旧 fetch-all-data 的最近 20 个会话窗口，不声称代表全部历史会话",
                         "不保存联系人、会话 ID、最新消息或消息正文",
                         "source_limit 固定记录源查询上限"}}});
    entries.push_back({{"service_shop_metrics", "service_account_metrics", "service_quality_issues"},
                       "",
                       {"客服服务诊断聚合快照，不包含原始消息正文。",
                        "快照覆盖由诊断周期和抓取时间共同确定。",
                        {"experimental",
                         "不得用于还原或分析具体买家对话"}}});
    return entries;
  }();
  return built;
}

}  // namespace

// Takes the whole id, case included. A variant such as buyer_region_ plus a suffix yields nullptr
// here although it does have texts, so a null result doesn't prove that the dataset is unknown.
const LocalStoreAnalyticsColumnTable* localStoreAnalyticsFixedColumns(std::string_view datasetID) {
  const auto& tables = sacat1Tables().tables;
  auto it = tables.find(datasetID);
  // Points into the static map, so the caller must not free it. No nodes are added or removed
  // after the build, which keeps the address stable.
  return it == tables.end() ? nullptr : &it->second;
}

// The first call builds the column tables too, as ids and tables live in the same static object.
const std::vector<std::string>& localStoreAnalyticsFixedColumnDatasetIDs() { return sacat1Tables().ids; }

// A linear scan that returns the first matching entry, as a pointer into the static vector that
// the caller doesn't own. That vector has stopped growing by the time a pointer is handed out, so
// reallocation can't invalidate it.
const LocalStoreAnalyticsDatasetTexts* localStoreAnalyticsDatasetTextsFor(std::string_view datasetID) {
  // Prefix families come first, so a variant id never falls through to a
  // fixed dataset's texts.
  for (const auto& entry : sacat1TextEntries()) {
    // Needed because starts_with is true for an empty prefix. Without this test, the first entry
    // that lists ids would match whatever id reached it.
    if (!entry.prefix.empty()) {
      if (datasetID.starts_with(entry.prefix)) return &entry.texts;
      // Moves on to the next entry, so a family rule never reaches the id comparison below.
      continue;
    }
    for (const auto& id : entry.ids) {
      // Compares the full text, so trade_order_history doesn't match the entry for trade_orders,
      // and trade_orders doesn't match the history entry.
      if (id == datasetID) return &entry.texts;
    }
  }
  return nullptr;
}

// Overwrites the three outputs instead of appending, so limitations already in the vector are lost
// when the id is known. Calling it twice with the same id gives the same result.
bool annotateLocalStoreAnalyticsDataset(std::string_view datasetID, std::string& description,
                                        std::string& dateSemantics, std::vector<std::string>& limitations) {
  const auto* texts = localStoreAnalyticsDatasetTextsFor(datasetID);
  // Leaving before the first assignment is what keeps the caller's three values untouched for an
  // id without texts.
  if (texts == nullptr) return false;
  // The source is const, so these assignments copy. The caller may edit the results freely without
  // changing the shared entry that other lookups return.
  description = texts->Description;
  dateSemantics = texts->DateSemantics;
  limitations = texts->Limitations;
  return true;
}

}  // namespace sellbox::storeengine
