// The business-data query profiles: for each named profile, the datasets it needs and the compiler of its
// read-only SQL over the local views. Every profile emits one statement per query window, each naming its
// period_label first, joined by UNION ALL and ordered; filter values enter only as quoted SQL strings.
#include "app/businessdata/query_profiles.hpp"

#include <chrono>
#include <initializer_list>

#include <fmt/format.h>

#include "storeengine/plans/requirement.hpp"
#include "strutil/rfc3339.hpp"

namespace sellbox::app::businessdata {

namespace bdqp_detail {

using BdqpWindows = std::vector<QueryWindow>;
using BdqpRequest = QueryRequest;

// The separator depends on the text gathered so far, not on position, so empty parts at the front
// add no comma. The result is pasted as it stands into a SELECT or GROUP BY list, so the order of
// the parts is the order of the result columns.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// Goes first in the SELECT list of the statements built here. The fixed alias lets the closing
// ORDER BY sort on period_label.
std::string label(const QueryWindow& w) { return sqlString(w.Label) + " AS period_label"; }

// NULL when the denominator sums to 0, else a real-valued ratio of the sums.
std::string rate(std::string_view numerator, std::string_view denominator, std::string_view alias) {
  // Multiplying by 1.0 forces real division: 40 clicks over 400 exposures give 0.1, where SQLite's
  // integer division would give 0. If no row has a denominator, SUM is NULL, the comparison with 0
  // is not true, and the ELSE branch also yields NULL.
  return fmt::format("CASE WHEN SUM({1}) = 0 THEN NULL ELSE SUM({0}) * 1.0 / SUM({1}) END AS {2}", numerator,
                     denominator, alias);
}

// SUM skips NULL rows and is NULL, not 0, when no row has a value, so a column without data stays
// distinguishable from a real zero.
std::string sum(std::string_view column, std::string_view alias) {
  return fmt::format("SUM({}) AS {}", column, alias);
}

// One statement per window over one view with the window predicate, the
// filters and an optional GROUP BY; all windows joined, then ordered.
struct BdqpSimple {
  // Everything selected after period_label, as ready SQL text. The fields are filled by position
  // in queryProfiles, so their order here matters.
  std::string Columns;
  std::string View;
  // The column the window predicate tests. It may be a day of statistics (metric_date) or of
  // creation (created_date).
  std::string DateColumn;
  // Each entry pairs a column of the view with an accessor for the request list that restricts it.
  // The conditions add up with AND, and an entry whose list is empty adds none.
  std::vector<std::pair<std::string, const std::vector<std::string>* (*)(const BdqpRequest&)>> Filters;
  // Left empty for profiles that return the view's rows as they are. When set, it has to name the
  // columns that Columns selects without an aggregate.
  std::string GroupBy;
  // Applies to the whole union, so it can name result columns and aliases such as
  // sum_daily_visitors, and it starts with period_label to keep the windows apart.
  std::string OrderBy;
};

// Turns a description into a compile function. Nothing is formatted until that function is called
// with a request, so one shape serves any number of requests.
QueryCompileFunc simple(BdqpSimple shape) {
  // The shape is moved into the closure because the returned function outlives this call; a
  // reference to the parameter would dangle.
  return [shape = std::move(shape)](const BdqpRequest& request,
                                  const BdqpWindows& windows) -> std::expected<std::string, errors::Error> {
    return unionWindows(
        windows,
        [&](const QueryWindow& w) {
          // The WHERE clause starts with the window predicate, which is what allows each filter
          // below to be appended as a further AND condition.
          std::string out = fmt::format("SELECT {}, {} FROM {} WHERE {}", label(w), shape.Columns, shape.View,
                                        windowPredicate(shape.DateColumn, w));
          // sqlIn returns an empty string for an empty list and otherwise text that starts with "
          // AND ", for example " AND x IN ('a', 'a')". Filters therefore have to be added before
          // GROUP BY.
          for (const auto& [column, list] : shape.Filters) out += sqlIn(column, *list(request));
          if (!shape.GroupBy.empty()) out += " GROUP BY " + shape.GroupBy;
          return out;
        },
        shape.OrderBy);
  };
}

// These accessors return pointers into the request itself, not copies. The pointers are non-null
// and stay valid as long as the request, and simple() dereferences them at once while it builds
// the statement.
const std::vector<std::string>* channelTypes(const BdqpRequest& r) { return &r.Filters.ChannelTypes; }
const std::vector<std::string>* regions(const BdqpRequest& r) { return &r.Filters.Regions; }
const std::vector<std::string>* orderStatuses(const BdqpRequest& r) { return &r.Filters.OrderStatuses; }
const std::vector<std::string>* productIDs(const BdqpRequest& r) { return &r.Filters.ProductIDs; }
// Serves two differently named columns: flow_type in traffic_flow, and source_type in
// traffic_flow_profile and traffic_to_products.
const std::vector<std::string>* sourceTypes(const BdqpRequest& r) { return &r.Filters.SourceTypes; }
const std::vector<std::string>* profileTypes(const BdqpRequest& r) { return &r.Filters.ProfileTypes; }
const std::vector<std::string>* visitorCountries(const BdqpRequest& r) { return &r.Filters.VisitorCountries; }
const std::vector<std::string>* accountKeys(const BdqpRequest& r) { return &r.Filters.AccountKeys; }

// The list is built once, on the first call, and the returned reference stays valid until the
// program ends.
const std::string& storeOverviewColumns() {
  static const std::string columns = join(
      {"metric_date", "source_statistics_type", "category_id", "category_name_zh", "category_name_en", "visitors",
       "visitors_rival_avg", "visitors_rival_good", "page_views", "exposures", "total_clicks", "search_exposures",
       "search_clicks", "search_click_rate", "campaign_impressions", "campaign_clicks", "p4p_impressions",
       "p4p_clicks", "gyt_impressions", "gyt_clicks", "inquiries", "inquiry_buyers", "qk_inquiry_buyers",
       "business_leads", "created_orders", "successful_orders", "successful_buyers", "gmv_usd",
       "visitor_to_lead_rate", "visitor_to_order_rate", "five_minute_reply_rate", "five_minute_reply_rate_rival_avg",
       "five_minute_reply_rate_rival_good", "first_reply_rate", "first_reply_rate_rival_avg",
       "first_reply_rate_rival_good",
       // The view's reply-time columns hold seconds despite their names.
       "avg_reply_minutes AS avg_reply_seconds", "avg_reply_minutes_rival_avg AS avg_reply_seconds_rival_avg",
       "avg_reply_minutes_rival_good AS avg_reply_seconds_rival_good", "created_product_count",
       "valid_product_count", "good_product_count", "top_product_count"});
  return columns;
}

// Groups the days inside a window by calendar month. A window from 2025-01-30 to 2025-02-05 yields
// one row for 2025-01 and one for 2025-02, each summing just the days the window covers.
QueryCompileFunc monthlyExport() {
  // The first seven characters of an ISO date are its year and month: 2025-01-30 becomes 2025-01.
  // This relies on metric_date being stored as YYYY-MM-DD text.
  static const std::string month = "substr(metric_date, 1, 7)";
  static const std::string monthStart = "date(metric_date, 'start of month')";
  // The exclusive end is the first day of the next month, so January ends at 2025-02-01 whatever
  // the length of the month.
  static const std::string monthEnd = "date(metric_date, 'start of month', '+1 month')";
  // The month bounds are those of the full calendar month, while the observed columns tell which
  // days had data: rows for January 30 and 31 give 2 days from 2025-01-30 to the exclusive end
  // 2025-02-01. Rates are recomputed from the monthly sums, so busy days weigh more than quiet
  // ones. The sum_daily_ names mark totals of daily figures, which are not counts of distinct
  // people over the month.
  return simple({join({month + " AS month", monthStart + " AS month_start", monthEnd + " AS month_end_exclusive",
                       "COUNT(DISTINCT metric_date) AS observed_days", "MIN(metric_date) AS observed_start",
                       "date(MAX(metric_date), '+1 day') AS observed_end_exclusive",
                       sum("search_exposures", "search_exposures"), sum("search_clicks", "search_clicks"),
                       rate("search_clicks", "search_exposures", "search_click_rate"), sum("inquiries", "inquiries"),
                       sum("inquiry_buyers", "sum_daily_inquiry_buyers"),
                       sum("qk_inquiry_buyers", "sum_daily_qk_inquiry_buyers"),
                       sum("business_leads", "business_leads"), sum("successful_orders", "successful_orders"),
                       sum("gmv_usd", "gmv_usd"), sum("visitors", "sum_daily_visitors"),
                       rate("business_leads", "visitors", "visitor_to_lead_rate"),
                       rate("successful_orders", "visitors", "visitor_to_order_rate")}),
                 "local_store_overview",
                 "metric_date",
                 {},
                 join({month, monthStart, monthEnd}),
                 "period_label, month"});
}

// Returns two kinds of row in one result, told apart by the section column. The request is unnamed
// because no filter applies here: a channel filter has no effect on this profile.
QueryCompileFunc trafficComparison() {
  return [](const BdqpRequest&, const BdqpWindows& windows) -> std::expected<std::string, errors::Error> {
    // Each window contributes its overview row, then its channel rows; the
    // union is assembled here in the shape of the window union.
    std::vector<std::string> statements;
    // Statements are collected in a flat list because each window needs two, while the window
    // union used elsewhere takes one per window.
    for (const auto& w : windows) {
      // Aggregates without GROUP BY return exactly one row, so a window without data still gets an
      // overview row, with NULL sums. The two trailing NULLs hold the places of figures that exist
      // per channel only.
      statements.push_back(fmt::format(
          "SELECT {}, 'overview' AS section, 'all' AS dimension_key, '店铺整体' AS dimension_label, {}, "
          "NULL AS sum_daily_channel_qk_visitors, NULL AS sum_daily_channel_inquiry_visitors "
          "FROM local_store_overview WHERE {}",
          label(w),
          join({sum("visitors", "sum_daily_visitors"), sum("exposures", "sum_daily_exposures"),
                sum("total_clicks", "sum_daily_clicks"), sum("inquiries", "sum_daily_inquiries"),
                sum("inquiry_buyers", "sum_daily_inquiry_buyers"),
                sum("qk_inquiry_buyers", "sum_daily_qk_inquiry_buyers"),
                sum("business_leads", "sum_daily_business_leads")}),
          windowPredicate("metric_date", w)));
      // UNION ALL matches columns by position, so this list has to keep the 13 columns of the
      // overview statement in the same order, with NULL for the figures channels do not carry.
      // Because of GROUP BY, a window without channel data adds no rows here.
      statements.push_back(fmt::format(
          "SELECT {}, 'traffic_channel' AS section, channel_type AS dimension_key, channel_root AS dimension_label, "
          "SUM(visitors) AS sum_daily_visitors, NULL AS sum_daily_exposures, NULL AS sum_daily_clicks, "
          "NULL AS sum_daily_inquiries, NULL AS sum_daily_inquiry_buyers, NULL AS sum_daily_qk_inquiry_buyers, "
          "NULL AS sum_daily_business_leads, SUM(qk_visitors) AS sum_daily_channel_qk_visitors, "
          "SUM(inquiry_visitors) AS sum_daily_channel_inquiry_visitors "
          "FROM local_traffic_channels WHERE {} GROUP BY channel_type, channel_root",
          label(w), windowPredicate("metric_date", w)));
    }
    // The separator goes between statements, not after the last one, since the ORDER BY clause
    // follows directly.
    std::string out;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (i > 0) out += "\nUNION ALL\n";
      out += statements[i];
    }
    // SQLite accepts a single ORDER BY after the last SELECT of a union, and it sorts the whole
    // result. In text order 'comparison' precedes 'current', and 'overview' precedes
    // 'traffic_channel'.
    return out + "\nORDER BY period_label, section, sum_daily_visitors DESC, dimension_key, dimension_label";
  };
}

// Combines two record types of one view: daily facts, and coverage rows that describe a whole
// period. They are chosen by different date rules, which is why each window needs two statements.
QueryCompileFunc buyerDistribution() {
  return [](const BdqpRequest& request, const BdqpWindows& windows) -> std::expected<std::string, errors::Error> {
    std::vector<std::string> statements;
    for (const auto& w : windows) {
      // A fact belongs to the window if its day lies inside it. The region filter applies here
      // alone, and the coverage fields are NULL to fill the shared 12 columns.
      statements.push_back(fmt::format(
          "SELECT {}, record_type, metric_date, dimension, region, buyer_count, value_rate, rank_no, "
          "NULL AS source_state, NULL AS returned_rows, NULL AS observed_start, NULL AS observed_end_exclusive "
          "FROM local_buyer_distribution WHERE record_type = 'fact' AND {}{}",
          label(w), windowPredicate("metric_date", w),
          sqlIn("region", request.Filters.Regions)));
      // A coverage row must match both bounds of the window exactly: one for 2025-03-01 to
      // 2025-03-09 is left out of a window that ends on 2025-03-08. The region filter is omitted
      // because these rows return no region, so coverage stays visible whichever regions are asked
      // for.
      statements.push_back(fmt::format(
          "SELECT {}, record_type, NULL AS metric_date, dimension, NULL AS region, NULL AS buyer_count, "
          "NULL AS value_rate, NULL AS rank_no, source_state, returned_rows, observed_start, observed_end_exclusive "
          "FROM local_buyer_distribution WHERE record_type = 'coverage' AND {}",
          label(w), exactPeriodPredicate("period_start", "period_end_exclusive", w)));
    }
    std::string out;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (i > 0) out += "\nUNION ALL\n";
      out += statements[i];
    }
    // 'coverage' sorts before 'fact', so within a window the coverage rows come first, followed by
    // the facts from the newest day down.
    return out +
           "\nORDER BY period_label, record_type, metric_date DESC, dimension, rank_no, buyer_count DESC, region";
  };
}

