// Compiles the business-data parity report: classifies each planned dataset's coverage as ready or not, then
// builds one read-only SQL query whose rows are (section, period_label, record_type, payload_json), an
// availability row for every planned dataset and a section only for each ready one over its planned windows.
// The coverage request must be bound to the frozen plan; values enter the SQL only as quoted literals.
#include "app/businessdata/report/report_compile.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <span>
#include <utility>

#include "app/businessdata/files.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/query_compiler.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/prepare/prepare.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;

// One payload key and the expression it takes its value from (the column of
// the same name when Expr is empty). Keys and expressions are constants.
struct BdrcKey {
  // Goes into the SQL between single quotes without escaping, so a key must not contain a quote.
  std::string_view Key;
  // Raw SQL, pasted in unquoted. Both fields are views, so the text they point to must live until
  // bdrcObject has returned.
  std::string_view Expr;
};

// Each entry adds two arguments, the quoted key and its expression. For example, {"metric_date",
// ""} and {"statistics_type", "source_statistics_type"} give
// json_object('metric_date',metric_date,'statistics_type',source_statistics_type). With a limit of
// 127 arguments, one list can hold at most 63 keys (126 arguments); a longer one has to be split,
// as the daily store record is.
std::string bdrcObject(std::span<const BdrcKey> keys) {
  std::string out = "json_object(";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ",";
    out += "'";
    out += keys[i].Key;
    out += "',";
    out += keys[i].Expr.empty() ? keys[i].Key : keys[i].Expr;
  }
  out += ")";
  return out;
}

// json_object takes at most 127 arguments in a stock SQLite, so the daily
// store record is built from two objects.
constexpr BdrcKey kBdrcOverviewTraffic[] = {
    {"metric_date", ""},
    {"statistics_type", "source_statistics_type"},
    {"category_id", ""},
    {"category_name_zh", ""},
    {"category_name_en", ""},
    {"visitors", ""},
    {"visitors_rival_avg", ""},
    {"visitors_rival_good", ""},
    {"page_views", ""},
    {"page_views_rival_avg", ""},
    {"page_views_rival_good", ""},
    {"exposures", ""},
    {"total_clicks", ""},
    {"search_exposures", ""},
    {"search_exposures_rival_avg", ""},
    {"search_exposures_rival_good", ""},
    {"search_clicks", ""},
    {"search_clicks_rival_avg", ""},
    {"search_clicks_rival_good", ""},
    {"search_click_rate", ""},
    {"search_click_rate_rival_avg", ""},
    {"search_click_rate_rival_good", ""},
    {"campaign_impressions", ""},
    {"campaign_impressions_rival_avg", ""},
    {"campaign_impressions_rival_good", ""},
    {"campaign_clicks", ""},
    {"campaign_clicks_rival_avg", ""},
    {"campaign_clicks_rival_good", ""},
    {"p4p_impressions", ""},
    {"p4p_clicks", ""},
    {"gyt_impressions", ""},
    {"gyt_clicks", ""},
};

// The reply-time keys keep the legacy names over the minute columns, values
// unchanged.
constexpr BdrcKey kBdrcOverviewOutcome[] = {
    {"inquiries", ""},
    {"inquiries_rival_avg", ""},
    {"inquiries_rival_good", ""},
    {"inquiry_buyers", ""},
    {"inquiry_buyers_rival_avg", ""},
    {"inquiry_buyers_rival_good", ""},
    {"qk_inquiry_buyers", ""},
    {"qk_inquiry_buyers_rival_avg", ""},
    {"qk_inquiry_buyers_rival_good", ""},
    {"business_leads", ""},
    {"business_leads_rival_avg", ""},
    {"business_leads_rival_good", ""},
    {"created_orders", ""},
    {"successful_orders", ""},
    {"successful_buyers", ""},
    {"gmv_usd", ""},
    {"gmv_usd_rival_avg", ""},
    {"gmv_usd_rival_good", ""},
    {"visitor_to_lead_rate", ""},
    {"visitor_to_lead_rate_rival_avg", ""},
    {"visitor_to_lead_rate_rival_good", ""},
    {"visitor_to_order_rate", ""},
    {"visitor_to_order_rate_rival_avg", ""},
    {"visitor_to_order_rate_rival_good", ""},
    {"five_minute_reply_rate", ""},
    {"five_minute_reply_rate_rival_avg", ""},
    {"five_minute_reply_rate_rival_good", ""},
    {"first_reply_rate", ""},
    {"first_reply_rate_rival_avg", ""},
    {"first_reply_rate_rival_good", ""},
    {"avg_reply_seconds", "avg_reply_minutes"},
    {"avg_reply_seconds_rival_avg", "avg_reply_minutes_rival_avg"},
    {"avg_reply_seconds_rival_good", "avg_reply_minutes_rival_good"},
    {"created_product_count", ""},
    {"valid_product_count", ""},
    {"valid_product_count_rival_avg", ""},
    {"valid_product_count_rival_good", ""},
    {"good_product_count", ""},
    {"good_product_count_rival_avg", ""},
    {"good_product_count_rival_good", ""},
    {"top_product_count", ""},
    {"top_product_count_rival_avg", ""},
    {"top_product_count_rival_good", ""},
};

