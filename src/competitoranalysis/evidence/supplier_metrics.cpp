// The metrics block of a supplier: the daily series of its four business indices (visitors, inquiries, orders,
// order amount, in that order in every loop) normalised, their window summary, derived ratios, trends and quality
// flags; also the bound own store's metrics record and small operations on decoded JSON the evidence layer shares.
#include "competitoranalysis/evidence/supplier_metrics.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

// The whole trimmed text has to be one finite number. std::from_chars takes no leading plus sign,
// so it is removed first; the check on p rejects trailing text such as "12px", and isfinite
// rejects "inf" and "nan", which from_chars does accept.
std::optional<double> parseDecimal(std::string_view text) {
  std::string t = strutil::Trim(text);
  if (t.empty()) return std::nullopt;
  if (t[0] == '+') t.erase(0, 1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Accepts a null pointer, so the result of member can be passed straight in.
bool nonEmptyList(const Value* v) { return v != nullptr && v->is_array() && !v->empty(); }

// The result points into obj and lives no longer than obj does. A null pointer means either that
// the key is absent or that obj is not an object.
const Value* member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// A number as its shortest text, whole values too in the double form
// (1500000 reads 1.5e+06).
std::string printedNumber(const Value& v) {
  if (v.is_number()) return formatValue(Value(v.get<double>()));
  return formatValue(v);
}

// Average over the half-open range from..to. The range must not be empty, or the division is by
// zero; the callers make sure of that.
double mean(const std::vector<SupplierMetricPoint>& pts, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += pts[i].Number;
  return s / static_cast<double>(to - from);
}

// Empty text is not a number, so it gives false; the callers can pass accepted text to std::stoi.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

bool validCalendarDate(int y, unsigned m, unsigned d) {
  return std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)).ok();
}

// An eight-digit date as days, when it is one.
std::optional<std::int64_t> compactDays(std::string_view s) {
  // The digit check has to come before std::stoi, which throws on text without a number.
  // Impossible days such as 30 February are caught by ok() below.
  if (s.size() != 8 || !allDigits(s)) return std::nullopt;
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(4, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(6, 2))));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  // Days since the Unix epoch, so two dates can be subtracted and stepped through by plain integer
  // arithmetic.
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// The points of the four canonical series of a block, normalised again.
std::vector<std::vector<SupplierMetricPoint>> blockSeriesPoints(const Value& block,
                                                                std::vector<NormalizedSupplierSeries>& keep) {
  // Without a series object the result has no entries at all; otherwise it has four, in spec
  // order, with an empty entry for a metric that is absent. latestSharedSupplierMetricDate tells
  // the two cases apart by the size.
  std::vector<std::vector<SupplierMetricPoint>> out;
  const Value* series = member(block, "series");
  if (!block.is_object() || series == nullptr || !series->is_object()) return out;
  keep.reserve(4);
  for (const SupplierMetricSpec& spec : supplierMetricSpecs()) {
    const Value* s = member(*series, spec.canonicalKey);
    // Normalising a stored series again is harmless: the stored items carry ds and tag_value, both
    // of which the normaliser reads, and parseDecimal accepts the exponent form such as 1.5e+06.
    keep.push_back(normalizeSupplierMetricSeries(s ? *s : Value()));
    out.push_back(keep.back().points);
  }
  return out;
}

}  // namespace

// The first name is the key in responses, the second the key in the stored block. Every loop over
// the metrics uses this table, so its order sets the order of missing_fields.
const std::array<SupplierMetricSpec, 4>& supplierMetricSpecs() {
  static const std::array<SupplierMetricSpec, 4> specs = {{
      {"uvDetailIndex", "uv_detail_index"},
      {"abCntIndex", "ab_cnt_index"},
      {"prepayOrdCntIndex", "prepay_ord_cnt_index"},
      {"recOrdAmtIndex", "rec_ord_amt_index"},
  }};
  return specs;
}