// Rows of the latest day (or snapshot) inside each window only.
QueryCompileFunc latestOnly(std::string columns, std::string view, std::string dateColumn,
                                        std::string orderBy) {
  // The strings are captured by value because the returned function outlives this call. The
  // request is ignored, so account filters do not narrow the profiles built this way.
  return [=](const BdqpRequest&, const BdqpWindows& windows) -> std::expected<std::string, errors::Error> {
    return unionWindows(
        windows,
        [&](const QueryWindow& w) {
          // The same predicate goes into the outer query and the subquery. Without it inside, MAX
          // could pick a day after the window, such as 2025-03-09 for a window ending 2025-03-08,
          // and the outer condition would then leave no rows.
          const auto predicate = windowPredicate(dateColumn, w);
          // All rows that share the latest day are returned, not just one. With days 2025-03-02
          // and 2025-03-05 in the window, the rows of the 5th remain. In an empty window MAX is
          // NULL, the equality is not true, and the window adds no rows.
          return fmt::format("SELECT {}, {} FROM {} WHERE {} AND {} = (SELECT MAX({}) FROM {} WHERE {})", label(w),
                             columns, view, predicate, dateColumn, dateColumn, view, predicate);
        },
        orderBy);
  };
}

// Reads figures already summarised per period instead of adding up days, so the rates and rival
// values come through as stored.
QueryCompileFunc storePeriodSummary() {
  // Being static, the list can be used in the lambdas below without a capture and is still there
  // when they run later.
  static const std::string columns = join(
      {"record_type", "source_state", "returned_rows", "period_start", "period_end_exclusive", "statistics_type",
       "metric_date", "visitors", "visitors_rival_avg", "visitors_rival_good", "inquiries", "inquiries_rival_avg",
       "inquiries_rival_good", "inquiry_buyers", "qk_inquiry_buyers", "business_leads", "business_leads_rival_avg",
       "business_leads_rival_good", "orders", "orders_rival_avg", "orders_rival_good", "gmv_usd",
       "gmv_usd_rival_avg", "gmv_usd_rival_good", "visitor_to_lead_rate", "visitor_to_lead_rate_rival_avg",
       "visitor_to_lead_rate_rival_good", "visitor_to_order_rate", "lead_to_order_rate"});
  return [](const BdqpRequest&, const BdqpWindows& windows) -> std::expected<std::string, errors::Error> {
    return unionWindows(
        windows,
        [](const QueryWindow& w) {
          // Both period bounds have to equal the window's. A window for which no such period is
          // stored returns no rows, even if shorter periods lie inside it.
          return fmt::format("SELECT {}, {} FROM local_store_period_summary WHERE {}", label(w), columns,
                             exactPeriodPredicate("period_start", "period_end_exclusive", w));
        },
        "period_label, record_type, period_start, statistics_type");
  };
}

