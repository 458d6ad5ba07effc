// The data requirement an agent writes for store analytics (catalog datasets and their periods): its reader, period
// presets resolved into half-open calendar windows in the requirement's zone, the move back to the latest complete
// day, window tidying, dataset aliases, and the canonical form and hash that bind a requirement to its plan.
// The canonical form writes members in the tables' order with empty ones left out, whatever order the file used.
#include "storeengine/plans/requirement.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "storeengine/catalog/catalog.hpp"
#include "biztime/zone.hpp"
#include "jsonstrict/json.hpp"
#include "storeengine/plans/plan_codecs.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "storeengine/reasons.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {

// Read in the file's order; written (for the requirement hash) in the
// tables' order with what is empty left out.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsRequirementPeriod>) {
  namespace f = jsonstrict::fields;
  using P = LocalStoreAnalyticsRequirementPeriod;
  constexpr auto omit = f::Emit::OmitEmpty;
  // The order of members here is part of the hashed text, so moving one changes the requirement
  // hash. With the omit flag, a seven-day preset is written as
  // {"preset":"last_complete_days","days":7}, without the two date members.
  static const auto table = f::Record<P>("period", f::Bytes::Frozen, f::Member("preset", &P::Preset, omit),
                                         f::Member("days", &P::Days, omit), f::Member("start", &P::Start, omit),
                                         f::Member("end_exclusive", &P::EndExclusive, omit));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsRequirementNeed>) {
  namespace f = jsonstrict::fields;
  using N = LocalStoreAnalyticsRequirementNeed;
  // Only comparison is left out when absent; dataset and period are written even when empty.
  static const auto table =
      f::Record<N>("need", f::Bytes::Frozen, f::Member("dataset", &N::Dataset), f::Member("period", &N::Period),
                   f::Member("comparison", &N::Comparison, f::Emit::OmitEmpty));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsDataRequirement>) {
  namespace f = jsonstrict::fields;
  using R = LocalStoreAnalyticsDataRequirement;
  // Used here for decoding. The canonical form builds its top-level object by hand, because its
  // timezone and date policy can differ from what the file says.
  static const auto table = f::Record<R>("requirement", f::Bytes::Free, f::Member("schema", &R::Schema),
                                         f::Member("timezone", &R::Timezone),
                                         f::Member("date_policy", &R::DatePolicy), f::Member("needs", &R::Needs));
  return table;
}

namespace {

using std::chrono::year_month_day;
using Period = LocalStoreAnalyticsRequirementPeriod;

constexpr std::string_view saplanSubPeriod = "requirement_period_invalid";
constexpr std::string_view saplanExplicitMessage = "period must be a non-empty [start,end_exclusive) ISO date interval";

errors::Error saplanFail(std::string_view message, std::string_view subreason) {
  return invalidLocalStoreAnalyticsRequirement(std::string(message), std::string(subreason));
}

// The result has an empty Preset and zero Days, so passing it back to the resolver takes the
// explicit-date path and gives the same window.
Period saplanWindow(year_month_day start, year_month_day end) {
  Period out;
  out.Start = formatLocalStoreAnalyticsDate(start);
  out.EndExclusive = formatLocalStoreAnalyticsDate(end);
  return out;
}

// --- canonical form -----------------------------------------------------------

Period saplanCanonicalPeriod(const Period& p) {
  Period out;
  // Case and outer blanks of a preset do not affect the hash. Nothing is resolved, though, so a
  // preset and the explicit dates it would stand for hash differently, and a Days value counts
  // even beside a preset that ignores it.
  out.Preset = strutil::Lower(strutil::TrimView(p.Preset));
  out.Days = p.Days;
  out.Start = strutil::Trim(p.Start);
  out.EndExclusive = strutil::Trim(p.EndExclusive);
  return out;
}

jsonstrict::Value saplanNeedJSON(const LocalStoreAnalyticsRequirementNeed& n) { return jsonstrict::fields::Encode(n); }

std::expected<LocalStoreAnalyticsDataRequirement, std::string> saplanRequirement(const jsonstrict::Value& v) {
  LocalStoreAnalyticsDataRequirement req;
  // The error stays a bare string, since decodeLocalStoreAnalyticsRequirement puts it at the end
  // of its own longer message.
  if (auto r = jsonstrict::fields::Decode<LocalStoreAnalyticsRequirementDialect>(v, req); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return req;
}

jsonstrict::EncodeOptions saplanCompact() {
  jsonstrict::EncodeOptions options;
  // Escaping changes the text and so the hash. The sort keys and the final text both take their
  // options from here, so they stay in step.
  options.escape_html = true;
  return options;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& saplanAliases() {
  // The std::less<> comparator lets a string_view be looked up without first building a string. A
  // key may also be one of its own targets, as product_performance is, which then adds
  // product_health_layers.
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"account_summary", {"account_performance"}},
      {"shop_flow", {"traffic_flow"}},
      {"flow_profile", {"traffic_flow_profile"}},
      {"shop_flow_profile", {"traffic_flow_profile"}},
      {"traffic_channel", {"traffic_channels"}},
      {"buyer_distribution", {"buyer_distribution"}},
      {"to_product", {"traffic_to_products"}},
      {"shop_to_product", {"traffic_to_products"}},
      {"ads", {"ad_performance"}},
      {"advertising", {"ad_performance"}},
      {"product_performance", {"product_performance", "product_health_layers"}},
      {"service_diagnostics", {"service_shop_metrics", "service_account_metrics", "service_quality_issues"}},
      {"trade_orders", {"trade_orders", "trade_order_items"}},
  };
  return table;
}

// The catalog is the same for the whole program run, so its ids are
// gathered once.
const std::set<std::string, std::less<>>& saplanCatalogIDs() {
  // The lambda runs once, on first use; C++ makes that initialisation of a local static
  // thread-safe.
  static const std::set<std::string, std::less<>> ids = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& d : localStoreAnalyticsCatalog().Datasets) out.insert(d.ID);
    return out;
  }();
  return ids;
}

}  // namespace