// Finds the row list under known wrapper keys, tried in this order, at any depth. The result
// points into the argument.
const Value* extractSupplierRows(const Value& value) {
  if (value.is_array()) return &value;
  if (!value.is_object()) return nullptr;
  for (const char* key : {"suppliers", "stores", "companies", "results", "data", "items"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    // A list directly under a key ends the search even when it is empty, whereas an empty list
    // found deeper down does not: {"suppliers": {"items": []}, "data": [r]} goes on and returns
    // the list under data.
    if (it->is_array()) return &*it;
    const Value* found = extractSupplierRows(*it);
    if (nonEmptyList(found)) return found;
  }
  return nullptr;
}

Value cloneSupplierMetric(const Value& value) { return value; }

// No value means "not a number", which callers must keep apart from a real 0. Commas are dropped
// from text as thousands separators, so "1,234.5" reads 1234.5.
std::optional<double> supplierMetricNumber(const Value& value) {
  if (value.is_string()) {
    std::string t = value.get<std::string>();
    std::erase(t, ',');
    return parseDecimal(t);
  }
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<double>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (value.is_null()) return std::nullopt;
  return parseDecimal(formatValue(value));
}

// Rounds to four decimals and stores whole results as integers, so 2.0 is written as 2 while 1/3
// becomes 0.3333. The 9e15 limit keeps the cast well inside the 64-bit range.
Value supplierMetricRounded(double value) {
  const double r = std::round(value * 10000.0) / 10000.0;
  if (r == std::trunc(r) && std::fabs(r) < 9e15) return Value(static_cast<std::int64_t>(r));
  return Value(r);
}

// Turns a raw list into points sorted by date, plus the same points as JSON. Anything but a list
// gives an empty result, and unusable items are skipped one by one without failing the series.
NormalizedSupplierSeries normalizeSupplierMetricSeries(const Value& value) {
  NormalizedSupplierSeries out;
  out.series = Value::array();
  if (!value.is_array()) return out;
  // The map sorts by date text and holds one point per date, so a later item replaces an earlier
  // one of the same date. Items for the 3rd, the 1st and the 1st again give two points: the 1st
  // with its second value, then the 3rd.
  std::map<std::string, SupplierMetricPoint> dated;
  std::vector<SupplierMetricPoint> undated;
  for (const Value& el : value) {
    if (!el.is_object()) continue;
    std::string ds = strutil::Trim(firstString(el, {"ds", "date", "statDate"}));
    const Value* raw = nullptr;
    for (const char* k : {"tagValue", "tag_value", "value"}) {
      const Value* v = member(el, k);
      // A null under one key lets the next key be tried. A value that is present but unreadable
      // does not: the item is dropped further down.
      if (v != nullptr && !v->is_null()) {
        raw = v;
        break;
      }
    }
    if (raw == nullptr) continue;
    auto n = supplierMetricNumber(*raw);
    // An unreadable value is left out instead of counted as 0, which would pull down the averages
    // and the non-zero ratio.
    if (!n) continue;
    // RawValue is a pointer into the input list and must not be followed once that list is gone.
    // Number does not depend on the input.
    SupplierMetricPoint p{ds, raw, *n};
    if (ds.empty()) {
      undated.push_back(p);
    } else {
      dated[ds] = p;
    }
  }
  for (auto& [ds, p] : dated) out.points.push_back(p);
  // Points without a date cannot be sorted or replaced, so they follow the dated ones in input
  // order. The windows that count back from the end therefore treat them as the newest.
  for (auto& p : undated) out.points.push_back(p);
  for (const SupplierMetricPoint& p : out.points) {
    out.series.push_back(Value{{"ds", p.DS}, {"tag_value", printedNumber(*p.RawValue)}});
  }
  return out;
}

// Condenses the points of each metric into totals and averages. A metric without points gets no
// key in the per-metric maps, and supplierMetricLowBase relies on that absence.
Value supplierMetricWindowSummary(const std::map<std::string, std::vector<SupplierMetricPoint>>& points) {
  Value sum = Value::object(), avg = Value::object(), latest = Value::object(), previous = Value::object(),
        nonZero = Value::object(), days = Value::object();
  std::size_t effective = 0;
  // Dates of all metrics go into one set, so a day counts as missing when none of them has it.
  std::set<std::string> dates;
  for (const SupplierMetricSpec& spec : supplierMetricSpecs()) {
    auto it = points.find(std::string(spec.canonicalKey));
    if (it == points.end() || it->second.empty()) continue;
    const auto& pts = it->second;
    const std::size_t h = pts.size();
    const std::string key(spec.canonicalKey);
    double s = 0;
    std::size_t nz = 0;
    for (const auto& p : pts) {
      s += p.Number;
      nz += p.Number != 0 ? 1 : 0;
      if (!p.DS.empty()) dates.insert(p.DS);
    }
    sum[key] = supplierMetricRounded(s);
    avg[key] = supplierMetricRounded(s / static_cast<double>(h));
    days[key] = static_cast<std::int64_t>(h);
    nonZero[key] = supplierMetricRounded(static_cast<double>(nz) / static_cast<double>(h));
    // Windows count points, not calendar days, so a gap in the dates reaches further back.
    const std::size_t lw = std::min<std::size_t>(7, h);
    latest[key] = supplierMetricRounded(mean(pts, h - lw, h));
    // With 20 points the latest window is points 13 to 19 and the previous one 6 to 12. With 10
    // points the previous window shrinks to points 0 to 2, and with 7 or fewer there is none.
    if (h > 7) previous[key] = supplierMetricRounded(mean(pts, h >= 14 ? h - 14 : 0, h - 7));
    // The longest series gives the overall number of days; the separate counts are in
    // effective_days_by_metric.
    effective = std::max(effective, h);
  }
  Value out = Value::object();
  const std::string first = dates.empty() ? "" : *dates.begin();
  const std::string last = dates.empty() ? "" : *dates.rbegin();
  out["first_ds"] = first;
  out["latest_ds"] = last;
  out["effective_days"] = static_cast<std::int64_t>(effective);
  out["effective_days_by_metric"] = days;
  out["missing_dates"] = supplierMissingDates(first, last, std::vector<std::string>(dates.begin(), dates.end()));
  out["sum"] = sum;
  out["effective_daily_average"] = avg;
  out["latest_7_effective_days_average"] = latest;
  out["previous_7_effective_days_average"] = previous;
  out["non_zero_day_ratio"] = nonZero;
  return out;
}

// Gives null, not 0, when an input is absent or the divisor is zero, so "cannot be computed" stays
// distinct from a true zero. 3 over 8 gives 0.375.
Value supplierMetricRatio(const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number()) return nullptr;
  const double den = b.get<double>();
  if (den == 0) return nullptr;
  return supplierMetricRounded(a.get<double>() / den);
}