// Read from the fact rows of the period view without aggregation, so each stored row becomes one
// record.
constexpr BdrcKey kBdrcPeriodSummary[] = {
    {"period_start", ""},
    {"period_end_exclusive", ""},
    {"statistics_type", ""},
    {"visitors", ""},
    {"visitors_rival_avg", ""},
    {"visitors_rival_good", ""},
    {"inquiries", ""},
    {"inquiries_rival_avg", ""},
    {"inquiries_rival_good", ""},
    {"inquiry_buyers", ""},
    {"qk_inquiry_buyers", ""},
    {"business_leads", ""},
    {"business_leads_rival_avg", ""},
    {"business_leads_rival_good", ""},
    {"orders", ""},
    {"orders_rival_avg", ""},
    {"orders_rival_good", ""},
    {"gmv_usd", ""},
    {"gmv_usd_rival_avg", ""},
    {"gmv_usd_rival_good", ""},
    {"visitor_to_lead_rate", ""},
    {"visitor_to_lead_rate_rival_avg", ""},
    {"visitor_to_lead_rate_rival_good", ""},
    {"visitor_to_order_rate", ""},
    {"lead_to_order_rate", ""},
};

// Shared by the coverage records of store_period_summary and ad_performance, so a column added
// here must exist in both views.
constexpr BdrcKey kBdrcPeriodCoverage[] = {
    {"period_start", ""},
    {"period_end_exclusive", ""},
    {"source_state", ""},
    {"returned_rows", ""},
};

// Unlike the shared period coverage list, this one carries the dimension and the observed bounds
// in place of the period bounds.
constexpr BdrcKey kBdrcBuyerCoverage[] = {
    {"dimension", ""},
    {"source_state", ""},
    {"returned_rows", ""},
    {"observed_start", ""},
    {"observed_end_exclusive", ""},
};

// The two bare columns must stay in step with the GROUP BY of the region section. In period_share
// the inner SUM is the group's own total, and the outer SUM ... OVER adds those totals across the
// groups of the same dimension. Real-valued totals of 30.0 and 10.0 in one dimension give shares
// of 0.75 and 0.25; a dimension total of 0 gives a null share.
constexpr BdrcKey kBdrcBuyerRegion[] = {
    {"dimension", ""},
    {"region", ""},
    {"sum_daily_dimension_value", "SUM(buyer_count)"},
    {"period_share", "SUM(buyer_count)/NULLIF(SUM(SUM(buyer_count)) OVER (PARTITION BY dimension),0)"},
};

// The first four keys are the grouping columns of the status section. Currency is one of them, so
// the summed amounts never mix currencies.
constexpr BdrcKey kBdrcTradeStatus[] = {
    {"status", ""},
    {"buyer_country", ""},
    {"currency", ""},
    {"item_detail_state", ""},
    {"order_count", "COUNT(*)"},
    {"total_amount", "SUM(total_amount)"},
    {"received_amount", "SUM(received_amount)"},
    {"product_count", "SUM(product_count)"},
};

