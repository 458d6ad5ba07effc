/*
 * Builds the lookup table that gives dataset columns their business wording and aggregation rules,
 * and stamps those rules onto copies of column lists. localStoreAnalyticsPlainColumns turns bare
 * name and type pairs into columns with neutral defaults; annotateLocalStoreAnalyticsColumns
 * overrides such defaults wherever the table has a matching key. The table is rebuilt for each
 * annotation call and nothing is cached, so calls share no state and may run in any order.
 * Matching is by exact string, so a misspelt dataset id or column name raises no error and simply
 * leaves the column as it was.
 */
#include "storeengine/catalog/catalog_annotations.hpp"

namespace sellbox::storeengine {
namespace {

// Shared value sets: daily unique people, additive events, recomputed rates.
LocalStoreAnalyticsColumnAnnotation sacat1DailyUnique(std::string description) {
  // The values follow the member order: description, unit, aggregation, nullable, entity scope,
  // across time, formula. All but one are strings, so two swapped texts would still compile and
  // land under the wrong semantic key. The scope matters because people repeat: if the same 100
  // people visit on two days, the daily rows sum to 200 although the period has 100 unique
  // visitors.
  return {std::move(description), "count", "sum_daily_unique_only", true, "daily_unique_person", "not_period_unique", ""};
}
// Events, unlike people, can be added over days without double counting: 40 clicks on one day and
// 60 on the next are 100 clicks for both.
LocalStoreAnalyticsColumnAnnotation sacat1AdditiveEvent(std::string description) {
  // Unit and aggregation are fixed to a plain sum of counts, so money, durations and boolean flags
  // cannot use this helper and are spelled out in full further down.
  return {std::move(description), "count", "sum", true, "event", "additive", ""};
}
// Takes a formula because a ratio cannot be combined from its daily values alone. The text is
// passed through unchanged and ends up as period_formula; nothing here parses or checks it.
LocalStoreAnalyticsColumnAnnotation sacat1RecomputedRate(std::string description, std::string formula) {
  return {std::move(description), "ratio", "recompute_from_components", true, "", "do_not_average",
          std::move(formula)};
}

}  // namespace

// Fills the table in four runs: daily unique people, additive events, recomputed rates, and then
// the entries whose values fit none of the three helpers, wildcards first. The order of the
// entries has no effect on a lookup, since the map is unordered and the keys are distinct.
LocalStoreAnalyticsColumnAnnotationTable localStoreAnalyticsColumnAnnotations() {
  LocalStoreAnalyticsColumnAnnotationTable table;
  // Sized for the full table so that filling it does not rehash. This is only a capacity hint and
  // enforces nothing; the unit test pins the real number of keys, so adding or removing an entry
  // means changing the count there too.
  table.reserve(131);
  // Keys must stay unique. emplace keeps the first entry for a key and drops a later one without
  // any error, so a duplicate added further down would have no effect.
  table.emplace("store_overview.visitors", sacat1DailyUnique("店铺日去重访问人数；周期报告不得用日级 rows 自行复算 UV"));
  table.emplace("store_overview.inquiry_buyers", sacat1DailyUnique("日去重询盘人数；周期报告不得用日级 rows 自行复算询盘人数"));
  table.emplace("store_overview.qk_inquiry_buyers", sacat1DailyUnique("日去重 QK 咨询人数；周期报告不得用日级 rows 自行复算 QK 咨询人数"));
  table.emplace("store_overview.successful_buyers", sacat1DailyUnique("成功交易买家数，来源 sucByrCnt；跨日求和不是周期去重人数"));
  table.emplace("account_performance.inquiry_buyers", sacat1DailyUnique("账号维度日去重询盘人数"));
  table.emplace("traffic_channels.visitors", sacat1DailyUnique("该流量渠道日去重访问人数；跨日求和不是周期去重人数"));
  table.emplace("traffic_channels.qk_visitors", sacat1DailyUnique("该渠道日去重 QK 访问人数"));
  table.emplace("traffic_channels.inquiry_visitors", sacat1DailyUnique("该渠道日去重询盘访问人数"));
  table.emplace("traffic_flow.visitors", sacat1DailyUnique("该流量类型日去重访问人数；跨日求和不是周期去重人数"));
  table.emplace("traffic_flow.qk_visitors", sacat1DailyUnique("该流量类型日去重 QK 访问人数"));
  table.emplace("traffic_flow.inquiry_visitors", sacat1DailyUnique("该流量类型日去重询盘访问人数"));
  table.emplace("traffic_to_products.visitors", sacat1DailyUnique("去向商品访问人数；快照字段，跨快照不可求和"));
  table.emplace("store_overview.page_views", sacat1AdditiveEvent("店铺页面浏览次数"));
  table.emplace("store_overview.exposures", sacat1AdditiveEvent("可识别来源的店铺曝光合计；不等于搜索点击"));
  table.emplace("store_overview.total_clicks", sacat1AdditiveEvent("店铺总点击次数，来源 totalClkCnt"));
  // The keys search_exposures and search_clicks are also named inside the formula text of
  // search_click_rate. Nothing in the code links them, so renaming either column means editing
  // that formula by hand.
  table.emplace("store_overview.search_exposures", sacat1AdditiveEvent("搜索曝光次数；不是搜索点击次数"));
  table.emplace("store_overview.search_clicks", sacat1AdditiveEvent("搜索点击次数，来源字段 seClkCnt"));
  table.emplace("store_overview.campaign_impressions", sacat1AdditiveEvent("营销活动曝光次数"));
  table.emplace("store_overview.campaign_clicks", sacat1AdditiveEvent("营销活动点击次数"));
  table.emplace("store_overview.p4p_impressions", sacat1AdditiveEvent("P4P 曝光次数"));
  table.emplace("store_overview.p4p_clicks", sacat1AdditiveEvent("P4P 点击次数；不是自然搜索点击"));
  table.emplace("store_overview.gyt_impressions", sacat1AdditiveEvent("广域推广曝光次数"));
  table.emplace("store_overview.gyt_clicks", sacat1AdditiveEvent("广域推广点击次数"));
  table.emplace("store_overview.inquiries", sacat1AdditiveEvent("询盘个数"));
  table.emplace("store_overview.business_leads", sacat1AdditiveEvent("商机量，沿用经营简报 abCnt 口径"));
  table.emplace("store_overview.orders", sacat1AdditiveEvent("安付订单个数"));
  table.emplace("store_overview.created_orders", sacat1AdditiveEvent("创建订单数，来源 crtOrdCnt"));
  table.emplace("store_overview.successful_orders", sacat1AdditiveEvent("成功订单数，来源 sucOrdCnt"));
  table.emplace("account_performance.search_impressions", sacat1AdditiveEvent("账号维度搜索曝光次数"));
  table.emplace("account_performance.search_clicks", sacat1AdditiveEvent("账号维度搜索点击次数"));
  table.emplace("account_performance.inquiries", sacat1AdditiveEvent("账号维度询盘个数"));
  table.emplace("account_performance.business_leads", sacat1AdditiveEvent("账号维度商机量"));
  table.emplace("account_performance.orders", sacat1AdditiveEvent("账号维度订单量"));
  table.emplace("product_performance.impressions", sacat1AdditiveEvent("该快照中的商品曝光次数"));
  table.emplace("product_performance.clicks", sacat1AdditiveEvent("该快照中的商品点击次数；不能替代搜索点击"));
  table.emplace("product_performance.inquiries", sacat1AdditiveEvent("该快照中的商品询盘个数"));
  table.emplace("product_performance.orders", sacat1AdditiveEvent("该快照中的商品订单个数"));
  table.emplace("traffic_flow.search_impressions", sacat1AdditiveEvent("该流量类型搜索曝光次数"));
  table.emplace("traffic_flow.search_clicks", sacat1AdditiveEvent("该流量类型搜索点击次数"));
  table.emplace("traffic_flow.business_leads", sacat1AdditiveEvent("该流量类型商机量"));
  table.emplace("traffic_to_products.clicks", sacat1AdditiveEvent("去向商品点击次数；若上游返回"));
  table.emplace("ad_performance.impressions", sacat1AdditiveEvent("广告曝光量"));
  table.emplace("ad_performance.clicks", sacat1AdditiveEvent("广告点击量"));
  table.emplace("ad_performance.business_leads", sacat1AdditiveEvent("广告归因商机量"));
  table.emplace("ad_performance.inquiries", sacat1AdditiveEvent("广告归因询盘量"));
  table.emplace("ad_performance.qk_inquiries", sacat1AdditiveEvent("广告归因 QK 咨询量"));
  table.emplace("ad_performance.orders", sacat1AdditiveEvent("广告归因订单量"));
  table.emplace("ad_performance.l1_plus_leads", sacat1AdditiveEvent("广告归因 L1+ 商机量"));
  table.emplace("ad_region_performance.impressions", sacat1AdditiveEvent("该国家/地域的广域推广告曝光量"));
  table.emplace("ad_region_performance.clicks", sacat1AdditiveEvent("该国家/地域的广域推广告点击量"));
  table.emplace("ad_region_performance.business_leads", sacat1AdditiveEvent("该国家/地域的广域推广告归因商机量"));
  table.emplace("ad_region_performance.inquiries", sacat1AdditiveEvent("该国家/地域的广域推广告归因询盘量"));
  table.emplace("ad_region_performance.qk_inquiries", sacat1AdditiveEvent("该国家/地域的广域推广告归因 QK 咨询量"));
  table.emplace("ad_region_performance.orders", sacat1AdditiveEvent("该国家/地域的广域推广告归因订单量"));
  table.emplace("ad_region_performance.l1_plus_clicks", sacat1AdditiveEvent("该国家/地域的 L1+ 买家广域推点击量"));
  table.emplace("ad_region_performance.l1_plus_leads", sacat1AdditiveEvent("该国家/地域的 L1+ 广域推商机量"));
  table.emplace("visitor_detail.visit_pv", sacat1AdditiveEvent("本次访问 PV"));
  table.emplace("visitor_detail.total_visit_pv", sacat1AdditiveEvent("累计访问 PV"));
  table.emplace("visitor_detail.qk_inquiry_count", sacat1AdditiveEvent("累计 QK 咨询次数"));
  table.emplace("visitor_detail.inquiry_count", sacat1AdditiveEvent("累计询盘次数"));
  table.emplace("visitor_detail.rfq_count", sacat1AdditiveEvent("累计 RFQ 次数"));
  // Sums first and divides afterwards, so busy days weigh more. With 5 clicks of 100 exposures on
  // one day and 1 of 10 on the next, the period rate is 6/110, about 5.5%, whereas averaging 5%
  // and 10% would give 7.5%. NULLIF turns a period without exposures into NULL instead of a
  // division by zero.
  table.emplace("store_overview.search_click_rate", sacat1RecomputedRate("搜索点击率，来源 seCtr", "SUM(search_clicks)/NULLIF(SUM(search_exposures),0)"));
  // The formula here is a label, not an expression, and so are several others in this run. A
  // reader of period_formula must therefore not assume that the text can be executed as SQL.
  table.emplace("store_period_summary.visitor_to_lead_rate", sacat1RecomputedRate("数据罗盘-数据地图自定义日期区间访客到商机转化率；比率类为日均值", "advisor_custom_range_rate"));
  table.emplace("store_period_summary.visitor_to_order_rate", sacat1RecomputedRate("数据罗盘-数据地图自定义日期区间访客到订单转化率；比率类为日均值", "advisor_custom_range_rate"));
  table.emplace("store_period_summary.lead_to_order_rate", sacat1RecomputedRate("数据罗盘-数据地图自定义日期区间商机到订单转化率；比率类为日均值", "advisor_custom_range_rate"));
  table.emplace("store_overview.five_minute_reply_rate", sacat1RecomputedRate("五分钟回复率", "weighted_average_or_latest_snapshot"));
  table.emplace("account_performance.reply_rate", sacat1RecomputedRate("账号维度回复率", "weighted_average_or_latest_snapshot"));
  table.emplace("ad_performance.click_through_rate", sacat1RecomputedRate("广告点击率", "SUM(clicks)/NULLIF(SUM(impressions),0)"));
  table.emplace("ad_performance.lead_conversion_rate", sacat1RecomputedRate("广告商机转化率", "SUM(business_leads)/NULLIF(SUM(clicks),0)"));
  // This text names two alternatives in words, the quotient or the rate supplied by the source, so
  // it too is guidance rather than an expression to run.
  table.emplace("ad_region_performance.click_through_rate", sacat1RecomputedRate("该国家/地域的广域推广告点击率", "clicks/impressions or source_rate"));
  table.emplace("ad_region_performance.lead_conversion_rate", sacat1RecomputedRate("该国家/地域的广域推商机转化率", "business_leads/clicks or source_rate"));
  table.emplace("ad_region_performance.l1_plus_click_share", sacat1RecomputedRate("该国家/地域的 L1+ 买家点击占比", "source_rate_or_null"));
  table.emplace("buyer_distribution.value_rate", sacat1RecomputedRate("上游返回的当日地区占比 countryUvRate；只在相同 dimension 内解释", "source_rate_or_null"));
  // Wildcard entries serve any dataset that has no key of its own for the column. They apply by
  // column name alone, so a new dataset that reuses one of these names takes on the date unit and
  // the non-null rule without further work.
  table.emplace("*.metric_date", LocalStoreAnalyticsColumnAnnotation{"业务分区日期，YYYY-MM-DD", "date", "dimension", false, "", "", ""});
  table.emplace("*.created_date", LocalStoreAnalyticsColumnAnnotation{"记录创建日期，YYYY-MM-DD", "date", "dimension", false, "", "", ""});
  table.emplace("*.snapshot_date", LocalStoreAnalyticsColumnAnnotation{"快照观测日期，YYYY-MM-DD", "date", "dimension", false, "", "", ""});
  table.emplace("*.period_start", LocalStoreAnalyticsColumnAnnotation{"统计周期开始日期（含），YYYY-MM-DD", "date", "dimension", false, "", "", ""});
  // The end day lies outside the period: a period covering 1 to 7 March starts on 1 March and has
  // 8 March here. The length in days is then the plain difference of the two dates, and adjacent
  // periods share a boundary without overlapping.
  table.emplace("*.period_end_exclusive", LocalStoreAnalyticsColumnAnnotation{"统计周期结束日期（不含），YYYY-MM-DD", "date", "dimension", false, "", "", ""});
  // Snapshot counts describe the moment of observation. A conversation still unread at two
  // observations appears in both, so adding the rows would count it twice; snapshot_only carries
  // that rule to the reader.
  table.emplace("communication_summary.returned_conversations", LocalStoreAnalyticsColumnAnnotation{"源接口本次返回的最近会话数", "count", "snapshot", false, "", "snapshot_only", ""});
  table.emplace("communication_summary.unread_conversations", LocalStoreAnalyticsColumnAnnotation{"返回窗口内存在未读消息的会话数", "count", "snapshot", false, "", "snapshot_only", ""});
  table.emplace("communication_summary.unread_messages", LocalStoreAnalyticsColumnAnnotation{"返回窗口内未读消息数量；hasUnread=true 但无计数时按 1", "count", "snapshot", false, "", "snapshot_only", ""});
  table.emplace("store_overview.gmv_usd", LocalStoreAnalyticsColumnAnnotation{"安付交易金额（美元）", "USD", "sum", true, "", "", ""});
  // Unlike search_click_rate, this rate is to be taken as supplied. Its formula is left empty, so
  // the column gets no period_formula key, and across_time says do_not_recompute. The order rate
  // below follows the same rule.
  table.emplace("store_overview.visitor_to_lead_rate", LocalStoreAnalyticsColumnAnnotation{"上游返回的日级访客到商机转化率；周期报告不得用日级分子分母复算", "ratio", "backend_rate_or_null", true, "", "do_not_recompute", ""});
  table.emplace("store_overview.visitor_to_order_rate", LocalStoreAnalyticsColumnAnnotation{"上游返回的日级访客到订单转化率；周期报告不得用日级分子分母复算", "ratio", "backend_rate_or_null", true, "", "do_not_recompute", ""});
  // The figure already covers the whole requested date range, so it is reported as a source value.
  // Its people are added up per day without removing repeats, which is why it must not be
  // presented as a unique count for the period.
  table.emplace("store_period_summary.visitors", LocalStoreAnalyticsColumnAnnotation{"数据罗盘-数据地图自定义日期区间店铺访问人数；人数类按日累计未去重", "count", "advisor_custom_range_value", true, "", "source_value", ""});
  table.emplace("store_period_summary.inquiry_buyers", LocalStoreAnalyticsColumnAnnotation{"数据罗盘-数据地图自定义日期区间询盘买家；人数类按日累计未去重", "count", "advisor_custom_range_value", true, "", "source_value", ""});
  // The unit is seconds in spite of the column name, so a value of 120 means two minutes. Readers
  // have to go by the unit key, not the name.
  table.emplace("store_overview.avg_reply_minutes", LocalStoreAnalyticsColumnAnnotation{"平均回复时长（单位：秒；字段名为历史兼容名）", "second", "weighted_average_or_null", true, "", "", ""});
  table.emplace("store_overview.created_product_count", LocalStoreAnalyticsColumnAnnotation{"截至该观测日的创建商品数快照，来源 crtProdCnt", "count", "snapshot", true, "", "snapshot_only", ""});
  table.emplace("account_performance.account_key", LocalStoreAnalyticsColumnAnnotation{"员工/子账号身份键：优先使用稳定 ID；只有姓名时使用不可逆姓名哈希并以 identity_kind=name_fallback 标记", "", "dimension", false, "", "", ""});
  table.emplace("account_performance.source_statistics_type", LocalStoreAnalyticsColumnAnnotation{"源请求统计窗口（week 或 month）；同一账号跨日期通常是滚动快照，禁止按日求和", "", "dimension", false, "", "snapshot_only", ""});
  table.emplace("account_performance.source_row_key", LocalStoreAnalyticsColumnAnnotation{"源行内容指纹；用于保留同日同名但内容冲突的观测变体", "", "dimension", false, "", "", ""});
  // This and the next entry separate two kinds of repetition: identical rows are collapsed into
  // one and counted here, while rows that disagree for the same account and day are all kept and
  // counted below. Both measure source quality and are not business figures.
  table.emplace("account_performance.source_duplicate_count", LocalStoreAnalyticsColumnAnnotation{"与该源行完全相同的返回次数；规范表仅保留一行", "count", "source_quality", false, "", "", ""});
  table.emplace("account_performance.source_conflict_group_size", LocalStoreAnalyticsColumnAnnotation{"同日同账号的不同内容变体数；大于 1 时不得选择任一变体作为唯一真值", "count", "source_quality", false, "", "", ""});
  table.emplace("account_performance.gmv_usd", LocalStoreAnalyticsColumnAnnotation{"账号维度交易金额（美元，若上游返回）", "USD", "sum", true, "", "", ""});
  // The source_ columns from here to source_received_amount_raw keep upstream values whose
  // business meaning is not established. The prefix and the snapshot rule keep them apart from
  // search_impressions, inquiries, orders and gmv_usd, with which they must not be merged.
  table.emplace("account_performance.source_impressions", LocalStoreAnalyticsColumnAnnotation{"上游 impression 原值；仅在缺少已证明的 searchImps 时保留，禁止自动解释为搜索曝光", "count", "snapshot", true, "", "snapshot_only", ""});
  table.emplace("account_performance.source_clicks", LocalStoreAnalyticsColumnAnnotation{"上游 clicks 原值；仅在缺少已证明的 searchClicks 时保留，禁止自动解释为搜索点击", "count", "snapshot", true, "", "snapshot_only", ""});
  table.emplace("account_performance.source_feedback_pv", LocalStoreAnalyticsColumnAnnotation{"上游 fbPv 原值；字段业务口径未证明，不映射为询盘数", "count", "snapshot", true, "", "snapshot_only", ""});
  table.emplace("account_performance.source_reviewed_rfq_count", LocalStoreAnalyticsColumnAnnotation{"上游 reviewedRfq 原值", "count", "snapshot", true, "", "snapshot_only", ""});
  table.emplace("account_performance.source_draft_order_count", LocalStoreAnalyticsColumnAnnotation{"上游 drawupMordCnt 原值；不与已证明订单口径合并", "count", "snapshot", true, "", "snapshot_only", ""});
  table.emplace("account_performance.source_prepay_order_count", LocalStoreAnalyticsColumnAnnotation{"上游 prepayMordCnt 原值；不与已证明订单口径合并", "count", "snapshot", true, "", "snapshot_only", ""});
  table.emplace("account_performance.source_received_amount_raw", LocalStoreAnalyticsColumnAnnotation{"上游 rcvdAmt 文本原值；无币种证明，不映射为 gmv_usd", "", "snapshot", true, "", "snapshot_only", ""});
  // Shadows the wildcard period_start for this dataset. Only the wording differs; unit,
  // aggregation and nullability are the same as in the wildcard entry, so a change to one semantic
  // probably has to be made in both places.
  table.emplace("ad_performance.period_start", LocalStoreAnalyticsColumnAnnotation{"广告聚合周期开始日（含）", "date", "dimension", false, "", "", ""});
  table.emplace("ad_performance.period_end_exclusive", LocalStoreAnalyticsColumnAnnotation{"广告聚合周期结束日（不含）", "date", "dimension", false, "", "", ""});
  table.emplace("ad_performance.source_granularity", LocalStoreAnalyticsColumnAnnotation{"上游广告报表粒度；fetch-all-data 固定为 all", "", "dimension", false, "", "", ""});
  table.emplace("product_performance.product_key", LocalStoreAnalyticsColumnAnnotation{"内部稳定行键；identifier_kind=title_fallback 时禁止作为商品 ID 展示", "", "dimension", false, "", "", ""});
  // Nullable, whereas product_key above is not: a row without a real product id still has a key,
  // and identifier_kind tells which case applies. Joins and display of ids depend on keeping the
  // two columns distinct.
  table.emplace("product_performance.product_id", LocalStoreAnalyticsColumnAnnotation{"上游返回的真实商品 ID；缺失时为 NULL", "", "dimension", true, "", "", ""});
  table.emplace("product_performance.identifier_kind", LocalStoreAnalyticsColumnAnnotation{"product_id 或 title_fallback", "", "dimension", false, "", "", ""});
  table.emplace("product_performance.image_url", LocalStoreAnalyticsColumnAnnotation{"上游返回的商品主图 URL；缺失时为 NULL", "", "dimension", true, "", "", ""});
  // No formula is given because the two visitor groups behind the rate may overlap. If 10 people
  // did one action and 10 the other, the converted visitors number anywhere from 10 to 20, so the
  // daily parts do not determine a period rate.
  table.emplace("traffic_channels.conversion_rate", LocalStoreAnalyticsColumnAnnotation{"上游渠道日级转化率；QK 与询盘访客可能重叠，缺少非重叠周期分子时不得复算周期率", "ratio", "weighted_average_or_null", true, "", "do_not_average", ""});
  table.emplace("traffic_flow.flow_type", LocalStoreAnalyticsColumnAnnotation{"流量类型代码或名称，如 search_traffic/scenario_traffic/interaction_traffic/increase_traffic", "", "dimension", false, "", "", ""});
  table.emplace("traffic_flow.conversion_rate", LocalStoreAnalyticsColumnAnnotation{"上游流量类型转化率；周期口径需谨慎复算", "ratio", "weighted_average_or_null", true, "", "do_not_average", ""});
  table.emplace("traffic_flow_profile.profile_type", LocalStoreAnalyticsColumnAnnotation{"画像类型：visitor_country、cate_total 或 channel_total", "", "dimension", false, "", "", ""});
  table.emplace("traffic_flow_profile.profile_value", LocalStoreAnalyticsColumnAnnotation{"画像指标值；具体含义随 profile_type 变化", "count", "snapshot", true, "", "snapshot_only", ""});
  table.emplace("traffic_flow_profile.ratio", LocalStoreAnalyticsColumnAnnotation{"画像占比，来自上游", "ratio", "snapshot", true, "", "snapshot_only", ""});
  table.emplace("traffic_to_products.product_key", LocalStoreAnalyticsColumnAnnotation{"去向商品稳定行键；优先真实 product_id，缺失时用标题 hash", "", "dimension", false, "", "", ""});
  // Carries the event scope and additive rule of the event helper, but not its plain sum: amounts
  // may be added only within one currency. Rows of 10 USD and 70 CNY remain two totals and never
  // become 80.
  table.emplace("ad_performance.spend_amount", LocalStoreAnalyticsColumnAnnotation{"广告花费；币种见 currency，币种缺失时不得擅自标为美元", "currency", "sum_with_same_currency", true, "event", "additive", ""});
  // The cost is total spend over total leads per currency, not a mean of row costs. Spend of 100
  // for 10 leads and 50 for 1 lead gives 150/11, about 13.6, while averaging 10 and 50 would give
  // 30. Zero leads yields NULL.
  table.emplace("ad_performance.cost_per_lead_amount", LocalStoreAnalyticsColumnAnnotation{"广告商机成本；币种见 currency", "currency", "recompute_from_components_same_currency", true, "", "do_not_average", "SUM(spend_amount)/NULLIF(SUM(business_leads),0) within the same currency"});
  table.emplace("ad_region_performance.region", LocalStoreAnalyticsColumnAnnotation{"广域推广告归因国家/地域名称", "", "dimension", false, "", "", ""});
  table.emplace("buyer_distribution.dimension", LocalStoreAnalyticsColumnAnnotation{"指标口径代码：comp_imps_cnt=商品曝光次数，shop_uv=访客人数，total_bus_cnt=商机量", "", "dimension", false, "", "", ""});
  // One column holds several metrics, told apart by dimension, so a sum across dimensions would
  // mix exposures, people and leads. The across_time value is a single string holding two notes
  // joined by a semicolon; comparing it with just one of them finds no match.
  table.emplace("buyer_distribution.buyer_count", LocalStoreAnalyticsColumnAnnotation{"当前 dimension 与地区下的日级指标值；shop_uv 跨日求和不是周期去重人数", "count", "sum_within_same_dimension_only", true, "", "dimension_specific; shop_uv_not_period_unique", ""});
  table.emplace("visitor_detail.visitor_id", LocalStoreAnalyticsColumnAnnotation{"访客 ID，来源 visitorId", "", "dimension", false, "", "", ""});
  table.emplace("visitor_detail.buyer_country", LocalStoreAnalyticsColumnAnnotation{"买家国家或地区代码，来源 buyerCountryId", "", "dimension", true, "", "", ""});
  table.emplace("visitor_detail.buyer_tag", LocalStoreAnalyticsColumnAnnotation{"买家标签", "", "dimension", true, "", "", ""});
  table.emplace("visitor_detail.level_tag", LocalStoreAnalyticsColumnAnnotation{"买家等级标签", "", "dimension", true, "", "", ""});
  table.emplace("visitor_detail.stay_seconds", LocalStoreAnalyticsColumnAnnotation{"停留时长", "second", "sum", true, "", "", ""});
  // For a yes or no flag, max over a group means that it was true at least once: false, true,
  // false gives true.
  table.emplace("visitor_detail.is_qk_inquiry", LocalStoreAnalyticsColumnAnnotation{"是否产生 QK 咨询行为", "boolean", "max", true, "", "", ""});
  table.emplace("visitor_detail.is_inquiry", LocalStoreAnalyticsColumnAnnotation{"是否产生询盘行为", "boolean", "max", true, "", "", ""});
  table.emplace("visitor_detail.is_gold_buyer", LocalStoreAnalyticsColumnAnnotation{"是否金牌买家", "boolean", "max", true, "", "", ""});
  table.emplace("visitor_detail.search_keywords", LocalStoreAnalyticsColumnAnnotation{"访客关联搜索关键词，按上游原值保留", "", "dimension", true, "", "", ""});
  table.emplace("trade_orders.total_amount", LocalStoreAnalyticsColumnAnnotation{"订单总金额，币种见 currency", "currency", "sum_with_same_currency", true, "", "", ""});
  table.emplace("trade_orders.received_amount", LocalStoreAnalyticsColumnAnnotation{"订单已收金额，币种见 currency", "currency", "sum_with_same_currency", true, "", "", ""});
  return table;
}

// Works in one pass: copy the column, look up its key, and overwrite description and semantic if
// an entry is found. Name and Type are never touched, so the result still matches the stored
// columns.
std::vector<LocalStoreAnalyticsCatalogColumn> annotateLocalStoreAnalyticsColumns(
    std::string_view datasetID, const std::vector<LocalStoreAnalyticsCatalogColumn>& columns) {
  // The table lives until the function returns, which keeps the iterator and reference used in the
  // loop valid. Building it costs the full set of entries per call, whatever the length of the
  // column list.
  const auto table = localStoreAnalyticsColumnAnnotations();
  std::vector<LocalStoreAnalyticsCatalogColumn> out;
  out.reserve(columns.size());
  std::string key;
  for (const auto& column : columns) {
    // The copy is appended before any lookup, so a column without an annotation still keeps its
    // place in the result. The reference is used only within this iteration, before the next
    // append.
    auto& copy = out.emplace_back(column);
    key.assign(datasetID).append(".").append(column.Name);
    auto it = table.find(key);
    // The wildcard is tried only after the dataset key misses. For trade_orders.created_date the
    // first lookup fails and "*.created_date" supplies the text; for ad_performance.period_start
    // the first lookup succeeds and the wildcard is never consulted.
    if (it == table.end()) it = table.find("*." + column.Name);
    if (it == table.end()) continue;
    const auto& a = it->second;
    copy.Description = a.Description;
    // The annotation replaces the whole semantic; nothing earlier survives.
    LocalStoreAnalyticsSemantic semantic;
    // These two keys are written for every annotated column, so a reader can rely on them. The
    // others below are optional.
    semantic.emplace("aggregation", a.Aggregation);
    semantic.emplace("nullable", a.Nullable);
    // An empty text in the table means that the property does not apply, and its key is then left
    // out rather than stored as an empty string. product_performance.product_id, for instance,
    // ends up with aggregation and nullable alone.
    if (!a.Unit.empty()) semantic.emplace("unit", a.Unit);
    if (!a.EntityScope.empty()) semantic.emplace("entity_scope", a.EntityScope);
    if (!a.AcrossTime.empty()) semantic.emplace("across_time", a.AcrossTime);
    if (!a.Formula.empty()) semantic.emplace("period_formula", a.Formula);
    copy.Semantic = std::move(semantic);
  }
  return out;
}

// Produces the neutral starting point for annotation: each column is treated as a nullable
// dimension until an entry says otherwise, so an unknown number is not marked as summable.
std::vector<LocalStoreAnalyticsCatalogColumn> localStoreAnalyticsPlainColumns(const LocalStoreAnalyticsColumnTable& table) {
  std::vector<LocalStoreAnalyticsCatalogColumn> out;
  out.reserve(table.size());
  for (const auto& spec : table) {
    // The name is used twice, as Name and as a stand-by description, so a column that never gets
    // an annotation still has a non-empty description if its name is non-empty. Wrapping the text
    // in std::string makes the text alternative of the variant explicit.
    out.push_back({spec.Name, spec.Type, spec.Name,
                   LocalStoreAnalyticsSemantic{{"aggregation", std::string("dimension")}, {"nullable", true}}});
  }
  return out;
}

}  // namespace sellbox::storeengine