// --- dates ----------------------------------------------------------------------

std::string formatLocalStoreAnalyticsDate(year_month_day date) {
  char buf[16];
  // Zero padding gives four-digit years a text order equal to date order, which the window sort
  // below relies on.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

year_month_day addLocalStoreAnalyticsDays(year_month_day date, std::int64_t days) {
  // Going through a day count takes care of month ends and leap years: 2026-03-01 less one day is
  // 2026-02-28. No zone is involved.
  return year_month_day{std::chrono::sys_days(date) + std::chrono::days(days)};
}

std::int64_t localStoreAnalyticsMidnightUTC(year_month_day date, const biztime::Zone& zone) {
  // The count is the date's midnight read as wall-clock seconds, which the zone then turns into
  // real UTC. For Asia/Shanghai, 2026-01-01 becomes 16:00 UTC on 2025-12-31.
  auto local = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::sys_days(date).time_since_epoch());
  return zone.ToUTC(local.count());
}

std::int64_t localStoreAnalyticsSpanDays(year_month_day start, year_month_day endExclusive, const biztime::Zone& zone) {
  std::int64_t seconds = localStoreAnalyticsMidnightUTC(endExclusive, zone) - localStoreAnalyticsMidnightUTC(start, zone);
  // Integer division drops the fraction: seven dates across a clock change forward last 167 hours
  // and give 6, while 169 hours across a change back still give 7.
  return seconds / 3600 / 24;
}

// --- requirement ------------------------------------------------------------------

errors::Error invalidLocalStoreAnalyticsRequirement(std::string message, std::string subreason) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue),
                                                    errors::WithSubreason(std::move(subreason)),
                                                    errors::WithExitCode(30)});
}