// Needs the aliases i (items) and o (orders) from the item section's join. Orders are counted with
// DISTINCT because a product can sit on several lines of one order: two lines in order A and one
// in order B count as 2 orders, while quantity still sums all three lines.
constexpr BdrcKey kBdrcTradeItem[] = {
    {"product_id", "i.product_id"},
    {"product_name", "i.product_name"},
    {"currency", "o.currency"},
    {"order_count", "COUNT(DISTINCT i.order_id)"},
    {"quantity", "SUM(i.quantity)"},
    {"unit_price_min", "MIN(i.unit_price)"},
    {"unit_price_max", "MAX(i.unit_price)"},
};

constexpr BdrcKey kBdrcAdCampaign[] = {
    {"period_start", ""},
    {"period_end_exclusive", ""},
    {"source_granularity", ""},
    {"campaign_type", ""},
    {"currency", ""},
    {"spend_amount", ""},
    {"impressions", ""},
    {"clicks", ""},
    {"click_through_rate", ""},
    {"business_leads", ""},
    {"cost_per_lead_amount", ""},
    {"lead_conversion_rate", ""},
    {"inquiries", ""},
    {"qk_inquiries", ""},
    {"orders", ""},
    {"l1_plus_leads", ""},
};

// The a. prefixes depend on the alias set by the account section. The latest_ keys need no lookup
// of their own: that section already keeps only rows on the latest date in the window, so they
// come from the same row as the other values.
constexpr BdrcKey kBdrcAccount[] = {
    {"metric_date", "a.metric_date"},
    {"account_key", "a.account_key"},
    {"account_name", "a.account_name"},
    {"source_statistics_type", "a.source_statistics_type"},
    {"source_duplicate_count", "a.source_duplicate_count"},
    {"source_conflict_group_size", "a.source_conflict_group_size"},
    {"product_count", "a.product_count"},
    {"search_impressions", "a.search_impressions"},
    {"search_clicks", "a.search_clicks"},
    {"inquiries", "a.inquiries"},
    {"inquiry_buyers", "a.inquiry_buyers"},
    {"qk_inquiry_visitors", "a.qk_inquiry_visitors"},
    {"business_leads", "a.business_leads"},
    {"orders", "a.orders"},
    {"gmv_usd", "a.gmv_usd"},
    {"latest_reply_rate", "a.reply_rate"},
    {"latest_five_minute_reply_rate", "a.five_minute_reply_rate"},
    {"latest_avg_reply_time_value", "a.avg_reply_time_value"},
    {"latest_avg_reply_time_raw", "a.avg_reply_time_raw"},
    {"latest_order_conversion_rate", "a.order_conversion_rate"},
};

constexpr BdrcKey kBdrcCommunication[] = {
    {"snapshot_date", ""},
    {"returned_conversations", ""},
    {"unread_conversations", ""},
    {"unread_messages", ""},
    {"source_limit", ""},
};

constexpr BdrcKey kBdrcProduct[] = {
    {"metric_date", ""},
    {"product_id", ""},
    {"identifier_kind", ""},
    {"product_name", ""},
    {"category", ""},
    {"product_stage", ""},
    {"impressions", ""},
    {"clicks", ""},
    {"visitors", ""},
    {"inquiries", ""},
    {"inquiry_conversion_rate", ""},
    {"qk_inquiry_visitors", ""},
    {"business_leads", ""},
    {"business_leads_30d", ""},
    {"orders", ""},
    {"gmv_usd", ""},
    {"p4p_clicks", ""},
    {"p4p_spend_amount", ""},
    {"p4p_leads", ""},
    {"gyt_clicks", ""},
    {"gyt_spend_amount", ""},
    {"gyt_leads", ""},
    {"ad_currency", ""},
    {"health_score", ""},
};

// Filled from local_product_health_layers but reported under the product_performance section.
constexpr BdrcKey kBdrcLayer[] = {
    {"metric_date", ""},
    {"stage_code", ""},
    {"product_count", ""},
    {"product_count_ratio", ""},
    {"avg_visitors_snapshot", ""},
    {"avg_business_leads_30d", ""},
};

// Neither aggregated nor cut to the latest date: every visitor row in the window becomes a record,
// so the size of this payload grows with the length of the window.
constexpr BdrcKey kBdrcVisitor[] = {
    {"metric_date", ""},
    {"visitor_id", ""},
    {"buyer_country", ""},
    {"buyer_tag", ""},
    {"level_tag", ""},
    {"stay_seconds", ""},
    {"visit_pv", ""},
    {"total_visit_pv", ""},
    {"is_qk_inquiry", ""},
    {"is_inquiry", ""},
    {"qk_inquiry_count", ""},
    {"inquiry_count", ""},
    {"rfq_count", ""},
    {"is_gold_buyer", ""},
    {"is_online_retailer_buyer", ""},
    {"search_keywords", ""},
};

