/*
 * Works out which datasets the store report asks for, over which period, and which of them also
 * carry a period to compare with. reportRequirementForSources gives every source the same period
 * and asks previousCalendarPeriod once for a comparison in whole months, with a named preset as
 * the fallback. The legacy datasets are a cut from the front of the full list, and their catalog
 * ids are derived from that cut. Nothing is kept between calls.
 */
#include "app/businessdata/report/report_plan.hpp"

#include <algorithm>
#include <chrono>

#include "storeengine/plans/requirement.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;

// The datasets whose report sections compare against the period before.
bool rpIsComparisonDataset(std::string_view name) {
  // These are source names, not catalog ids: the catalog says traffic_channels where the source is
  // traffic_channel.
  return name == "store_overview" || name == "store_period_summary" || name == "traffic_channel";
}

}  // namespace

// Order matters: legacyReportDatasets cuts this list by position, so a name put among the first
// seven would push another one out of the legacy report.
std::vector<std::string> reportSourceDatasets() {
  return {"store_overview",        "store_period_summary", "account_performance",
          "traffic_channel",       "buyer_distribution",   "trade_orders",
          "communication_summary", "product_performance",  "visitor_detail"};
}

std::vector<std::string> legacyReportDatasets() {
  auto all = reportSourceDatasets();
  all.resize(7);  // without product_performance and visitor_detail
  return all;
}

std::optional<engine::LocalStoreAnalyticsRequirementPeriod> previousCalendarPeriod(
    std::string_view /*preset*/, std::int64_t /*days*/, std::string_view start, std::string_view endExclusive) {
  using namespace std::chrono;
  const auto s = strutil::ParseISODate(strutil::TrimView(start));
  const auto e = strutil::ParseISODate(strutil::TrimView(endExclusive));
  if (!s || !e) return std::nullopt;
  if (s->day() != day{1} || e->day() != day{1}) return std::nullopt;
  if (sys_days(*s) >= sys_days(*e)) return std::nullopt;
  // 2026-01-01 to 2026-04-01 gives 0 * 12 + 4 - 1 = 3 months, and going back 3 months carries over
  // the year to 2025-10-01.
  const int count = (int(e->year()) - int(s->year())) * 12 + int(unsigned(e->month())) - int(unsigned(s->month()));
  if (count <= 0) return std::nullopt;
  const year_month_day after = year_month_day(s->year() / s->month() / 1) + months(count);
  if (after != *e) return std::nullopt;
  const year_month_day before = year_month_day(s->year() / s->month() / 1) - months(count);
  // Preset and Days are left unset, so the dates alone state the period.
  engine::LocalStoreAnalyticsRequirementPeriod out;
  out.Start = engine::formatLocalStoreAnalyticsDate(before);
  out.EndExclusive = engine::formatLocalStoreAnalyticsDate(*s);
  return out;
}

engine::LocalStoreAnalyticsDataRequirement reportRequirementForSources(
    std::string_view preset, std::int64_t days, std::string_view start, std::string_view endExclusive,
    std::string_view datePolicy, bool includeComparison, const std::vector<std::string>& sources) {
  engine::LocalStoreAnalyticsRequirementPeriod period;
  period.Preset = std::string(preset);
  period.Days = days;
  period.Start = std::string(start);
  period.EndExclusive = std::string(endExclusive);

  engine::LocalStoreAnalyticsRequirementPeriod comparison;
  // Empty dates or a week such as 2026-03-05 to 2026-03-12 end in the preset, which the planner
  // later turns into dates.
  if (auto calendar = previousCalendarPeriod(preset, days, start, endExclusive)) {
    comparison = *calendar;
  } else {
    comparison.Preset = "previous_period";
  }

  engine::LocalStoreAnalyticsDataRequirement requirement;
  requirement.Schema = std::string(engine::localStoreAnalyticsRequirementSchema);
  requirement.Timezone = std::string(engine::localStoreAnalyticsDefaultTimezone);
  requirement.DatePolicy = std::string(datePolicy);
  requirement.Needs.reserve(sources.size());
  for (const auto& name : sources) {
    engine::LocalStoreAnalyticsRequirementNeed need;
    need.Dataset = name;
    need.Period = period;
    if (includeComparison && rpIsComparisonDataset(name)) need.Comparison = comparison;
    requirement.Needs.push_back(std::move(need));
  }
  return requirement;
}

std::vector<std::string> legacyReportCanonicalDatasets() {
  std::vector<std::string> ids;
  for (const auto& name : legacyReportDatasets()) {
    auto expanded = engine::localStoreAnalyticsRequirementDatasetIDs(name);
    // A name the catalog does not know is skipped without an error.
    if (!expanded.Known) continue;
    ids.insert(ids.end(), expanded.IDs.begin(), expanded.IDs.end());
  }
  std::sort(ids.begin(), ids.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace sellbox::app::businessdata