// Returns one row per order item, with the fields of its order repeated on each.
QueryCompileFunc tradeOrderItems() {
  return [](const BdqpRequest& request, const BdqpWindows& windows) -> std::expected<std::string, errors::Error> {
    return unionWindows(
        windows,
        [&](const QueryWindow& w) {
          // The inner join drops orders that have no item rows. The window and the status filter
          // both test the order, not the item. The explicit aliases give plain result names
          // without the o. and i. prefixes, which the closing ORDER BY refers to.
          return fmt::format(
              "SELECT {}, o.created_date AS created_date, o.order_id AS order_id, o.status AS status, "
              "o.buyer_country AS buyer_country, o.currency AS currency, i.item_index AS item_index, "
              "i.product_id AS product_id, i.product_name AS product_name, i.quantity AS quantity, "
              "i.unit_price AS unit_price FROM local_trade_orders o JOIN local_trade_order_items i "
              "ON i.order_id = o.order_id WHERE {}{}",
              label(w), windowPredicate("o.created_date", w),
              sqlIn("o.status", request.Filters.OrderStatuses));
        },
        "period_label, created_date DESC, order_id, item_index");
  };
}

// --- morning brief -------------------------------------------------------------------

struct BdqpKPI {
  // Used twice: as the metric_key value in the result and as the column read from both overview
  // tables of the morning brief.
  std::string_view Key;
  // Display text for the metric_label column; it enters the SQL as a quoted string.
  std::string_view Label;
};

