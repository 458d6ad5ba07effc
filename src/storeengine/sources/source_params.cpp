/*
 * Builds the JSON parameters for requests to a source, choosing their shape by adapter name. The
 * base builder starts from the adapter's static parameters plus the plan window, and an if-chain
 * then adjusts that object or replaces it outright. The variants builder copies the base once per
 * quarter, day or buyer type, or returns it as the sole variant. Date arithmetic runs on whole
 * days, and dates go back to text only when a window or range is stored. The checkpoint is read
 * only for the ads_report_sql binding. Errors arise in the date helpers and from a missing
 * binding, not in the base builder.
 */
#include "storeengine/sources/source_params.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <utility>

#include "storedata/source_contract.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/reasons.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;
namespace chr = std::chrono;

// Returns a copy, not a reference, because callers pass a table that is a temporary and is gone
// once their statement ends. An unknown name, absent parameters or parameters that are not an
// object all give an empty object, so callers can assign the result without checking.
Value saspCallParams(const storedata::AnalysisBriefSourceCalls& calls, const std::string& name) {
  auto it = calls.find(name);
  if (it == calls.end() || !it->second.Params.has_value() || !it->second.Params->is_object()) return Value::object();
  return *it->second.Params;
}

// An adapter without pagination yields 0, and that 0 is written into the request as it stands.
std::int64_t saspDefaultPageSize(const LocalStoreAnalyticsSourceAdapter& adapter) {
  return adapter.Pagination ? adapter.Pagination->DefaultPageSize : 0;
}

// A trimmed base-10 integer; the recent-conversation call wants one.
bool saspDecimalInteger(const std::string& text) {
  if (text.empty()) return false;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // A lone sign has no digits after it and is refused; "-5" and "+5" pass. The number's size is
  // not checked here.
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!strutil::IsASCIIDigit(text[i])) return false;
  }
  return true;
}

// Finds the stored report parameters, or null when the checkpoint, its bindings or the entry is
// absent or not an object. The pointer refers into the checkpoint, so it must be copied from
// before the bindings change. Both builders use this one test, which keeps them agreed on whether
// a binding exists.
const Value* saspAdsReportSQLBinding(const LocalStoreAnalyticsCheckpoint* checkpoint) {
  if (checkpoint == nullptr || !checkpoint->Bindings.has_value() || !checkpoint->Bindings->is_object()) {
    return nullptr;
  }
  auto it = checkpoint->Bindings->find(kLocalStoreAnalyticsAdsReportSQLParamsBinding);
  if (it == checkpoint->Bindings->end() || !it->is_object()) return nullptr;
  return &*it;
}

// c plus three months, a day the target month lacks rolling into the next.
chr::year_month_day saspPlusThreeMonths(chr::year_month_day c) {
  chr::year_month_day target = c + chr::months{3};
  if (target.ok()) return target;
  const chr::year_month_day_last last{target.year(), chr::month_day_last{target.month()}};
  // For 2024-11-30 the target is 2025-02-30, which does not exist. February 2025 ends on the 28th,
  // so the overflow is 2 and the result is 2025-03-02.
  const auto overflow = static_cast<unsigned>(target.day()) - static_cast<unsigned>(last.day());
  return chr::year_month_day{chr::sys_days{last} + chr::days{overflow}};
}

// A plan window's first and last day; a start that does not parse, or an end
// that does not or comes before the start, is refused in the caller's words.
std::expected<std::pair<chr::sys_days, chr::sys_days>, errors::Error> saspWindowDays(
    const std::optional<std::string>& start, const std::string& end, std::string badStart, std::string badEnd) {
  // With no start the end is parsed in its place, so a malformed end is then reported with the
  // start's message.
  auto first = strutil::ParseISODate(start.value_or(end));
  if (!first) {
    return std::unexpected(invalidLocalStoreAnalyticsPersistedPlan(std::move(badStart), "plan_window_invalid"));
  }
  auto last = strutil::ParseISODate(end);
  // The parse check must come first, since the comparison reads the parsed value. Equal days are
  // accepted and make a one-day window.
  if (!last || chr::sys_days{*first} > chr::sys_days{*last}) {
    return std::unexpected(invalidLocalStoreAnalyticsPersistedPlan(std::move(badEnd), "plan_window_invalid"));
  }
  return std::pair{chr::sys_days{*first}, chr::sys_days{*last}};
}

}  // namespace