using BdrcWindow = QueryWindow;

// Two ways to apply a window: bdrcW filters rows by a date column of their own, while bdrcP
// matches rows whose stored period bounds are those of the window. Period totals need the second,
// because a row for another period that overlaps the window must not be picked up.
std::string bdrcW(std::string_view column, const BdrcWindow& w) { return windowPredicate(column, w); }
std::string bdrcP(const BdrcWindow& w) {
  return exactPeriodPredicate("period_start", "period_end_exclusive", w);
}

// The latest date inside the window of one view's date column.
std::string bdrcLatestIn(std::string_view view, std::string_view column, const BdrcWindow& w) {
  // The window filter is repeated inside the subquery so that later data cannot win. With a window
  // of 1 to 7 June and rows up to 9 June, an unfiltered MAX would give 9 June and the section
  // would come out empty. If the window holds no dates, MAX is NULL, the comparison is never true
  // and no row is returned.
  return fmt::format("{0} = (SELECT MAX({0}) FROM {1} WHERE {2})", column, view, bdrcW(column, w));
}

// The rows of a snapshot view on its latest date inside the window.
std::string bdrcFromLatest(std::string_view view, std::string_view column, const BdrcWindow& w) {
  // The column name is unqualified, so this form suits a single view without a join.
  return fmt::format("FROM {} WHERE {} AND {}", view, bdrcW(column, w), bdrcLatestIn(view, column, w));
}

// Decides how many SELECTs a section adds. None reads the whole view once, Primary adds one SELECT
// labelled current, and PrimaryAndComparison adds a second one labelled comparison.
enum class BdrcWindows { None, Primary, PrimaryAndComparison };

// One record type of one report section. The section is emitted when its
// dataset is ready, and AlsoReady too when set. Payload and From take the
// section's planned window (unused for BdrcWindows::None).
struct BdrcSection {
  // Also written out as the section name, so entries with the same Dataset share a section and are
  // told apart by RecordType. The planned windows are looked up under this name as well.
  std::string_view Dataset;
  // A second dataset that From reads. It only gates the section; the window still comes from
  // Dataset, so the layer records use the window planned for product_performance.
  std::string_view AlsoReady;
  std::string_view RecordType;
  BdrcWindows Windows;
  // A plain function pointer, so the lambdas in the table cannot capture anything; whatever varies
  // has to arrive through the window.
  std::string (*Payload)(const BdrcWindow&);
  // Returns everything after the select list, from the FROM keyword through any WHERE and GROUP
  // BY.
  std::string (*From)(const BdrcWindow&);
};