// Each Key must be a column of both current_overview and comparison_overview, or the statement
// will not prepare. The order of the entries does not reach the result, because the final ORDER BY
// sorts by metric_key.
constexpr BdqpKPI kMorningBriefKPIs[] = {
    {"exposures", "曝光量"}, {"clicks", "点击量"},         {"click_through_rate", "点击率"},
    {"inquiries", "询盘量"}, {"business_leads", "商机量"}, {"orders", "订单量"},
};

// Builds one SELECT that yields a single row, comparing the current day with the prior average of
// one figure. It works only behind the WITH clause of the morning brief, which defines the two
// tables it joins.
std::string kpiSelect(const BdqpKPI& kpi) {
  const auto c = fmt::format("c.{}", kpi.Key);
  const auto p = fmt::format("p.{}", kpi.Key);
  // Dividing by the absolute value keeps the sign meaningful for a negative comparison: from -100
  // to -50 gives 50 / 100 = 0.5, a rise. For 90 against 100 the result is -0.1.
  const auto change = fmt::format("({} - {}) * 1.0 / ABS({})", c, p, p);
  // The CASE branches run in order, so missing values and a zero comparison are settled before the
  // division matters. Red is tested before yellow because a fall of 20 % also meets the 10 %
  // limit. Thus 8 against 10 is red at -0.2, 90 against 100 is yellow at -0.1, and 6 against 5 is
  // green. Zero against zero is green with a NULL change_rate. Both joined tables hold exactly one
  // row, so the CROSS JOIN gives one.
  return fmt::format(
      "SELECT 'current' AS period_label, 'kpi' AS section, {key} AS metric_key, {label} AS metric_label, "
      "'' AS dimension_key, '' AS dimension_label, {c} AS current_value, {p} AS comparison_value, "
      "CASE WHEN {c} IS NULL OR {p} IS NULL OR {p} = 0 THEN NULL ELSE {change} END AS change_rate, "
      "CASE WHEN {c} IS NULL OR {p} IS NULL THEN 'unavailable' "
      "WHEN {p} = 0 THEN CASE WHEN {c} >= 0 THEN 'green' ELSE 'unavailable' END "
      "WHEN {change} <= -0.20 THEN 'red' WHEN {change} <= -0.10 THEN 'yellow' ELSE 'green' END AS warning_level, "
      "NULL AS share_rate, NULL AS currency, NULL AS source_state, NULL AS returned_rows, "
      "c.observed_days AS current_observed_days, p.observed_days AS comparison_observed_days "
      "FROM current_overview c CROSS JOIN comparison_overview p",
      fmt::arg("key", sqlString(kpi.Key)), fmt::arg("label", sqlString(kpi.Label)),
      fmt::arg("c", c), fmt::arg("p", p), fmt::arg("change", change));
}

