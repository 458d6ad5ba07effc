/*
 * Answers from one fixed table which metrics and dimensions each query profile can supply, turns
 * that table into JSON, and refuses requests that ask for more. Both lookups go back to rows(),
 * which builds the table afresh, so no state is shared and calls may come in any order. A profile
 * id is trimmed and then matched byte for byte. A request goes through the profile lookup, then
 * its metrics, then its dimensions, and the first failure is the one returned.
 */
#include "app/businessdata/capabilities.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "app/businessdata/query_compiler.hpp"
#include "storeengine/plans/requirement.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::businessdata {

namespace bdcap_detail {

using BdcapList = std::vector<std::string>;

// Arguments are positional and the three lists share one type, so metrics and dimensions given in
// the wrong order still compile and would publish a wrong contract. The source class is copied
// into a string of its own; the other arguments are moved into the result.
QueryCapability row(std::string profile, std::string_view sourceClass, std::string grain,
                                BdcapList metrics, BdcapList dimensions, BdcapList limitations) {
  return {std::move(profile), std::string(sourceClass), std::move(grain), std::move(metrics),
          std::move(dimensions), std::move(limitations)};
}

// The contract itself, one row per profile. The texts are published output and metric names are
// matched exactly, so renaming one changes which requests pass. A profile added here also needs an
// entry in queryProfiles(), because the tests compare the two sets of ids. An empty last list
// means the row prints no limitations key. The store_overview row lists exactly 30 metrics, the
// most a request may name, so one more would make a request for its full list fail.
std::vector<QueryCapability> rows() {
  // Short names for the two source classes, to keep the table readable.
  constexpr auto parity = businessDataSourceClassParity;
  constexpr auto extended = businessDataSourceClassExtended;
  return {
      row("account_performance", parity, "latest_rolling_snapshot",
          {"product_count", "search_impressions", "search_clicks", "inquiries", "inquiry_buyers",
           "qk_inquiry_visitors", "business_leads", "orders", "gmv_usd", "reply_rate", "five_minute_reply_rate",
           "avg_reply_time", "order_conversion_rate"},
          {"metric_date", "account_key", "account_name", "source_statistics_type"},
          {"week/month rolling observations must not be summed across dates",
           "conflicting source variants remain explicit"}),
      row("buyer_distribution", parity, "day_country_dimension", {"dimension_value", "value_rate", "rank"},
          {"period", "metric_date", "dimension", "region"},
          {"dimension distinguishes exposure, shop visitors, and business leads",
           "does not contain ad-country clicks, inquiries, or QK counts"}),
      row("communication_summary", parity, "recent_20_snapshot",
          {"returned_conversations", "unread_conversations", "unread_messages"}, {"snapshot_date"},
          {"no message text or complete history"}),
      row("morning_brief", parity, "latest_complete_day_vs_prior_seven_daily_average",
          {"exposures", "clicks", "click_through_rate", "inquiries", "business_leads", "orders", "channel_visitors",
           "warning_level"},
          {"period", "section", "metric", "channel_type"},
          {"CLI selects the latest day complete across the active T+N sources and uses the previous planning date "
           "before 08:00 Asia/Shanghai",
           "red means <=-20%, yellow means (-20%,-10%], green otherwise",
           "ad_performance and ad_region_performance are temporarily disabled in the business-data workflow",
           "empty or unavailable source values are never converted to zero"}),
      row("product_health", extended, "snapshot",
          {"product_count", "product_count_ratio", "avg_visitors_snapshot", "avg_business_leads_30d"},
          {"metric_date", "stage_code"}, {}),
      row("product_performance", extended, "snapshot",
          {"impressions", "clicks", "click_through_rate", "visitors", "inquiries", "inquiry_conversion_rate",
           "inquiry_buyers", "qk_inquiry_visitors", "business_leads", "business_leads_30d", "impression_change_rate",
           "click_change_rate", "visitor_change_rate", "orders", "gmv_usd", "ad_impressions", "ad_clicks",
           "p4p_spend_amount", "p4p_leads", "gyt_spend_amount", "gyt_leads", "health_score"},
          {"metric_date", "product_id", "product_name", "category", "product_stage", "is_showcase", "is_wending"},
          {"old Skill follow-up source, not fetch-all-data core", "snapshot cannot prove two-period product trend",
           "does not expose product update time, demotion state, profit, repurchase, or write operations"}),
      row("service_diagnostics", extended, "snapshot", {"metric_value", "new_buyer_num", "quality_issue_count"},
          {"record_type", "account_key", "account_name"}, {"not supplied by fetch-all-data core"}),
      row("store_monthly_export", parity, "calendar_month_from_daily_store_overview",
          {"observed_days", "search_exposures", "search_clicks", "search_click_rate", "inquiries",
           "sum_daily_inquiry_buyers", "sum_daily_qk_inquiry_buyers", "business_leads", "successful_orders",
           "gmv_usd", "sum_daily_visitors", "visitor_to_lead_rate", "visitor_to_order_rate"},
          {"period", "month"},
          {"inquiry buyers, QK buyers, and visitors are sums of daily unique values, not month-unique people",
           "each row exposes observed_days and observed date bounds; incomplete months must remain explicit",
           "rates are recomputed from additive monthly numerators and denominators"}),
      row("store_overview", parity, "day",
          {"visitors", "page_views", "exposures", "total_clicks", "search_exposures", "search_clicks",
           "search_click_rate", "campaign_impressions", "campaign_clicks", "p4p_impressions", "p4p_clicks",
           "gyt_impressions", "gyt_clicks", "inquiries", "inquiry_buyers", "qk_inquiry_buyers", "business_leads",
           "created_orders", "successful_orders", "successful_buyers", "gmv_usd", "visitor_to_lead_rate",
           "visitor_to_order_rate", "five_minute_reply_rate", "first_reply_rate", "avg_reply_seconds",
           "created_product_count", "valid_product_count", "good_product_count", "top_product_count"},
          {"metric_date", "category"},
          {"people metrics are daily unique only; do not claim period-unique",
           "period rates must use store_period_summary"}),
      row("store_period_summary", parity, "exact_requested_period",
          {"visitors", "inquiries", "inquiry_buyers", "qk_inquiry_buyers", "business_leads", "orders", "gmv_usd",
           "visitor_to_lead_rate", "visitor_to_order_rate", "lead_to_order_rate", "industry_average",
           "industry_good"},
          {"period", "statistics_type"}, {"requires an exact period aggregate row", "not a daily trend"}),
      row("store_traffic_comparison", parity, "two_exact_windows_with_daily_values_summed",
          {"sum_daily_visitors", "sum_daily_exposures", "sum_daily_clicks", "sum_daily_inquiries",
           "sum_daily_inquiry_buyers", "sum_daily_qk_inquiry_buyers", "sum_daily_business_leads",
           "sum_daily_channel_qk_visitors", "sum_daily_channel_inquiry_visitors"},
          {"period", "section", "channel_type", "channel_root"},
          {"daily unique people are summed and are not period-unique",
           "channel inquiry visitors are not the same metric as store business leads",
           "channel movements support descriptive association, not proven causation"}),
      row("trade_order_items", parity, "bounded_recent_20_snapshot", {"quantity", "unit_price"},
          {"order_id", "status", "buyer_country", "currency", "product_id", "product_name"},
          {"item rows can be unobservable in the legacy compact response"}),
      row("trade_orders", parity, "bounded_recent_20_snapshot",
          {"order_count", "total_amount", "received_amount", "product_count"},
          {"status", "buyer_country", "currency", "item_detail_state"},
          {"not complete order history", "never sum across currencies"}),
      row("traffic_channels", parity, "day_aggregated_by_channel",
          {"sum_daily_visitors", "sum_daily_qk_visitors", "sum_daily_inquiry_visitors"},
          {"period", "channel_type", "channel_root"}, {"summed daily unique visitors are not period-unique"}),
      row("traffic_flow", extended, "day_aggregated_by_flow",
          {"sum_daily_visitors", "page_views", "search_impressions", "search_clicks", "sum_daily_qk_visitors",
           "sum_daily_inquiry_visitors", "business_leads"},
          {"period", "flow_type", "flow_name"}, {}),
      row("traffic_flow_profile", extended, "snapshot",
          {"profile_value", "visitors", "buyer_count", "ratio", "rank"},
          {"metric_date", "source_type", "profile_type", "profile_name"}, {}),
      row("traffic_to_products", extended, "snapshot", {"visitors", "clicks", "rank"},
          {"metric_date", "source_type", "product_id", "product_name", "category"}, {}),
      row("visitor_detail", extended, "visitor_day",
          {"stay_seconds", "visit_pv", "total_visit_pv", "is_qk_inquiry", "is_inquiry", "qk_inquiry_count",
           "inquiry_count", "rfq_count"},
          {"metric_date", "visitor_id", "buyer_country", "buyer_tag", "level_tag"},
          {"no ad channel or product attribution"}),
  };
}

// Checks one requested list against what the profile's row allows. The order of the tests decides
// the message: first the size of the list, then, value by value, blank or repeated, then unknown.
// An empty list passes. The word in kind goes into the mismatch text, so a caller can tell a
// metric from a dimension.
std::expected<void, errors::Error> checkList(const BdcapList& values, const BdcapList& allowed,
                                             std::string_view kind) {
  // The raw entries are counted, before trimming or removing repeats: 30 pass this test and 31
  // fail it, even when all 31 are the same name.
  if (values.size() > businessDataMaxCapabilityValues) {
    return std::unexpected(storeengine::invalidLocalStoreAnalyticsRequirement(
        "query capability request accepts at most 30 values", "query_capability_invalid"));
  }
  // Holds the trimmed forms, so that "channel_type" and " channel_type " count as the same value.
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : values) {
    const std::string value(strutil::TrimSpace(raw));
    // insert reports false in second when the value was already there, so one call both records
    // the value and finds a repeat. Blank values stop at the first test and are not inserted.
    if (value.empty() || !seen.insert(value).second) {
      return std::unexpected(storeengine::invalidLocalStoreAnalyticsRequirement(
          "query capability values must be non-empty and unique", "query_capability_invalid"));
    }
    // Exact comparison, with no case folding and no search for similar names. With
    // traffic_channels, "visitors" is refused although the row has "sum_daily_visitors", because a
    // daily sum is not the same measure as a plain visitor count.
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
      return std::unexpected(storeengine::invalidLocalStoreAnalyticsRequirement(
          "query profile cannot supply required " + std::string(kind) + " " + value, "query_capability_mismatch"));
    }
  }
  return {};
}

}  // namespace bdcap_detail