// True as soon as one of the four metrics has fewer than 7 points or no count at all, since each
// ratio needs two of the sums.
bool supplierMetricLowBase(const Value& window_summary) {
  const Value* days = member(window_summary, "effective_days_by_metric");
  for (const SupplierMetricSpec& spec : supplierMetricSpecs()) {
    const Value* d = days ? member(*days, spec.canonicalKey) : nullptr;
    if (d == nullptr || !d->is_number() || d->get<double>() < 7) return true;
  }
  return false;
}

// Builds ratios and trends from the window summary alone. The three ratio keys are set to null
// first, so they exist even when low_base holds the calculation back.
Value supplierDerivedMetrics(const Value& window_summary, bool low_base) {
  Value out = Value::object();
  out["inquiry_efficiency_index"] = nullptr;
  out["order_efficiency_index"] = nullptr;
  out["gmv_intensity_index"] = nullptr;
  Value trend = Value::object();
  const Value* nonZero = member(window_summary, "non_zero_day_ratio");
  out["stability"] = nonZero ? *nonZero : Value::object();
  // Nothing here can work out a percentile; buildSupplierDataCompassMetrics puts an earlier value
  // back in when the block had one.
  out["peer_percentile"] = Value::object();
  const Value empty = Value::object();
  const Value* sum = member(window_summary, "sum");
  if (sum == nullptr) sum = &empty;
  auto at = [](const Value* obj, std::string_view key) -> Value {
    const Value* v = obj ? member(*obj, key) : nullptr;
    return v ? *v : Value();
  };
  if (!low_base) {
    // The ratios follow the path of a purchase: inquiries per visitor, orders per inquiry, amount
    // per order, each from the sums over the window.
    out["inquiry_efficiency_index"] = supplierMetricRatio(at(sum, "ab_cnt_index"), at(sum, "uv_detail_index"));
    out["order_efficiency_index"] = supplierMetricRatio(at(sum, "prepay_ord_cnt_index"), at(sum, "ab_cnt_index"));
    out["gmv_intensity_index"] = supplierMetricRatio(at(sum, "rec_ord_amt_index"), at(sum, "prepay_ord_cnt_index"));
  }
  const Value* days = member(window_summary, "effective_days_by_metric");
  const Value* latest = member(window_summary, "latest_7_effective_days_average");
  const Value* previous = member(window_summary, "previous_7_effective_days_average");
  for (const SupplierMetricSpec& spec : supplierMetricSpecs()) {
    Value d = at(days, spec.canonicalKey), l = at(latest, spec.canonicalKey), p = at(previous, spec.canonicalKey);
    // Below 14 points the previous window is shorter than 7, so the two averages would not cover
    // equal spans. Such a metric gets no trend entry; the others still do.
    if (!d.is_number() || d.get<double>() < 14 || !l.is_number() || !p.is_number()) continue;
    const double L = l.get<double>(), P = p.get<double>();
    Value t = Value::object();
    t["latest_average"] = supplierMetricRounded(L);
    t["previous_average"] = supplierMetricRounded(P);
    if (P != 0) {
      // Dividing by the absolute value keeps the sign of the change even if the earlier average is
      // negative. From 100 to 105 is exactly 0.05 and stays "flat"; 106 gives 0.06 and "up".
      const double f = (L - P) / std::fabs(P);
      t["direction"] = f > 0.05 ? "up" : (f < -0.05 ? "down" : "flat");
      t["change_ratio"] = supplierMetricRounded(f);
    } else {
      // Growth from zero has no ratio, so change_ratio is left out and just the direction is
      // given.
      t["direction"] = L > 0 ? "up" : "flat";
    }
    trend[std::string(spec.canonicalKey)] = t;
  }
  out["trend"] = trend;
  return out;
}