// Counts the calendar days in the half-open window: 2025-03-02 to 2025-03-09 is 7. The result is
// empty if either date does not parse, and zero or negative if the end is not after the start.
std::optional<std::int64_t> spanDays(const QueryWindow& w) {
  const auto from = strutil::ParseISODate(w.Start);
  const auto to = strutil::ParseISODate(w.EndExclusive);
  if (!from || !to) return std::nullopt;
  return (std::chrono::sys_days(*to) - std::chrono::sys_days(*from)).count();
}

}  // namespace bdqp_detail

// Checks the two windows first and builds SQL only when they fit, so every error leaves before any
// text is produced. The statement then has three parts: shared daily tables, one SELECT per KPI,
// and the channel rows.
std::expected<std::string, errors::Error> compileBusinessDataMorningBriefQuery(
    const QueryRequest&, const std::vector<QueryWindow>& windows) {
  using namespace bdqp_detail;
  // The size is tested first so that the two index accesses are valid. Position counts as well as
  // label: the same windows in reverse order are refused.
  if (windows.size() != 2 || windows[0].Label != "current" || windows[1].Label != "comparison") {
    return std::unexpected(storeengine::invalidLocalStoreAnalyticsRequirement(
        "morning_brief requires one current day and one prior seven-day window", "query_comparison_required"));
  }
  const auto& current = windows[0];
  const auto& prior = windows[1];
  // Business dates are Asia/Shanghai calendar days, which have no clock
  // changes: 24 hours is one day and 168 hours seven.
  const auto currentDays = spanDays(current);
  const auto priorDays = spanDays(prior);
  // The optionals are tested before they are dereferenced. The final comparison demands that the
  // windows touch: for a current day of 2025-03-09 the prior window must run from 2025-03-02 to
  // 2025-03-09, since its end is exclusive.
  if (!currentDays || !priorDays || *currentDays != 1 || *priorDays != 7 || prior.EndExclusive != current.Start) {
    return std::unexpected(storeengine::invalidLocalStoreAnalyticsRequirement(
        "morning_brief windows must be the latest complete day immediately preceded by seven days",
        "query_comparison_window_mismatch"));
  }
  // Each predicate is used twice below, once to limit the days read from the view and once to
  // split those days between the two overview tables.
  const auto currentOverview = windowPredicate("metric_date", current);
  const auto priorOverview = windowPredicate("metric_date", prior);
  // daily_overview first reduces the view to one row per day, so the averages that follow are
  // averages of days, not of source rows. The comparison click rate is the mean of the daily
  // rates. AVG ignores missing days and NULLs: with five prior days present it divides by 5, and
  // observed_days reports that 5. Both overview tables aggregate without GROUP BY, so they return
  // one row even without data, with NULL figures that kpiSelect reports as unavailable.
  std::string out = fmt::format(
      "WITH daily_overview AS (SELECT metric_date, SUM(exposures) AS exposures, SUM(total_clicks) AS clicks, "
      "CASE WHEN SUM(exposures) = 0 THEN NULL ELSE SUM(total_clicks) * 1.0 / SUM(exposures) END "
      "AS click_through_rate, SUM(inquiries) AS inquiries, SUM(business_leads) AS business_leads, "
      "SUM(orders) AS orders FROM local_store_overview WHERE ({}) OR ({}) GROUP BY metric_date), "
      "current_overview AS (SELECT COUNT(DISTINCT metric_date) AS observed_days, SUM(exposures) AS exposures, "
      "SUM(clicks) AS clicks, SUM(inquiries) AS inquiries, SUM(business_leads) AS business_leads, "
      "SUM(orders) AS orders, AVG(click_through_rate) AS click_through_rate FROM daily_overview WHERE {}), "
      "comparison_overview AS (SELECT COUNT(DISTINCT metric_date) AS observed_days, AVG(exposures) AS exposures, "
      "AVG(clicks) AS clicks, AVG(click_through_rate) AS click_through_rate, AVG(inquiries) AS inquiries, "
      "AVG(business_leads) AS business_leads, AVG(orders) AS orders FROM daily_overview WHERE {})\n",
      currentOverview, priorOverview, currentOverview, priorOverview);
  // The separator may follow every KPI, the last included, because the channel statement is
  // appended unconditionally after the loop.
  for (const auto& kpi : kMorningBriefKPIs) {
    out += kpiSelect(kpi);
    out += "\nUNION ALL\n";
  }
  // Channel rows cover the current day alone, so their comparison columns are NULL.
  const auto channelWindow = windowPredicate("metric_date", current);
  // A scalar subquery over all channels of the day. Inside the grouped statement a plain
  // SUM(visitors) covers one channel, so the total has to come from a query of its own.
  const auto total = fmt::format("(SELECT SUM(visitors) FROM local_traffic_channels WHERE {})", channelWindow);
  // Lists the same 16 columns as kpiSelect, in the same order. The share is the channel's part of
  // the day's total: 30 of 40 visitors is 0.75. A total of 0 gives NULL instead of a division.
  // COALESCE replaces a NULL root with the channel type, while an empty root stays empty.
  out += fmt::format(
      "SELECT 'current' AS period_label, 'traffic_channel' AS section, 'channel_visitors' AS metric_key, "
      "'渠道访客数' AS metric_label, channel_type AS dimension_key, "
      "COALESCE(channel_root, channel_type) AS dimension_label, SUM(visitors) AS current_value, "
      "NULL AS comparison_value, NULL AS change_rate, NULL AS warning_level, "
      "CASE WHEN {0} = 0 THEN NULL ELSE SUM(visitors) * 1.0 / {0} END AS share_rate, NULL AS currency, "
      "NULL AS source_state, NULL AS returned_rows, NULL AS current_observed_days, "
      "NULL AS comparison_observed_days FROM local_traffic_channels WHERE {1} GROUP BY channel_type, channel_root",
      total, channelWindow);
  // 'kpi' sorts before 'traffic_channel', so the KPI rows lead in metric_key order and the
  // channels follow by visitors, largest first.
  out += "\nORDER BY section, metric_key, current_value DESC, dimension_key, dimension_label";
  return out;
}