// Built once, on the first call, and shared afterwards. The order of entries does not affect the
// result, since the final query sorts its rows. A section whose payload aggregates needs a GROUP
// BY in From: without one, SQLite would return a row even for an empty window.
const std::vector<BdrcSection>& bdrcSections() {
  static const std::vector<BdrcSection> sections = {
      {"store_overview", "", "daily", BdrcWindows::PrimaryAndComparison,
       [](const BdrcWindow&) {
         // The two lists hold 32 and 43 keys, which is 150 arguments together and too many for one
         // json_object. json_patch follows merge-patch rules: a NULL in the second object leaves
         // that key out of the record, whereas a NULL in the first stays as a JSON null. Moving a
         // key between the lists therefore changes how its missing values appear.
         return "json_patch(" + bdrcObject(kBdrcOverviewTraffic) + "," + bdrcObject(kBdrcOverviewOutcome) + ")";
       },
       [](const BdrcWindow& w) { return "FROM local_store_overview WHERE " + bdrcW("metric_date", w); }},
      {"store_period_summary", "", "period", BdrcWindows::PrimaryAndComparison,
       [](const BdrcWindow&) { return bdrcObject(kBdrcPeriodSummary); },
       [](const BdrcWindow& w) {
         // The view holds fact and coverage rows side by side, so each section has to filter on
         // record_type. The SELECT also defines an alias of that name, but in a WHERE clause
         // SQLite resolves the name to the view's column first.
         return "FROM local_store_period_summary WHERE record_type='fact' AND " + bdrcP(w);
       }},
      {"store_period_summary", "", "coverage", BdrcWindows::PrimaryAndComparison,
       [](const BdrcWindow&) { return bdrcObject(kBdrcPeriodCoverage); },
       [](const BdrcWindow& w) {
         return "FROM local_store_period_summary WHERE record_type='coverage' AND " + bdrcP(w);
       }},
      {"traffic_channels", "", "channel", BdrcWindows::PrimaryAndComparison,
       [](const BdrcWindow& w) {
         // The channel type's latest non-null conversion rate inside the
         // same window.
         const std::string latest =
             "(SELECT x.conversion_rate FROM local_traffic_channels x WHERE x.channel_type=c.channel_type AND " +
             bdrcW("x.metric_date", w) + " AND x.conversion_rate IS NOT NULL ORDER BY x.metric_date DESC LIMIT 1)";
         // The last entry is a view into the local string latest, which is why the object text has
         // to be built before this function returns. The subquery is correlated on channel_type
         // only, so all roots of one type show the same rate. With a rate of 0.04 on 3 June and
         // NULL on 5 June, it yields 0.04.
         const BdrcKey keys[] = {
             {"channel_type", "c.channel_type"},
             {"channel_root", "c.channel_root"},
             {"sum_daily_visitors", "SUM(c.visitors)"},
             {"sum_daily_qk_visitors", "SUM(c.qk_visitors)"},
             {"sum_daily_inquiry_visitors", "SUM(c.inquiry_visitors)"},
             {"latest_source_conversion_rate", latest},
         };
         return bdrcObject(keys);
       },
       [](const BdrcWindow& w) {
         // The alias c is required by the payload, including its correlated subquery.
         return "FROM local_traffic_channels c WHERE " + bdrcW("metric_date", w) +
                " GROUP BY c.channel_type,c.channel_root";
       }},
      {"buyer_distribution", "", "region", BdrcWindows::Primary,
       [](const BdrcWindow&) { return bdrcObject(kBdrcBuyerRegion); },
       [](const BdrcWindow& w) {
         // Facts are daily rows summed over the window, so they are filtered by metric_date; the
         // coverage records below are matched by their period bounds instead.
         return "FROM local_buyer_distribution WHERE record_type='fact' AND " + bdrcW("metric_date", w) +
                " GROUP BY dimension,region";
       }},
      {"buyer_distribution", "", "coverage", BdrcWindows::Primary,
       [](const BdrcWindow&) { return bdrcObject(kBdrcBuyerCoverage); },
       [](const BdrcWindow& w) {
         return "FROM local_buyer_distribution WHERE record_type='coverage' AND " + bdrcP(w);
       }},
      {"trade_orders", "", "status", BdrcWindows::None,
       [](const BdrcWindow&) { return bdrcObject(kBdrcTradeStatus); },
       [](const BdrcWindow&) {
         // No date filter: the counts and sums cover every order in the view.
         return std::string("FROM local_trade_orders GROUP BY status,buyer_country,currency,item_detail_state");
       }},
      {"trade_orders", "trade_order_items", "item", BdrcWindows::None,
       [](const BdrcWindow&) { return bdrcObject(kBdrcTradeItem); },
       [](const BdrcWindow&) {
         // The inner join supplies the currency and drops items whose order is not in the orders
         // view. Because product_name is a grouping column, a product stored under two names gives
         // two records.
         return std::string(
             "FROM local_trade_order_items i JOIN local_trade_orders o ON o.order_id=i.order_id "
             "GROUP BY i.product_id,i.product_name,o.currency");
       }},
      {"ad_performance", "", "campaign", BdrcWindows::Primary,
       [](const BdrcWindow&) { return bdrcObject(kBdrcAdCampaign); },
       [](const BdrcWindow& w) { return "FROM local_ad_performance WHERE record_type='fact' AND " + bdrcP(w); }},
      {"ad_performance", "", "coverage", BdrcWindows::Primary,
       [](const BdrcWindow&) { return bdrcObject(kBdrcPeriodCoverage); },
       [](const BdrcWindow& w) {
         return "FROM local_ad_performance WHERE record_type='coverage' AND " + bdrcP(w);
       }},
      {"account_performance", "", "account", BdrcWindows::Primary,
       [](const BdrcWindow&) { return bdrcObject(kBdrcAccount); },
       [](const BdrcWindow& w) {
         // The trailing "a." is completed by the text from bdrcLatestIn, which begins with the
         // column name and so reads as a.metric_date = (SELECT MAX(metric_date) ...). If that
         // helper ever began its text differently, for instance with a parenthesis, this SQL would
         // break.
         return "FROM local_account_performance a WHERE " + bdrcW("metric_date", w) + " AND a." +
                bdrcLatestIn("local_account_performance", "metric_date", w);
       }},
      {"communication_summary", "", "snapshot", BdrcWindows::Primary,
       [](const BdrcWindow&) { return bdrcObject(kBdrcCommunication); },
       [](const BdrcWindow& w) { return bdrcFromLatest("local_communication_summary", "snapshot_date", w); }},
      {"product_performance", "", "product", BdrcWindows::Primary,
       [](const BdrcWindow&) { return bdrcObject(kBdrcProduct); },
       [](const BdrcWindow& w) { return bdrcFromLatest("local_product_performance", "metric_date", w); }},
      {"product_performance", "product_health_layers", "layer", BdrcWindows::Primary,
       [](const BdrcWindow&) { return bdrcObject(kBdrcLayer); },
       [](const BdrcWindow& w) { return bdrcFromLatest("local_product_health_layers", "metric_date", w); }},
      {"visitor_detail", "", "visitor", BdrcWindows::Primary,
       [](const BdrcWindow&) { return bdrcObject(kBdrcVisitor); },
       [](const BdrcWindow& w) { return "FROM local_visitor_detail WHERE " + bdrcW("metric_date", w); }},
  };
  return sections;
}