// Gathers the query scope under snake_case keys, first from request_scope and then from the row
// itself.
Value supplierRequestScope(const Value& row) {
  static const std::vector<std::pair<std::string, std::string>> aliases = {
      {"cateId", "cate_id"},   {"cate_id", "cate_id"},       {"countryId", "country_id"},
      {"country_id", "country_id"}, {"statisticsType", "statistics_type"}, {"statistics_type", "statistics_type"},
      {"domainId", "domain_id"}, {"domain_id", "domain_id"},   {"orderBy", "order_by"},
      {"order_by", "order_by"}, {"order", "order"}};
  auto canonical = [&](const std::string& k) -> const std::string* {
    for (const auto& [a, c] : aliases) {
      if (a == k) return &c;
    }
    return nullptr;
  };
  // Null, empty text and the printed null "<nil>" count as no value, so they cannot overwrite a
  // good one.
  auto usable = [](const Value& v) {
    if (v.is_null()) return false;
    const std::string s = normalizeValue(v);
    return !s.empty() && s != "<nil>";
  };
  Value scope = Value::object();
  if (const Value* rs = member(row, "request_scope"); rs && rs->is_object()) {
    for (const auto& [k, v] : rs->items()) {
      if (const std::string* c = canonical(k)) {
        if (usable(v)) scope[*c] = v;
      } else {
        // Keys outside the alias table pass through as they are, null included.
        scope[k] = v;
      }
    }
  }
  // The row's own keys win over its scope's.
  for (const auto& [a, c] : aliases) {
    // When a row has both spellings, the one later in the table wins, so cate_id beats cateId. An
    // unusable value leaves what the scope gave.
    const Value* v = member(row, a);
    if (v && usable(*v)) scope[c] = *v;
  }
  return scope;
}

// Returns the first of the three that is an object, even an empty one; null means that none is.
Value supplierRankPositions(const Value& row) {
  for (const char* k : {"rank_positions", "source_rankings", "rankings"}) {
    const Value* v = member(row, k);
    if (v && v->is_object()) return *v;
  }
  return nullptr;
}

std::vector<std::string> supplierMissingDates(std::string_view first, std::string_view latest,
                                              const std::vector<std::string>& present) {
  // Both ends are included. If the days run from the 1st to the 4th and the 2nd and 3rd are
  // absent, those two are returned in order.
  std::vector<std::string> out;
  auto a = compactDays(first), b = compactDays(latest);
  // Texts that are not eight-digit dates, a reversed range or a span of more than 366 days give an
  // empty list. The limit keeps one stray date from producing a huge list.
  if (!a || !b || *b < *a || *b - *a > 366) return out;
  const std::set<std::string> have(present.begin(), present.end());
  for (std::int64_t d = *a; d <= *b; ++d) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(d))};
    char buf[16];
    // Printed in the same eight-digit form as the input, since the lookup below compares text.
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    if (!have.contains(buf)) out.emplace_back(buf);
  }
  return out;
}