// Maps three views onto one nine-column layout, with record_type naming the source of each row.
// All snapshots in a window are returned, not just the latest.
std::expected<std::string, errors::Error> compileBusinessDataServiceQuery(
    const QueryRequest& request, const std::vector<QueryWindow>& windows) {
  using namespace bdqp_detail;
  std::vector<std::string> statements;
  for (const auto& w : windows) {
    const auto predicate = windowPredicate("snapshot_date", w);
    // An empty string when no account is asked for, so the account statements below then return
    // every account.
    const auto accounts = sqlIn("account_key", request.Filters.AccountKeys);
    // Shop metrics belong to no account, so the account filter is left out and the key and name
    // are empty strings. An account filter therefore narrows the other two record types and keeps
    // these rows.
    statements.push_back(fmt::format(
        "SELECT {}, snapshot_date, 'shop' AS record_type, '' AS account_key, '' AS account_name, "
        "metric_name AS name, metric_value AS value_text, metric_numeric AS value_numeric, rating AS status "
        "FROM local_service_shop_metrics WHERE {}",
        label(w), predicate));
    // The figures of this view are reduced to one value per row, new_buyer_num, under a constant
    // name. value_text and status are empty strings to fill the shared layout.
    statements.push_back(fmt::format(
        "SELECT {}, snapshot_date, 'account' AS record_type, account_key, account_name, "
        "'service_performance' AS name, '' AS value_text, new_buyer_num AS value_numeric, '' AS status "
        "FROM local_service_account_metrics WHERE {}{}",
        label(w), predicate, accounts));
    // Has the same form as the account rows, with total_records as the value; record_type keeps
    // the two apart for the same account and day.
    statements.push_back(fmt::format(
        "SELECT {}, snapshot_date, 'quality' AS record_type, account_key, account_name, "
        "'quality_issues' AS name, '' AS value_text, total_records AS value_numeric, '' AS status "
        "FROM local_service_quality_issues WHERE {}{}",
        label(w), predicate, accounts));
  }
  std::string out;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (i > 0) out += "\nUNION ALL\n";
    out += statements[i];
  }
  return out + "\nORDER BY period_label, snapshot_date DESC, record_type, account_key, name";
}