jsonstrict::Value buildLocalStoreAnalyticsSourceParams(const LocalStoreAnalyticsSourceAdapter& adapter,
                                                       const std::string& ownAccountID,
                                                       const LocalStoreAnalyticsCheckpoint* checkpoint,
                                                       const LocalStoreAnalyticsPlanDataset& dataset) {
  const auto& window = dataset.EffectiveFetchWindow;
  // The window is written after the static parameters, so it overrides any dates they hold.
  // Without a start, a static startDate survives. Branches below that assign a whole new object
  // discard both.
  Value params = adapter.StaticParams.has_value() && adapter.StaticParams->is_object() ? *adapter.StaticParams
                                                                                       : Value::object();
  if (window.StartDate) params["startDate"] = *window.StartDate;
  params["endDate"] = window.EndDate;

  const std::string& end = window.EndDate;
  // Differs from the trimmed form below when a start is present but blank: this one stays blank,
  // the other falls back to the end. Each branch picks one of the two, so swapping them can change
  // the request.
  const std::string start = window.StartDate.value_or(end);
  // The start as step 2 set it, trimmed, or the trimmed end.
  std::string s = strutil::Trim(window.StartDate.value_or(""));
  if (s.empty()) s = strutil::Trim(end);
  const std::string& name = adapter.Name;
  const std::int64_t pageSize = saspDefaultPageSize(adapter);
  const std::string account = strutil::Trim(ownAccountID);

  if (name == "shop_flow") {
    params["terminalType"] = "TOTAL";
  } else if (name == "ads_report" && dataset.Dataset == "ad_region_performance") {
    Value filters = Value::object();
    filters["datasource"] = "region_whole_site";
    filters["beginDateTime"] = start + " 00:00:00";
    filters["endDateTime"] = end + " 23:59:59";
    // Starts afresh so that neither static parameters nor top-level dates remain; the window lives
    // in the filters, from the first second of the start day to the last second of the end day.
    params = Value::object();
    params["entityType"] = "report";
    params["filters"] = std::move(filters);
    params["include"] = "data";
  } else if (name == "ads_report") {
    params = saspCallParams(storedata::analysisBriefExtraSourceCalls(start, end), "ads");
  } else if (name == "shop_channel") {
    Value channel = saspCallParams(storedata::analysisBriefExtraSourceCalls(s, end), "channel_cur");
    // The call wraps its parameters one level deeper, so only the inner object is sent. If it is
    // missing, the request gets an empty object.
    auto it = channel.find("channelQueryParam");
    params = (it != channel.end() && it->is_object()) ? *it : Value::object();
  } else if (name == "shop_product") {
    // This source takes a single day, so the range is removed and the end day alone is sent as
    // statDate.
    params.erase("startDate");
    params.erase("endDate");
    params["statisticsType"] = "day";
    params["statDate"] = end;
    params["orderBy"] = "views";
    params["orderModel"] = "DESC";
    params["pageNo"] = 1;
    params["pageSize"] = pageSize;
  } else if (name == "shop_summary" || name == "shop_summary_period") {
    params = saspCallParams(storedata::analysisBriefCoreSourceCallsWithZelID(s, end, "day", ""), "advisor");
  } else if (name == "ads_report_sql") {
    // The bound parameters replace everything, dates included. Without a binding the base stays as
    // it is, and the variants builder turns that case into an error.
    if (const Value* bound = saspAdsReportSQLBinding(checkpoint)) params = *bound;
  } else if (name == "visitor_detail") {
    if (window.StartDate) params["startDate"] = *window.StartDate;
    params["endDate"] = end;
    params["pageNO"] = 1;
    params["pageSize"] = pageSize;
  } else if (name == "account_summary") {
    params = saspCallParams(storedata::analysisBriefExtraSourceCalls(s, end), "account_summary");
  } else if (name == "shop_diagnostics" || name == "account_diagnostics" || name == "quality_diagnostics") {
    params.erase("startDate");
    params.erase("endDate");
    params["queryDate"] = end;
  } else if (name == "trade_orders_offset") {
    // No dates are handed to the call, so the plan window has no influence on this request.
    params = saspCallParams(storedata::analysisBriefCoreSourceCallsWithZelID("", "", "day", ""), "orders");
  } else if (name == "trade_orders_history_offset") {
    params = Value::object();
    params["createDateFrom"] = start + " 00:00:00";
    params["createDateTo"] = end + " 23:59:59";
    params["start"] = 0;
    params["limit"] = pageSize;
  } else if (name == "communication_contacts") {
    params = Value::object();
    params["type"] = 0;
    params["startVersion"] = 0;
  } else if (name == "communication_conversations" || name == "recent_conversations_summary") {
    // An account that is not an integer, or a call that cannot be built, leaves the static
    // parameters and dates in place instead of failing.
    if (saspDecimalInteger(account)) {
      auto call = storedata::analysisBriefRecentConversationSourceCall(account);
      if (call) {
        params = call->Params.has_value() && call->Params->is_object() ? *call->Params : Value::object();
        // Only the conversation export takes the adapter's page size; the summary keeps the count
        // its call came with.
        if (name == "communication_conversations") params["count"] = pageSize;
      }
    }
  } else if (name == "to_product_total_traffic" || name == "to_product_search_traffic" ||
             name == "to_product_increase_traffic" || name == "to_product_scenario_traffic" ||
             name == "to_product_interaction_traffic") {
    // No date is put back, so the request no longer depends on the window.
    params.erase("startDate");
    params.erase("endDate");
  }
  return params;
}