// No value for anything but a list, and an empty vector for an empty list, so null and [] stay
// different.
std::optional<std::vector<std::string>> anyStringSlice(const Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& e : value) out.push_back(e.is_string() ? e.get<std::string>() : formatValue(e));
  return out;
}

// Starts from the block the row already has, if any, so keys this function does not know survive.
// Series, window summary and derived metrics are worked out anew; scope, rankings and some flags
// keep their earlier values.
Value buildSupplierDataCompassMetrics(const Value& row) {
  Value block = Value::object();
  if (const Value* b = member(row, "data_compass_metrics"); b && b->is_object()) block = *b;
  Value series = Value::object();
  if (const Value* s = member(block, "series"); s && s->is_object()) series = *s;
  std::vector<std::string> missing;
  std::map<std::string, std::vector<SupplierMetricPoint>> points;
  std::vector<NormalizedSupplierSeries> kept;
  kept.reserve(4);
  const Value seriesIn = series;  // the points refer into this copy
  for (const SupplierMetricSpec& spec : supplierMetricSpecs()) {
    const Value* pick = nullptr;
    // Order of preference: the row's response key, the row's canonical key, the existing series,
    // then the block itself. The first list with items is taken even if none of its items turns
    // out usable.
    for (const Value* c : {member(row, spec.responseKey), member(row, spec.canonicalKey),
                           member(seriesIn, spec.canonicalKey), member(block, spec.responseKey),
                           member(block, spec.canonicalKey)}) {
      if (nonEmptyList(c)) {
        pick = c;
        break;
      }
    }
    kept.push_back(normalizeSupplierMetricSeries(pick ? *pick : Value()));
    if (kept.back().points.empty()) {
      // Reported under the response key. An entry the block already had for this metric is left as
      // it is.
      missing.emplace_back(spec.responseKey);
      continue;
    }
    series[std::string(spec.canonicalKey)] = kept.back().series;
    points[std::string(spec.canonicalKey)] = kept.back().points;
  }
  // Without a single usable point nothing is calculated: an existing block goes back unchanged,
  // and a row without one gives null.
  if (points.empty()) return block.empty() ? Value() : block;
  // Must be read before derived_metrics is replaced below, or the earlier percentile would be
  // lost.
  Value previousDerived = block.contains("derived_metrics") ? block["derived_metrics"] : Value();
  block["series"] = series;
  // A scope or ranking already in the block belongs to the stored data and is not replaced by the
  // row's.
  if (!block.contains("request_scope")) {
    Value scope = supplierRequestScope(row);
    if (!scope.empty()) block["request_scope"] = scope;
  }
  if (!block.contains("rank_positions")) {
    Value ranks = supplierRankPositions(row);
    if (ranks.is_object() && !ranks.empty()) block["rank_positions"] = ranks;
  }
  Value window = supplierMetricWindowSummary(points);
  const bool lowBase = supplierMetricLowBase(window);
  Value derived = supplierDerivedMetrics(window, lowBase);
  if (const Value* pp = member(previousDerived, "peer_percentile"); pp && pp->is_object() && !pp->empty()) {
    derived["peer_percentile"] = *pp;
  }
  // Read here because window is moved into the block on the next line and must not be used after
  // that.
  const bool anyMissingDate = !window["missing_dates"].empty();
  block["window_summary"] = std::move(window);
  block["derived_metrics"] = std::move(derived);
  Value flags = Value::object();
  if (const Value* q = member(block, "quality_flags"); q && q->is_object()) flags = *q;
  // These three describe the present data and are written anew each time, while the flags below
  // are just filled in when absent.
  flags["empty_result"] = false;
  flags["missing_fields"] = missing;
  flags["missing_dates"] = anyMissingDate;
  if (!flags.contains("low_base")) flags["low_base"] = lowBase;
  if (!flags.contains("incomparable_scope")) flags["incomparable_scope"] = false;
  if (!flags.contains("parent_category_fallback")) flags["parent_category_fallback"] = false;
  block["quality_flags"] = flags;
  return block;
}

// Normalises the series first, so a list whose items hold no readable number does not count.
bool hasAnySupplierMetricSeries(const Value& block) {
  std::vector<NormalizedSupplierSeries> keep;
  for (const auto& pts : blockSeriesPoints(block, keep)) {
    if (!pts.empty()) return true;
  }
  return false;
}