std::expected<LocalStoreAnalyticsDataRequirement, errors::Error> decodeLocalStoreAnalyticsRequirement(
    std::string_view bytes) {
  auto invalid = [](std::string_view why) {
    // Doubled braces are fmt's escape for literal ones. The decoder's own reason goes last, after
    // the expected shape and an example.
    return saplanFail(fmt::format("requirements file is invalid: expected one object with schema, timezone, and needs "
                                  "(for example {{\"schema\":\"{}\",\"timezone\":\"Asia/Shanghai\",\"needs\":[{{"
                                  "\"dataset\":\"store_overview\",\"period\":{{\"preset\":\"last_complete_days\","
                                  "\"days\":7}}}}]}}); arrays and top-level namespace/requirements/datasets are not "
                                  "allowed: {}",
                                  localStoreAnalyticsRequirementSchema, why),
                      "requirements_invalid");
  };
  auto value = jsonstrict::Decode(bytes);
  if (!value) {
    const auto kind = value.error().kind;
    // Both kinds mean that a complete value was read before the problem. A misfit in that first
    // value is reported ahead of the extra text, as it is the more useful thing to correct.
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      // The first value decoded; only what follows it is wrong, unless the
      // first value itself does not fit the record.
      auto first = jsonstrict::DecodeFirst(bytes);
      if (first) {
        auto req = saplanRequirement(*first);
        if (!req) return std::unexpected(invalid(req.error()));
      }
      return std::unexpected(saplanFail("requirements file contains trailing JSON", "requirements_invalid"));
    }
    return std::unexpected(invalid(value.error().message));
  }
  auto req = saplanRequirement(*value);
  if (!req) return std::unexpected(invalid(req.error()));
  return std::move(*req);
}

std::expected<LocalStoreAnalyticsDataRequirement, errors::Error> readLocalStoreAnalyticsRequirement(
    const std::string& path) {
  auto bytes = pathutils::ReadFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeLocalStoreAnalyticsRequirement(*bytes);
}

std::expected<Period, errors::Error> resolveLocalStoreAnalyticsRequirementPeriod(const Period& period,
                                                                                year_month_day anchor,
                                                                                const biztime::Zone& zone,
                                                                                const Period* primary) {
  // The same trimming and lower-casing as in the canonical form, so presets that hash alike also
  // resolve alike.
  const std::string preset = strutil::Lower(strutil::TrimView(period.Preset));
  if (preset == "last_complete_days") {
    if (period.Days < 1 || period.Days > 366) {
      return std::unexpected(saplanFail("last_complete_days requires days in 1-366", saplanSubPeriod));
    }
    // The anchor is the exclusive end and is not itself covered: 7 days before 2026-03-08 gives
    // [2026-03-01, 2026-03-08).
    return saplanWindow(addLocalStoreAnalyticsDays(anchor, -period.Days), anchor);
  }
  if (preset == "previous_complete_day") return saplanWindow(addLocalStoreAnalyticsDays(anchor, -1), anchor);
  // Here the window does cover the anchor day and ends on the day after it.
  if (preset == "current_day") return saplanWindow(anchor, addLocalStoreAnalyticsDays(anchor, 1));
  if (preset == "last_complete_week" || preset == "last_complete_week_sun_sat") {
    const unsigned weekday = std::chrono::weekday(std::chrono::sys_days(anchor)).c_encoding();  // 0 = Sunday
    // Counts the days back to the start of the anchor's week. For Monday weeks, Sunday (0) gives
    // 6, Monday (1) gives 0 and Wednesday (3) gives 2; for Sunday weeks the weekday number is
    // already the answer.
    const unsigned back = preset == "last_complete_week" ? (weekday + 6) % 7 : weekday;
    // The cast must come before the minus, since negating an unsigned value would wrap to a huge
    // number. For Wednesday 2026-03-11 the week starts on 03-09, giving [03-02, 03-09); the Sunday
    // form gives [03-01, 03-08).
    const auto weekStart = addLocalStoreAnalyticsDays(anchor, -static_cast<std::int64_t>(back));
    return saplanWindow(addLocalStoreAnalyticsDays(weekStart, -7), weekStart);
  }
  if (preset == "last_complete_month") {
    // Subtracting a month from day 1 cannot land on a date that does not exist, and January rolls
    // into the year before: anchor 2026-01-15 gives [2025-12-01, 2026-01-01).
    const year_month_day first{anchor.year(), anchor.month(), std::chrono::day(1)};
    return saplanWindow(first - std::chrono::months(1), first);
  }
  if (preset == "previous_period") {
    // The comparison needs a primary window already resolved to dates; one that still holds just a
    // preset is refused here.
    if (primary == nullptr || primary->Start.empty() || primary->EndExclusive.empty()) {
      return std::unexpected(saplanFail("previous_period requires a primary period", "requirement_comparison_invalid"));
    }
    auto p = strutil::ParseISODate(primary->Start);
    auto q = strutil::ParseISODate(primary->EndExclusive);
    if (!p || !q) return std::unexpected(saplanFail(saplanExplicitMessage, saplanSubPeriod));
    // The new window has the primary's length and ends where the primary starts: [2026-03-08,
    // 2026-03-15) has 7 days, so the result is [2026-03-01, 2026-03-08).
    const std::int64_t n = localStoreAnalyticsSpanDays(*p, *q, zone);
    return saplanWindow(addLocalStoreAnalyticsDays(*p, -n), *p);
  }
  // Explicit dates count only when the preset is blank. An unknown preset is refused even if good
  // dates stand beside it.
  if (!preset.empty()) return std::unexpected(saplanFail("unsupported period preset", saplanSubPeriod));
  auto start = strutil::ParseISODate(strutil::TrimView(period.Start));
  auto end = strutil::ParseISODate(strutil::TrimView(period.EndExclusive));
  // Equal dates are refused too, so an accepted window covers at least one day. The null tests
  // must stay ahead of the dereferences.
  if (!start || !end || !(std::chrono::sys_days(*start) < std::chrono::sys_days(*end))) {
    return std::unexpected(saplanFail(saplanExplicitMessage, saplanSubPeriod));
  }
  return saplanWindow(*start, *end);
}