// Builds one arm of the UNION ALL. Arms are matched by position, so the four columns must keep the
// same order as in the availability rows. The three labels are quoted here, while payload and from
// are inserted as raw SQL.
std::string bdrcRow(std::string_view section, std::string_view periodLabel, std::string_view recordType,
                    std::string_view payload, std::string_view from) {
  return fmt::format("SELECT {} AS section, {} AS period_label, {} AS record_type, {} AS payload_json {}",
                     sqlString(section), sqlString(periodLabel),
                     sqlString(recordType), payload, from);
}

// The planned window of `purpose` for one dataset, labelled for SQL.
std::expected<BdrcWindow, errors::Error> bdrcPlannedWindow(std::string_view dataset, std::string_view purpose,
                                                           std::string_view label,
                                                           const engine::LocalStoreAnalyticsDataPlan& plan) {
  // The purpose is the plan's name for the window and the label is what the report shows, for
  // example purpose primary under label current.
  auto planned = planWindow({std::string(dataset)}, purpose, plan);
  if (!planned) return std::unexpected(planned.error());
  return BdrcWindow{std::string(label), planned->Start, planned->EndExclusive};
}

// The first match wins, so a dataset that is both incomplete and stale is reported as incomplete.
// The lists are checked before the Ready flag, so an entry marked ready that still has stale items
// counts as stale. An empty string means ready.
std::string bdrcReason(const engine::LocalStoreAnalyticsCoverageDatasetResult* entry) {
  if (entry == nullptr) return "coverage_result_missing";
  if (!entry->Incomplete.empty()) return "incomplete";
  if (!entry->Stale.empty()) return "stale";
  if (!entry->Missing.empty()) return "missing";
  if (!entry->Ready) return "not_ready";
  return {};
}

}  // namespace