std::expected<BoundOwnStoreSupplierMetrics, errors::Error> PrepareBoundOwnStoreSupplierMetrics(
    std::string_view response) {
  // Starts as "success_empty" with null metrics, the answer for a response without rows or without
  // usable series. Malformed JSON and a first row that is not an object are errors instead.
  BoundOwnStoreSupplierMetrics out{std::string(kBoundOwnStoreRole), std::string(kBoundOwnStoreObjectKey),
                                   std::string(kBoundOwnStoreIdentityMode), "success_empty", Value()};
  Value decoded;
  try {
    decoded = Value::parse(response);
  } catch (const std::exception& e) {
    return std::unexpected(errors::New(std::string("decode bound own-store supplier metrics: ") + e.what()));
  }
  const Value* rows = extractSupplierRows(decoded);
  if (!nonEmptyList(rows)) return out;
  // The request is bound to one store, so just the first row is read.
  const Value& first = rows->front();
  if (!first.is_object()) {
    return std::unexpected(errors::New("bound own-store supplier metrics has an invalid data row"));
  }
  Value block = buildSupplierDataCompassMetrics(first);
  if (!hasAnySupplierMetricSeries(block)) return out;
  out.status = "partial";
  bool all = true;
  for (const SupplierMetricSpec& spec : supplierMetricSpecs()) {
    // "success_with_data" needs all four series to be non-empty; with one to three the status
    // stays "partial".
    all = all && nonEmptyList(member(block["series"], spec.canonicalKey));
  }
  if (all) out.status = "success_with_data";
  out.metrics = std::move(block);
  return out;
}

// Accepts a dashed or an eight-digit date and returns the dashed form, or empty text for anything
// else. The fixed width lets callers compare the results as text and still get calendar order.
std::string normalizeSupplierBusinessDate(std::string_view text) {
  const std::string t = strutil::Trim(text);
  std::string y, m, d;
  if (t.size() == 10 && t[4] == '-' && t[7] == '-') {
    y = t.substr(0, 4), m = t.substr(5, 2), d = t.substr(8, 2);
  } else if (t.size() == 8) {
    y = t.substr(0, 4), m = t.substr(4, 2), d = t.substr(6, 2);
  } else {
    return "";
  }
  // The digit check protects the std::stoi calls below, which throw on other text.
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return "";
  if (!validCalendarDate(std::stoi(y), static_cast<unsigned>(std::stoi(m)), static_cast<unsigned>(std::stoi(d)))) {
    return "";
  }
  return y + "-" + m + "-" + d;
}

// The newest day found in any of the four series, with a separate error for each way the data can
// be lacking.
std::expected<std::string, errors::Error> LatestSupplierMetricDate(const Value& block) {
  if (!block.is_object()) return std::unexpected(errors::New("supplier metrics are unavailable"));
  const Value* series = member(block, "series");
  if (series == nullptr || !series->is_object()) {
    return std::unexpected(errors::New("supplier metric series are unavailable"));
  }
  std::vector<NormalizedSupplierSeries> keep;
  std::string best;
  for (const auto& pts : blockSeriesPoints(block, keep)) {
    // An unreadable date becomes empty text, which sorts below every real date and so cannot win.
    for (const auto& p : pts) best = std::max(best, normalizeSupplierBusinessDate(p.DS));
  }
  if (best.empty()) return std::unexpected(errors::New("supplier metric series have no business date"));
  return best;
}

// The newest day that all four series have. If one series runs to the 5th and the others stop at
// the 4th, this gives the 4th while LatestSupplierMetricDate gives the 5th.
std::string latestSharedSupplierMetricDate(const Value& block) {
  std::vector<NormalizedSupplierSeries> keep;
  auto all = blockSeriesPoints(block, keep);
  if (all.size() != 4) return "";
  std::map<std::string, int> seen;
  for (const auto& pts : all) {
    if (pts.empty()) return "";
    // One series may hold a day in both spellings; the set lets it count once, so that reaching 4
    // really means four series.
    std::set<std::string> once;
    for (const auto& p : pts) {
      std::string d = normalizeSupplierBusinessDate(p.DS);
      if (!d.empty()) once.insert(d);
    }
    for (const auto& d : once) ++seen[d];
  }
  std::string best;
  for (const auto& [d, n] : seen) {
    // The map runs from oldest to newest, so the last match is the latest shared day; without one
    // the result is empty.
    if (n == 4) best = d;
  }
  return best;
}

}  // namespace sellbox::competitoranalysis