std::expected<Period, errors::Error> resolveLatestCompleteLocalStoreAnalyticsPeriod(const Period& period,
                                                                                    const Period& resolved,
                                                                                    const biztime::Zone& zone,
                                                                                    year_month_day latestEnd) {
  const std::string preset = strutil::Lower(strutil::TrimView(period.Preset));
  // This preset needs its own case: resolved with latestEnd as anchor, it would cover the day
  // after the complete data. For latestEnd 2026-03-10 the answer is [03-09, 03-10).
  if (preset == "current_day") return saplanWindow(addLocalStoreAnalyticsDays(latestEnd, -1), latestEnd);
  // Other presets are resolved afresh with latestEnd as the anchor, whatever `resolved` holds.
  // With no primary passed, previous_period ends in an error here.
  if (!preset.empty()) return resolveLocalStoreAnalyticsRequirementPeriod(period, latestEnd, zone, nullptr);
  auto end = strutil::ParseISODate(resolved.EndExclusive);
  if (!end) return std::unexpected(saplanFail("period end is invalid", saplanSubPeriod));
  auto start = strutil::ParseISODate(resolved.Start);
  if (!start) return std::unexpected(saplanFail("period start is invalid", saplanSubPeriod));
  // An explicit window that already ends in time is kept as it is. Both dates are parsed first, so
  // a bad start is an error even when nothing would move.
  if (std::chrono::sys_days(*end) <= std::chrono::sys_days(latestEnd)) return resolved;
  // The length is kept while the end moves: [2026-03-05, 2026-03-12) with latestEnd 03-10 has 7
  // days and becomes [03-03, 03-10).
  const std::int64_t n = localStoreAnalyticsSpanDays(*start, *end, zone);
  return saplanWindow(addLocalStoreAnalyticsDays(latestEnd, -n), latestEnd);
}

std::vector<LocalStoreAnalyticsHalfOpenWindow> normalizeLocalStoreAnalyticsRequirementWindows(
    const std::vector<LocalStoreAnalyticsHalfOpenWindow>& windows) {
  std::vector<LocalStoreAnalyticsHalfOpenWindow> out;
  for (const auto& w : windows) {
    // Equality covers Purpose as well, so the same dates stay twice if one is primary and the
    // other a comparison.
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Comparing text is enough because the dates are YYYY-MM-DD. On equal starts "comparison"
    // sorts before "primary"; windows that differ only in their end keep their input order.
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.Purpose < b.Purpose;
  });
  return out;
}