// Fails only when the result does not belong to the plan. A planned dataset without a result is
// not an error; it is listed as unavailable with the reason coverage_result_missing.
std::expected<ReportCoverageClassification, errors::Error> classifyBusinessDataReportCoverage(
    const engine::LocalStoreAnalyticsCoverageRequest& request, const engine::LocalStoreAnalyticsDataPlan& plan,
    const engine::LocalStoreAnalyticsCoverageCheckResult& result) {
  const std::string nameSpace = namespaceOfPlan(plan);
  // The request and the result are each checked against the plan, so coverage computed for another
  // plan hash or namespace cannot mark a dataset as ready here.
  if (request.RequestID != plan.PlanHash || request.Namespace != nameSpace || result.RequestID != plan.PlanHash ||
      result.Namespace != nameSpace) {
    return std::unexpected(invalidBusinessDataParameter(
        "report coverage result is not bound to the frozen plan and namespace", "report_coverage_result_mismatch"));
  }
  std::set<std::string> planned;
  for (const auto& dataset : plan.Datasets) planned.insert(dataset.Catalog.ID);
  // Points into result.Datasets, which outlives this map, so nothing is copied.
  std::map<std::string, const engine::LocalStoreAnalyticsCoverageDatasetResult*> entries;
  for (const auto& entry : result.Datasets) {
    // The insertion is tried only for planned datasets, and a false second means that the dataset
    // was already present. Rejecting duplicates avoids having to choose between two conflicting
    // entries.
    if (!planned.contains(entry.Dataset) || !entries.emplace(entry.Dataset, &entry).second) {
      return std::unexpected(invalidBusinessDataParameter("report coverage contains a duplicate or unplanned dataset",
                                                          "report_coverage_result_mismatch"));
    }
  }

  ReportCoverageClassification out;
  for (const auto& dataset : plan.Datasets) {
    const std::string& id = dataset.Catalog.ID;
    const auto found = entries.find(id);
    std::string reason = bdrcReason(found == entries.end() ? nullptr : found->second);
    // Has to be read before reason is moved into the availability entry below.
    const bool ready = reason.empty();
    if (ready) out.Ready.insert(id);
    out.Availability.push_back(
        {id, std::string(ready ? kReportStateReady : kReportStateUnavailable),
         std::move(reason)});
  }
  // Orders the entries by dataset rather than by their position in the plan.
  std::stable_sort(out.Availability.begin(), out.Availability.end(),
                   [](const auto& a, const auto& b) { return a.Dataset < b.Dataset; });
  return out;
}

// Narrows a coverage request to the ready datasets, keeping the order of the requirements.
// Namespace and RequestID are copied unchanged, so the narrowed request can still pass the plan
// check in compileBusinessDataParityReportWithAvailability. If nothing is ready, the requirements
// are empty.
engine::LocalStoreAnalyticsCoverageRequest reportQueryCoverageRequest(
    const engine::LocalStoreAnalyticsCoverageRequest& request, const std::set<std::string>& ready) {
  engine::LocalStoreAnalyticsCoverageRequest out;
  out.Schema = request.Schema;
  out.Namespace = request.Namespace;
  out.RequestID = request.RequestID;
  out.OutputPath = request.OutputPath;
  for (const auto& requirement : request.Requirements) {
    if (ready.contains(requirement.Dataset)) out.Requirements.push_back(requirement);
  }
  return out;
}