std::expected<std::vector<jsonstrict::Value>, errors::Error> buildLocalStoreAnalyticsSourceVariants(
    const LocalStoreAnalyticsSourceAdapter& adapter, const std::string& ownAccountID,
    const LocalStoreAnalyticsCheckpoint* checkpoint, const LocalStoreAnalyticsPlanDataset& dataset) {
  std::vector<Value> variants;
  const std::string& name = adapter.Name;
  if (name == "member_identity") return variants;
  Value base = buildLocalStoreAnalyticsSourceParams(adapter, ownAccountID, checkpoint, dataset);
  const auto& window = dataset.EffectiveFetchWindow;
  const std::string& end = window.EndDate;

  if (strutil::StartsWith(name, "shop_region_")) {
    // Only the dates differ between variants. A window that cannot be parsed fails the whole list,
    // not just one entry.
    auto windows = localStoreAnalyticsQuarterWindows(window.StartDate, end);
    if (!windows) return std::unexpected(windows.error());
    for (const auto& quarter : *windows) {
      Value variant = base;
      variant["startDate"] = quarter.Start;
      variant["endDate"] = quarter.End;
      variants.push_back(std::move(variant));
    }
    return variants;
  }
  if (name == "shop_diagnostics") {
    // One request per buyer type, both for the end day whatever the length of the window. The
    // order 0 then 1 is part of the list's fixed order.
    for (int buyerType : {0, 1}) {
      Value variant = base;
      variant["dateType"] = 0;
      variant["queryDate"] = end;
      variant["buyerType"] = buyerType;
      variants.push_back(std::move(variant));
    }
    return variants;
  }
  if (name == "account_diagnostics" || name == "quality_diagnostics") {
    // Expands the window day by day. Quality gets one variant per day and account two, so three
    // days give 3 and 6 variants, ordered by date and then by buyer type.
    auto dates = localStoreAnalyticsDateRange(window.StartDate, end);
    if (!dates) return std::unexpected(dates.error());
    for (const auto& date : *dates) {
      if (name == "quality_diagnostics") {
        Value variant = base;
        variant["queryDate"] = date;
        variants.push_back(std::move(variant));
        continue;
      }
      for (int buyerType : {0, 1}) {
        Value variant = base;
        variant["buyerType"] = buyerType;
        variant["dateType"] = 0;
        variant["queryDate"] = date;
        variants.push_back(std::move(variant));
      }
    }
    return variants;
  }
  // The base builder has already fallen back to its own parameters here, so this check is what
  // keeps an unbound report request from being returned.
  if (name == "ads_report_sql" && saspAdsReportSQLBinding(checkpoint) == nullptr) {
    return std::unexpected(errors::NewValidation(
        "ads report response did not expose a report_sql query",
        {errors::WithReason(reasons::kSourceContractInvalid), errors::WithSubreason("ads_report_sql_link_missing")}));
  }
  variants.push_back(std::move(base));
  return variants;
}