// Sorts by profile id in byte order, so the place of a row in the table does not affect the
// output. In that order trade_order_items comes before trade_orders, since '_' has a lower code
// than 's'.
QueryCapabilities queryCapabilitiesList() {
  auto list = bdcap_detail::rows();
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Profile < b.Profile; });
  return {std::string(businessDataQueryCapabilitiesSchema), std::move(list)};
}

// Scans a fresh table for the trimmed id. A blank id gives nothing, as no row has an empty
// profile; queryCapabilitiesDocument handles blank input itself before it calls this.
std::optional<QueryCapability> queryCapabilityFor(std::string_view profile) {
  const auto wanted = strutil::TrimSpace(profile);
  for (auto& row : bdcap_detail::rows()) {
    // The table is a temporary that lives until the loop ends, so the match has to leave by value.
    // row is a reference, which a plain return would copy; std::move takes the strings and lists
    // instead.
    if (row.Profile == wanted) return std::move(row);
  }
  return std::nullopt;
}

// The two successful answers differ in shape: the whole list is an object with schema and
// capabilities, while a single profile is the bare row without a schema key. A consumer has to
// know which of them it asked for.
std::expected<jsonstrict::Value, errors::Error> queryCapabilitiesDocument(std::string_view profile) {
  // Blank includes a value of spaces alone, so "  " gives the whole list and not an unsupported
  // profile.
  if (strutil::TrimSpace(profile).empty()) return queryCapabilitiesJSON(queryCapabilitiesList());
  auto row = queryCapabilityFor(profile);
  if (!row) {
    return std::unexpected(
        storeengine::invalidLocalStoreAnalyticsRequirement("query profile is unsupported", "query_profile_invalid"));
  }
  return queryCapabilityJSON(*row);
}