std::expected<void, errors::Error> validateLocalStoreAnalyticsCatalogWindow(std::string_view start,
                                                                          std::string_view endExclusive,
                                                                          year_month_day asOf,
                                                                          const biztime::Zone& zone,
                                                                          const LocalStoreAnalyticsCatalogDataset& dataset) {
  auto s = strutil::ParseISODate(start);
  auto e = strutil::ParseISODate(endExclusive);
  if (!s || !e) return std::unexpected(saplanFail(saplanExplicitMessage, saplanSubPeriod));
  // A span equal to the maximum passes. This test comes before freshness, so a window that breaks
  // both limits gets the span error.
  if (localStoreAnalyticsSpanDays(*s, *e, zone) > dataset.MaxSpanDays) {
    return std::unexpected(saplanFail(
        fmt::format("dataset {} exceeds the {}-day maximum span", dataset.ID, dataset.MaxSpanDays),
        "requirement_span_exceeded"));
  }
  // Gives the latest exclusive end allowed. With as-of 2026-03-10, a delay of 0 allows 03-11,
  // covering the as-of day; a delay of 1 allows 03-10, and a delay of 2 allows 03-09.
  const auto lastEnd = addLocalStoreAnalyticsDays(asOf, 1 - dataset.FreshnessDelayDays);
  if (std::chrono::sys_days(*e) > std::chrono::sys_days(lastEnd)) {
    return std::unexpected(saplanFail(fmt::format("dataset {} is T+{} and is not complete through {}", dataset.ID,
                                                  dataset.FreshnessDelayDays, endExclusive),
                                      "requirement_data_not_ready"));
  }
  return {};
}

LocalStoreAnalyticsRequirementDatasetIDsResult localStoreAnalyticsRequirementDatasetIDs(std::string_view name) {
  const auto& aliases = saplanAliases();
  // Aliases are tried before catalog ids. The order matters for a name in both, such as
  // product_performance, which must expand to two ids instead of standing for itself.
  if (auto it = aliases.find(name); it != aliases.end()) return {it->second, true};
  if (saplanCatalogIDs().contains(name)) return {{std::string(name)}, true};
  return {{std::string(name)}, false};
}

std::expected<std::string, errors::Error> canonicalLocalStoreAnalyticsRequirement(
    const LocalStoreAnalyticsDataRequirement& requirement, std::string_view timezone) {
  std::string policy = strutil::Lower(strutil::TrimView(requirement.DatePolicy));
  // A blank policy is written as "strict", so leaving it out and spelling it out give the same
  // hash. Other values pass through unchecked.
  if (policy.empty()) policy = "strict";
  std::vector<std::pair<std::string, jsonstrict::Value>> needs;
  for (const auto& need : requirement.Needs) {
    LocalStoreAnalyticsRequirementNeed copy;
    // The name is trimmed but keeps its case and is not expanded, so an alias and the dataset it
    // stands for hash differently.
    copy.Dataset = strutil::Trim(need.Dataset);
    copy.Period = saplanCanonicalPeriod(need.Period);
    if (need.Comparison) copy.Comparison = saplanCanonicalPeriod(*need.Comparison);
    auto value = saplanNeedJSON(copy);
    // The encoded text serves as the sort key, so it has to be made before the value is moved into
    // the list.
    auto text = jsonstrict::Encode(value, saplanCompact());
    needs.emplace_back(std::move(text), std::move(value));
  }
  // Sorting makes the hash independent of the order in which needs were listed. Repeats are kept,
  // so listing a need twice does change it.
  std::stable_sort(needs.begin(), needs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = requirement.Schema;
  // The zone comes from the argument, not from requirement.Timezone, so callers must pass the same
  // text each time to get the same hash.
  out["timezone"] = std::string(timezone);
  out["date_policy"] = policy;
  out["needs"] = jsonstrict::Value::array();
  for (auto& [_, value] : needs) out["needs"].push_back(std::move(value));
  return jsonstrict::Encode(out, saplanCompact());
}

std::expected<std::string, errors::Error> hashLocalStoreAnalyticsRequirement(
    const LocalStoreAnalyticsDataRequirement& requirement, std::string_view timezone) {
  auto bytes = canonicalLocalStoreAnalyticsRequirement(requirement, timezone);
  if (!bytes) return std::unexpected(bytes.error());
  // The digest is taken over the exact canonical bytes, so any change to spacing, escaping or
  // member order there makes earlier hashes stop matching.
  return strutil::SHA256Hex(*bytes);
}

std::vector<std::string> uniqueLocalStoreAnalyticsStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string t = strutil::Trim(v);
    // The comparison uses the trimmed text, so " ads" and "ads" are one value: {" ads", "ads", "
    // "} gives {"ads"}. Case still tells values apart.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace sellbox::storeengine