// Availability comes first and does not depend on ready, so unavailable datasets still show up
// with their reason. At least one row is needed, because the rows form the body of the first CTE.
// Ready should agree with the availability states; this function does not compare them.
std::expected<std::string, errors::Error> parityReportSQLForAvailability(
    const std::vector<ReportDatasetAvailability>& availability, const std::set<std::string>& ready,
    const engine::LocalStoreAnalyticsDataPlan& plan) {
  std::vector<std::string> rows;
  for (const auto& entry : availability) {
    // The dataset also serves as the record_type, which gives each one its own group in the final
    // query instead of merging them all into a single records array. For a ready dataset the
    // reason is an empty string.
    rows.push_back(fmt::format(
        "SELECT 'availability' AS section, 'current' AS period_label, {} AS record_type, "
        "json_object('dataset',{},'state',{},'reason',{}) AS payload_json",
        sqlString(entry.Dataset), sqlString(entry.Dataset),
        sqlString(entry.State), sqlString(entry.Reason)));
  }

  for (const auto& section : bdrcSections()) {
    if (!ready.contains(std::string(section.Dataset))) continue;
    // Needed because From reads both datasets: when trade_orders is ready but trade_order_items is
    // not, the status records are still emitted and the item records are left out.
    if (!section.AlsoReady.empty() && !ready.contains(std::string(section.AlsoReady))) continue;
    if (section.Windows == BdrcWindows::None) {
      // A placeholder with blank dates. The sections without a window ignore the argument, so
      // these blanks never reach the SQL.
      const BdrcWindow all{"current", "", ""};
      rows.push_back(bdrcRow(section.Dataset, "current", section.RecordType, section.Payload(all), section.From(all)));
      continue;
    }
    std::vector<std::pair<std::string_view, std::string_view>> purposes = {{"primary", "current"}};
    if (section.Windows == BdrcWindows::PrimaryAndComparison) purposes.emplace_back("comparison", "comparison");
    for (const auto& [purpose, label] : purposes) {
      auto window = bdrcPlannedWindow(section.Dataset, purpose, label, plan);
      // A ready dataset without a usable planned window fails the whole report rather than
      // silently losing its section.
      if (!window) return std::unexpected(window.error());
      rows.push_back(
          bdrcRow(section.Dataset, label, section.RecordType, section.Payload(*window), section.From(*window)));
    }
  }

  std::string joined;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Plain UNION would remove duplicates, and two rows with identical payloads, such as two equal
    // visitor rows, would become one record.
    if (i > 0) joined += "\nUNION ALL\n";
    joined += rows[i];
  }
  // Collapses the rows to one per section, label and record type, with all payloads in a single
  // array: two account rows come out as one row holding {"records":[{...},{...}]}. The json() call
  // turns the payload text back into JSON; without it the array would hold quoted strings. A ready
  // section whose query finds no rows has no group and so no output row, and then only its
  // availability row appears.
  return "WITH report_rows AS (\n" + joined +
         "\n), ordered_report_rows AS (\n"
         "SELECT section, period_label, record_type, payload_json FROM report_rows "
         "ORDER BY section, period_label, record_type, payload_json\n)\n"
         "SELECT section, period_label, record_type, "
         "json_object('records', json_group_array(json(payload_json))) AS payload_json\n"
         "FROM ordered_report_rows\nGROUP BY section, period_label, record_type\n"
         "ORDER BY section, period_label, record_type";
}

// Expects the request already narrowed to the ready datasets, since the dataset list handed to the
// query is taken from its requirements while the SQL is built from ready. Any failure returns an
// error and no partial compilation.
std::expected<ReportCompilation, errors::Error> compileBusinessDataParityReportWithAvailability(
    const engine::LocalStoreAnalyticsCoverageRequest& queryRequest, std::string_view requestPath,
    const std::vector<ReportDatasetAvailability>& availability,
    const engine::LocalStoreAnalyticsDataPlan& plan, const std::set<std::string>& ready) {
  // Checked before any SQL is built, so a request for another plan, namespace or schema stops
  // here.
  if (queryRequest.Schema != engine::localStoreAnalyticsCoverageRequestSchema ||
      queryRequest.Namespace != namespaceOfPlan(plan) || queryRequest.RequestID != plan.PlanHash) {
    return std::unexpected(invalidBusinessDataParameter("report coverage request is not bound to the frozen plan",
                                                        "report_coverage_plan_mismatch"));
  }
  std::vector<std::string> datasets;
  for (const auto& requirement : queryRequest.Requirements) datasets.push_back(requirement.Dataset);
  // Makes the list independent of the order of the requirements; duplicates are kept.
  std::sort(datasets.begin(), datasets.end());

  auto sql = parityReportSQLForAvailability(availability, ready, plan);
  if (!sql) return std::unexpected(sql.error());
  auto call = localQueryArguments(queryRequest, requestPath, datasets, *sql,
                                              businessDataParityReportQuestion, businessDataParityReportMaxRows);
  if (!call) return std::unexpected(call.error());

  ReportCompilation out;
  out.Schema = std::string(businessDataReportCompilationSchema);
  out.Profile = std::string(businessDataParityReportProfile);
  // Moved only now, because localQueryArguments above still needed the list.
  out.Datasets = std::move(datasets);
  // Taken from the prepared call, not from the local string, so that it is the same SQL the next
  // action is built from.
  out.SQL = call->SQL;
  out.MaxRows = businessDataParityReportMaxRows;
  out.Next = localQueryAction(*call);
  return out;
}

// Writes only the schema, the profile and the next action. SQL, Datasets and MaxRows get no fields
// of their own here.
jsonstrict::Value reportCompilationJSON(const ReportCompilation& compilation) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = compilation.Schema;
  out["profile"] = compilation.Profile;
  out["next"] = nextActionJSON(compilation.Next);
  return out;
}

}  // namespace sellbox::app::businessdata