std::expected<std::vector<LocalStoreAnalyticsDateWindow>, errors::Error> localStoreAnalyticsQuarterWindows(
    const std::optional<std::string>& start, const std::string& end) {
  auto days = saspWindowDays(start, end, "buyer window start is invalid", "buyer window end is invalid");
  if (!days) return std::unexpected(std::move(days.error()));
  std::vector<LocalStoreAnalyticsDateWindow> windows;
  chr::sys_days c = days->first;
  const chr::sys_days stop = days->second;
  while (c <= stop) {
    // The day before the next quarter's start: 2024-01-01 gives 2024-04-01, less one day is
    // 2024-03-31.
    chr::sys_days windowEnd = chr::sys_days{saspPlusThreeMonths(chr::year_month_day{c})} - chr::days{1};
    if (windowEnd > stop) windowEnd = stop;
    windows.push_back({formatLocalStoreAnalyticsDate(chr::year_month_day{c}),
                       formatLocalStoreAnalyticsDate(chr::year_month_day{windowEnd})});
    // Starting on the day after the last end leaves no gap or overlap. After a cut window this
    // lies past the stop, which ends the loop. A rolled start carries on: once a window begins on
    // 2025-03-02, the next begins on 2025-06-02.
    c = windowEnd + chr::days{1};
  }
  return windows;
}

std::expected<std::vector<std::string>, errors::Error> localStoreAnalyticsDateRange(
    const std::optional<std::string>& start, const std::string& end) {
  auto days = saspWindowDays(start, end, "effective window start date is invalid",
                             "effective window date range is invalid");
  if (!days) return std::unexpected(std::move(days.error()));
  std::vector<std::string> dates;
  for (chr::sys_days d = days->first; d <= days->second; d += chr::days{1}) {
    dates.push_back(formatLocalStoreAnalyticsDate(chr::year_month_day{d}));
  }
  return dates;
}

// Dates that do not parse or run backwards count as "custom" here, where the window helpers above
// return an error. Without a start the end is not parsed at all.
std::string localStoreAnalyticsPeriodStatisticsType(const std::optional<std::string>& start, const std::string& end) {
  if (!start) return "day";
  auto first = strutil::ParseISODate(*start);
  auto last = strutil::ParseISODate(end);
  if (!first || !last) return "custom";
  // A difference, not a count of days: 2025-03-01 to 2025-03-02 gives 1, and adding one makes the
  // two days that count as "custom".
  const auto days = (chr::sys_days{*last} - chr::sys_days{*first}).count();
  if (days < 0) return "custom";
  return days + 1 > 1 ? "custom" : "day";
}

}  // namespace sellbox::storeengine