// Each entry lists the datasets first and the compile function second, by position. The dataset
// names must agree with the local_ views named in the SQL of the same entry, because nothing here
// derives one from the other.
std::map<std::string, QueryProfile> queryProfiles() {
  using namespace bdqp_detail;
  std::map<std::string, QueryProfile> out;
  // No filters and no GROUP BY: the rows of the view in the window come back unchanged, oldest day
  // first.
  out["store_overview"] = {{"store_overview"},
                           simple({storeOverviewColumns(), "local_store_overview", "metric_date", {}, "",
                                   "period_label, metric_date"})};
  out["store_monthly_export"] = {{"store_overview"}, monthlyExport()};
  out["store_traffic_comparison"] = {{"store_overview", "traffic_channels"}, trafficComparison()};
  // A plain function fits here because std::function accepts anything callable with the same
  // signature.
  out["morning_brief"] = {{"store_overview", "traffic_channels"}, compileBusinessDataMorningBriefQuery};
  out["store_period_summary"] = {{"store_period_summary"}, storePeriodSummary()};
  out["product_performance"] = {
      {"product_performance"},
      simple({join({"metric_date", "product_key", "product_id", "product_name", "category", "product_stage",
                    "impressions", "clicks", "click_through_rate", "visitors", "inquiries",
                    "inquiry_conversion_rate", "inquiry_buyers", "qk_inquiry_visitors", "business_leads",
                    "business_leads_30d", "impression_change_rate", "click_change_rate", "visitor_change_rate",
                    "orders", "gmv_usd", "ad_impressions", "ad_clicks", "p4p_impressions", "p4p_clicks",
                    "p4p_spend_amount", "p4p_leads", "gyt_impressions", "gyt_clicks", "gyt_spend_amount",
                    "gyt_leads", "ad_currency", "is_p4p_product", "is_wending", "is_showcase", "health_score"}),
              "local_product_performance",
              "metric_date",
              {{"product_id", productIDs}},
              "",
              "period_label, metric_date DESC, impressions DESC, product_key"})};
  out["product_health"] = {
      {"product_health_layers"},
      simple({join({"metric_date", "stage_code", "product_count", "product_count_ratio", "avg_visitors_snapshot",
                    "avg_business_leads_30d"}),
              "local_product_health_layers",
              "metric_date",
              {},
              "",
              "period_label, metric_date DESC, product_count DESC, stage_code"})};
  // Adds up the days of the window per channel. The GROUP BY columns are the two selected without
  // an aggregate, and the busiest channel comes first in each window.
  out["traffic_channels"] = {
      {"traffic_channels"},
      simple({join({"channel_type", "channel_root", sum("visitors", "sum_daily_visitors"),
                    sum("qk_visitors", "sum_daily_qk_visitors"), sum("inquiry_visitors", "sum_daily_inquiry_visitors")}),
              "local_traffic_channels",
              "metric_date",
              {{"channel_type", channelTypes}},
              "channel_type, channel_root",
              "period_label, sum_daily_visitors DESC, channel_type, channel_root"})};
  out["buyer_distribution"] = {{"buyer_distribution"}, buyerDistribution()};
  out["traffic_flow"] = {
      {"traffic_flow"},
      simple({join({"flow_type", "flow_name", sum("visitors", "sum_daily_visitors"), sum("page_views", "page_views"),
                    sum("search_impressions", "search_impressions"), sum("search_clicks", "search_clicks"),
                    sum("qk_visitors", "sum_daily_qk_visitors"), sum("inquiry_visitors", "sum_daily_inquiry_visitors"),
                    sum("business_leads", "business_leads")}),
              "local_traffic_flow",
              "metric_date",
              {{"flow_type", sourceTypes}},
              "flow_type, flow_name",
              "period_label, sum_daily_visitors DESC, flow_type"})};
  // When both lists are filled, a row must match one source type and also one profile type.
  out["traffic_flow_profile"] = {
      {"traffic_flow_profile"},
      simple({join({"metric_date", "source_type", "profile_type", "profile_name", "profile_value", "visitors",
                    "buyer_count", "ratio", "rank_no"}),
              "local_traffic_flow_profile",
              "metric_date",
              {{"source_type", sourceTypes}, {"profile_type", profileTypes}},
              "",
              "period_label, metric_date DESC, source_type, profile_type, rank_no, profile_name"})};
  out["traffic_to_products"] = {
      {"traffic_to_products"},
      simple({join({"metric_date", "source_type", "product_key", "product_id", "product_name", "category", "visitors",
                    "clicks", "rank_no"}),
              "local_traffic_to_products",
              "metric_date",
              {{"source_type", sourceTypes}, {"product_id", productIDs}},
              "",
              "period_label, metric_date DESC, visitors DESC, source_type, product_key"})};
  out["visitor_detail"] = {
      {"visitor_detail"},
      simple({join({"metric_date", "visitor_id", "buyer_country", "buyer_tag", "level_tag", "stay_seconds",
                    "visit_pv", "total_visit_pv", "total_visit_seller_count", "is_qk_inquiry", "is_inquiry",
                    "qk_inquiry_count", "inquiry_count", "rfq_count", "is_gold_buyer", "is_online_retailer_buyer",
                    "is_mailable", "search_keywords"}),
              "local_visitor_detail",
              "metric_date",
              {{"buyer_country", visitorCountries}},
              "",
              "period_label, metric_date DESC, visit_pv DESC, visitor_id"})};
  // Currency is part of the grouping, so amounts in different currencies are not added together.
  out["trade_orders"] = {
      {"trade_orders"},
      simple({join({"status", "buyer_country", "currency", "item_detail_state", "COUNT(*) AS order_count",
                    sum("total_amount", "total_amount"), sum("received_amount", "received_amount"),
                    sum("product_count", "product_count")}),
              "local_trade_orders",
              "created_date",
              {{"status", orderStatuses}},
              "status, buyer_country, currency, item_detail_state",
              "period_label, order_count DESC, status, buyer_country"})};
  // Needs both datasets because its statement joins orders to their items.
  out["trade_order_items"] = {{"trade_orders", "trade_order_items"}, tradeOrderItems()};
  // Keeps source_row_key in the output and in the sort order, so several rows for one account on
  // the latest day remain separate and come in a stable sequence.
  out["account_performance"] = {
      {"account_performance"},
      latestOnly(join({"metric_date", "account_key", "account_name", "identity_kind", "source_statistics_type",
                       "source_row_key", "source_duplicate_count", "source_conflict_group_size", "product_count",
                       "search_impressions", "search_clicks", "inquiries", "inquiry_buyers", "qk_inquiry_visitors",
                       "business_leads", "orders", "gmv_usd", "reply_rate", "five_minute_reply_rate",
                       "avg_reply_time_value", "avg_reply_time_raw", "order_conversion_rate", "source_impressions",
                       "source_clicks", "source_feedback_pv", "source_reviewed_rfq_count", "source_draft_order_count",
                       "source_prepay_order_count", "source_received_amount_raw", "source_new_product_count",
                       "source_modified_product_count", "source_not_onesite_item_count"}),
                 "local_account_performance", "metric_date",
                 "period_label, metric_date, account_key, source_row_key")};
  out["communication_summary"] = {
      {"communication_summary"},
      latestOnly(join({"snapshot_date", "returned_conversations", "unread_conversations", "unread_messages",
                       "source_limit"}),
                 "local_communication_summary", "snapshot_date", "period_label, snapshot_date DESC")};
  out["service_diagnostics"] = {{"service_shop_metrics", "service_account_metrics", "service_quality_issues"},
                                compileBusinessDataServiceQuery};
  return out;
}

}  // namespace sellbox::app::businessdata