// Decides whether the profile can answer the request at all, without reading other fields of the
// request. For traffic_channels, metric sum_daily_visitors with dimension period passes, while
// dimension region fails and is named in the message.
std::expected<void, errors::Error> validateBusinessDataQueryCapabilityRequest(const QueryRequest& request) {
  // An unknown profile must end here, since the checks below read the row's lists. The reason id
  // is the same as in queryCapabilitiesDocument, but the message differs.
  const auto row = queryCapabilityFor(request.Profile);
  if (!row) {
    return std::unexpected(storeengine::invalidLocalStoreAnalyticsRequirement(
        "query profile has no capability contract", "query_profile_invalid"));
  }
  // A metric failure returns before the dimensions are looked at, so a request wrong in both lists
  // reports the metric.
  if (auto ok = bdcap_detail::checkList(request.RequiredMetrics, row->Metrics, "metric"); !ok) return ok;
  return bdcap_detail::checkList(request.RequiredDimensions, row->Dimensions, "dimension");
}

// Keys come out in the order they are assigned here, and a test compares the full text, so moving
// a line changes the published output.
jsonstrict::Value queryCapabilityJSON(const QueryCapability& capability) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["profile"] = capability.Profile;
  out["source_class"] = capability.SourceClass;
  out["grain"] = capability.Grain;
  out["metrics"] = capability.Metrics;
  out["dimensions"] = capability.Dimensions;
  // Left out when empty, unlike metrics and dimensions, which are written whatever they hold.
  if (!capability.Limitations.empty()) out["limitations"] = capability.Limitations;
  return out;
}

// Keeps the order of the list it is given; the sorting is done by queryCapabilitiesList.
jsonstrict::Value queryCapabilitiesJSON(const QueryCapabilities& list) {
  // Starts as an array so that a list without rows prints [] and not null.
  jsonstrict::Value rows = jsonstrict::Value::array();
  for (const auto& row : list.Capabilities) rows.push_back(queryCapabilityJSON(row));
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = list.Schema;
  out["capabilities"] = std::move(rows);
  return out;
}

}  // namespace sellbox::app::businessdata
