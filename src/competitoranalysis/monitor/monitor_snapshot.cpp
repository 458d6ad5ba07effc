// Building monitor snapshots from raw replies of the analytics tools: a store snapshot from the supplier-selection,
// shop-product and customer-profile replies, a product snapshot from one shop-product reply; also the monitor's
// dates. The builders are pure: each source's outcome lands in field_status, and only no usable source fails.
#include "competitoranalysis/monitor/monitor_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "competitoranalysis/evidence/customer_profile.hpp"
#include "competitoranalysis/evidence/supplier_metrics.hpp"
#include "competitoranalysis/evidence/suppliers.hpp"
#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/numparse.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace chr = std::chrono;
using J = nlohmann::json;
using OJ = jsonstrict::Value;

// Each name serves four ways: as the lookup key in profile_replies, as the argument to the
// summariser, as the list name under buyer_profile and as the suffix of a "buyer_profile." status
// key. Renaming one changes the snapshot layout too, and "shop_keyword" is also compared literally
// in the store builder.
constexpr std::array<std::string_view, 4> kProfileDimensions = {"country", "byr_identity", "source",
                                                                 "shop_keyword"};

// seriesKey is looked up under the "series" member of the metrics block; indexKey is the name the
// value gets in business_index.
struct BusinessMetric {
  std::string_view seriesKey;
  std::string_view indexKey;
};
// The table's size is also the bar for completeness: a day is shared, and the facts are complete,
// only when all the rows have a value. Adding a row therefore tightens both tests.
constexpr std::array<BusinessMetric, 4> kBusinessMetrics = {{{"uv_detail_index", "uv_detail"},
                                                             {"ab_cnt_index", "ab_cnt"},
                                                             {"prepay_ord_cnt_index", "prepay_ord_cnt"},
                                                             {"rec_ord_amt_index", "rec_ord_amt"}}};

// key is the name written to behavior_index, field the one read from the shop-product record.
struct BehaviorMetric {
  std::string_view key;
  std::string_view field;
};
// The product builder compares the number of metrics it found with this table's size to tell full
// data from partial.
constexpr std::array<BehaviorMetric, 10> kBehaviorMetrics = {{{"exposure", "totalImpsCnt"},
                                                              {"click", "totalClkCnt"},
                                                              {"visitor", "sumProdVisitorCnt"},
                                                              {"inquiry", "sumProdFbNum"},
                                                              {"inquiry_rate", "sumProdFbRate"},
                                                              {"inquiry_users", "mcFbUv"},
                                                              {"ab_cnt_30d", "abCnt30d"},
                                                              {"draft_order", "crtOrd"},
                                                              {"rts_online", "rtsOnlineAmt"},
                                                              {"favorite", "fav"}}};

// A double as a JSON number: whole values that fit as integers, so they are
// written without a fraction.
J numberJSON(double d) {
  // The bound lies just under 2^53, up to which a double holds every whole number exactly, and
  // well inside int64, so the cast loses nothing. 12.0 is written as 12, while 12.5 stays a
  // double; the finite test comes first because infinity equals its own truncation.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) return J(static_cast<std::int64_t>(d));
  return J(d);
}

// Blanks around the number are allowed. Infinity and NaN are refused even if the parser accepts
// them, so callers can compare and cast without testing again.
std::optional<double> finiteNumber(std::string_view text) {
  auto n = strutil::ParseFloat64(strutil::Trim(text));
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// The tool envelope's payload: null when `data` is absent or null.
std::expected<OJ, errors::Error> monitorEnvelopePayload(std::string_view reply) {
  auto doc = jsonstrict::Decode(reply);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  if (!doc->is_object()) return std::unexpected(errors::New("tool response is not a JSON object"));
  const OJ* success = jsonstrict::Member(*doc, "success");
  // A success of the wrong type, such as the string "true", gets its own message. A null or absent
  // one passes this test and is reported as success=false just below.
  if (success != nullptr && !success->is_boolean() && !success->is_null()) {
    return std::unexpected(errors::New("tool response success is not a boolean"));
  }
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    return std::unexpected(errors::New("tool response success=false"));
  }
  const OJ* data = jsonstrict::Member(*doc, "data");
  // The null payload is left for the caller to judge: monitorShopProductRecords rejects it,
  // because it insists on an object.
  if (data == nullptr || data->is_null()) return OJ();
  return *data;
}

// count is the total the tool reports, not the size of records: the reply may hold one page of
// many, and elements that are not objects are dropped from records.
struct ShopProductRecords {
  std::vector<OJ> records;
  std::int64_t count = 0;
};

// An empty reply gives an empty result, not an error. The two builders test for emptiness
// themselves before calling, while ShopProductResponseContainsProductID relies on it and answers
// false.
std::expected<ShopProductRecords, errors::Error> monitorShopProductRecords(std::string_view reply) {
  ShopProductRecords out;
  if (reply.empty()) return out;
  auto payload = monitorEnvelopePayload(reply);
  if (!payload) return std::unexpected(payload.error());
  if (!payload->is_object()) return std::unexpected(errors::New("shop_product response payload is invalid"));
  if (const OJ* count = jsonstrict::Member(*payload, "recordCount")) {
    // A numeric string is accepted as well, and a fraction is cut off, so "12.7" gives 12. An
    // unreadable count leaves the 0 in place.
    if (auto n = monitorOptionalNumber(*count)) out.count = static_cast<std::int64_t>(std::trunc(*n));
  }
  // A missing or non-array list still counts as success with no records, which the store builder
  // reports as success_empty.
  if (const OJ* data = jsonstrict::Member(*payload, "data"); data != nullptr && data->is_array()) {
    for (const OJ& el : *data) {
      if (el.is_object()) out.records.push_back(el);
    }
  }
  return out;
}

// Ids are handled as text, so a numeric 123 in one reply equals the string "123" in another or in
// the target.
std::string recordID(const OJ& record) { return monitorRecordText(record, {"id", "productId", "product_id"}); }

// The pointer refers into obj, so it holds only while obj lives and the member is not removed.
// Anything but an object gives null, the same as a missing key.
const J* snapshotMember(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A record's number as the snapshot keeps it: a JSON number exactly as
// received, a numeric string as its number; null when it is neither.
J exactRecordNumber(const OJ& record, std::string_view key) {
  auto n = monitorOptionalRecordNumber(record, key);
  if (!n) return J();
  const OJ* v = jsonstrict::Member(record, key);
  // A value in n proves that the key is present, so v cannot be null here.
  if (jsonstrict::IsNumber(*v)) return J(*v);
  return numberJSON(*n);
}

// Ranks by crtOrd, highest first, with a missing or unreadable value counted as 0. The sort is
// stable, so equal values keep the reply's order: 3, none, 7, 7 comes out as the two sevens in
// their original order, then 3, then the one without a value.
J monitorTopProducts(const std::vector<OJ>& records) {
  // The ranking holds pointers into records to avoid copying whole JSON objects, so records must
  // not change while it is in use.
  std::vector<std::pair<double, const OJ*>> ranked;
  for (const OJ& r : records) ranked.emplace_back(monitorOptionalRecordNumber(r, "crtOrd").value_or(0), &r);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  J out = J::array();
  // Only the first five ranks are looked at. One without an id or URL is dropped and not replaced
  // by the sixth, so the list can be shorter than five.
  for (std::size_t i = 0; i < ranked.size() && i < 5; ++i) {
    const OJ& r = *ranked[i].second;
    const std::string id = recordID(r);
    const std::string url = monitorRecordText(r, {"productDetailUrl", "detailUrl"});
    if (id.empty() || url.empty()) continue;
    const J draft = exactRecordNumber(r, "crtOrd");
    // A missing index is written as 0, matching the value it was ranked with;
    // monitorNewestProducts keeps null instead.
    out.push_back(J{{"product_id", id},
                    {"title", monitorRecordText(r, {"prodName", "subject", "productName"})},
                    {"url", url},
                    {"draft_order_index", draft.is_null() ? J(0) : draft}});
  }
  return out;
}

// Takes the first five records as they come and does not sort, so the order is the reply's own.
// Unlike the top list it keeps records without an id or URL, with empty texts, and leaves a
// missing index null.
J monitorNewestProducts(const std::vector<OJ>& records) {
  J out = J::array();
  for (std::size_t i = 0; i < records.size() && i < 5; ++i) {
    const OJ& r = records[i];
    out.push_back(J{{"product_id", recordID(r)},
                    {"title", monitorRecordText(r, {"prodName", "subject", "productName"})},
                    {"url", monitorRecordText(r, {"productDetailUrl", "detailUrl", "url"})},
                    {"image_url", monitorRecordText(r, {"prodImage", "imageUrl", "image"})},
                    {"created_at", monitorRecordText(r, {"crtTime", "createTime", "gmtCreate", "createdAt"})},
                    {"category", monitorRecordText(r, {"cateName", "categoryName"})},
                    {"price", monitorRecordText(r, {"priceRange", "price"})},
                    {"moq", monitorRecordText(r, {"minOrderQuantity", "minOrderQty", "minOrdQty"})},
                    {"visitor_index", exactRecordNumber(r, "sumProdVisitorCnt")},
                    {"draft_order_index", exactRecordNumber(r, "crtOrd")}});
  }
  return out;
}

// The evidence helpers read plain values; a number kept as its literal text
// becomes its double there.
J plainValue(const OJ& v) {
  // A literal that does not fit a finite double is kept as a string of its digits, so it is
  // neither lost nor turned into infinity.
  if (jsonstrict::IsNumberLiteral(v)) {
    auto n = monitorOptionalNumber(v);
    return n ? J(*n) : J(jsonstrict::NumberText(v));
  }
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = plainValue(*it);
    return out;
  }
  if (v.is_array()) {
    J out = J::array();
    for (const OJ& el : v) out.push_back(plainValue(el));
    return out;
  }
  return J(v);
}

// Only the first row is used; further rows are ignored. The row is returned as a copy because the
// converted payload it is taken from ends with this call.
std::expected<J, errors::Error> monitorSupplierRow(std::string_view reply) {
  auto payload = monitorEnvelopePayload(reply);
  if (!payload) return std::unexpected(payload.error());
  const J plain = plainValue(*payload);
  const J* rows = extractSupplierRows(plain);
  if (rows == nullptr || !rows->is_array() || rows->empty()) {
    return std::unexpected(errors::New("supplier response contains no row"));
  }
  if (!(*rows)[0].is_object()) return std::unexpected(errors::New("supplier response row is invalid"));
  return (*rows)[0];
}

// The normalised dates of each of the four series, in table order; a missing
// series gives nullopt.
std::vector<std::optional<std::set<std::string>>> seriesDates(const J& block) {
  // The result has one entry per table row even when the block has no series at all. An empty set
  // means that the series exists but none of its dates could be normalised.
  std::vector<std::optional<std::set<std::string>>> out;
  const J* series = block.is_object() ? snapshotMember(block, "series") : nullptr;
  for (const BusinessMetric& m : kBusinessMetrics) {
    const J* s = series != nullptr && series->is_object() ? snapshotMember(*series, m.seriesKey) : nullptr;
    if (s == nullptr) {
      out.emplace_back();
      continue;
    }
    std::set<std::string> dates;
    for (const SupplierMetricPoint& p : normalizeSupplierMetricSeries(*s).points) {
      if (auto d = monitorNormalizeDataDate(p.DS); !d.empty()) dates.insert(d);
    }
    out.emplace_back(std::move(dates));
  }
  return out;
}

// Finds the newest day, not after the bound, for which all the business series have a point.
// Returns an empty string when the bound is not a valid date or there is no such day.
std::string latestSharedSupplierMetricDateOnOrBefore(const J& block, std::string_view bound_text) {
  const std::string bound = monitorNormalizeDataDate(bound_text);
  const J* series = block.is_object() ? snapshotMember(block, "series") : nullptr;
  if (bound.empty() || series == nullptr || !series->is_object()) return "";
  std::map<std::string, int> seen;
  for (const auto& dates : seriesDates(block)) {
    // One series that is missing or has no dates rules out any shared day, so the search ends at
    // once.
    if (!dates || dates->empty()) return "";
    for (const std::string& d : *dates) {
      // Normalised dates are compared as text, which matches calendar order only while the year
      // comes first and the fields have fixed widths. Each set holds a day once, so a series adds
      // at most one to the day's count.
      if (d <= bound) ++seen[d];
    }
  }
  std::string best;
  // The map runs from oldest to newest, so the last full count wins. If all four series have
  // 2024-05-01 but only one has 2024-05-02, the counts are 4 and 1 and the result is 2024-05-01.
  for (const auto& [d, n] : seen) {
    if (n == static_cast<int>(kBusinessMetrics.size())) best = d;
  }
  return best;
}

// The looser companion of the shared search: one series with a point on the day is enough, and
// missing series are skipped.
std::string latestSupplierMetricDateOnOrBefore(const J& block, std::string_view bound_text) {
  const std::string bound = monitorNormalizeDataDate(bound_text);
  if (bound.empty()) return "";
  std::string best;
  for (const auto& dates : seriesDates(block)) {
    if (!dates) continue;
    for (const std::string& d : *dates) {
      if (d <= bound) best = std::max(best, d);
    }
  }
  return best;
}

// found means at least one metric has a value on the chosen day, complete that all of them have.
// The store builder turns the pair into success_with_data, partial or a failure status, and counts
// the source only when found is set.
struct SupplierFacts {
  J store_meta = J::object();
  J business_index = J::object();
  bool complete = false;
  bool found = false;
};

// The row's own value wins, with keys tried in the given order; the prepared value is used only
// when the row has none of them.
J supplierRawOr(const J& row, const std::vector<std::string>& keys, const J& prepared) {
  if (const J* v = firstSupplierValue(row, keys)) return *v;
  return prepared.is_null() ? J() : prepared;
}

// Builds the store's facts from one supplier row for one day. An empty or invalid date lets the
// function choose the day itself. A given valid date is taken strictly: if the series have no
// point on it, nothing is found and no other day is tried.
SupplierFacts monitorSupplierFactsForDate(const J& row, std::string_view date) {
  SupplierFacts out;
  const NormalizedSupplierRow norm = normalizePreparedSupplier(row, "data_compass_supplier_selection", 1);
  // A row that the normaliser rejects is not an error here. The empty supplier then stands in, so
  // each field falls back to the raw members of the row. It is a named local because s may refer
  // to it until the end of the function.
  const bool prepared = norm.rejection.empty();
  const PreparedSupplier empty;
  const PreparedSupplier& s = prepared ? norm.supplier : empty;
  J& meta = out.store_meta;
  // Name and URL prefer the prepared value and fall back to the row, while star level, score and
  // review count go the other way round through supplierRawOr.
  meta["supplier_name"] = !s.supplier_name.empty()
                              ? s.supplier_name
                              : firstString(row, {"supplier_name", "company_name", "companyName", "name", "compCnName"});
  meta["store_url"] = !s.store_url.empty() ? s.store_url : firstString(row, {"store_url", "minisiteUrl", "homepage"});
  meta["star_level"] = supplierRawOr(row, {"star_level", "starLevel"}, s.star_level);
  meta["store_score"] = supplierRawOr(row, {"store_score", "storeScore", "compScore"}, s.store_score);
  meta["review_count"] = supplierRawOr(row, {"review_count", "reviewCount", "compReviewCnt"}, s.review_count);
  std::vector<std::string> products;
  if (const J* v = firstSupplierValue(row, {"main_products", "mainProducts", "mainProdSlr"})) {
    products = normalizeSupplierProducts(*v);
  }
  // The prepared list is used when the row has no product member and also when its member
  // normalises to nothing.
  if (products.empty()) products = s.main_products;
  meta["main_products"] = strutil::Join(products, ", ");

  const J block = buildSupplierDataCompassMetrics(row);
  const std::string shared = latestSharedSupplierMetricDate(block);
  std::string chosen = monitorNormalizeDataDate(date);
  // With no day given, the newest day shared by the series is preferred, so that the metrics
  // describe the same day. Only when there is none is the latest day of any series taken, which
  // usually leaves some metrics out.
  if (chosen.empty()) chosen = shared;
  if (chosen.empty()) {
    if (auto latest = LatestSupplierMetricDate(block)) chosen = *latest;
  }
  const J* series = block.is_object() ? snapshotMember(block, "series") : nullptr;
  int foundCount = 0;
  out.business_index["stat_window"] = "1d";
  for (const BusinessMetric& m : kBusinessMetrics) {
    const J* s2 = series != nullptr && series->is_object() ? snapshotMember(*series, m.seriesKey) : nullptr;
    if (s2 == nullptr || chosen.empty()) continue;
    const NormalizedSupplierSeries points = normalizeSupplierMetricSeries(*s2);
    // The points are walked from the end, so if a day occurs more than once the last one listed
    // supplies the value. Both sides of the comparison are normalised, since the source may write
    // the day differently.
    for (auto it = points.points.rbegin(); it != points.points.rend(); ++it) {
      if (monitorNormalizeDataDate(it->DS) != chosen) continue;
      out.business_index[std::string(m.indexKey)] = J{{"daily_value", numberJSON(it->Number)}, {"data_date", chosen}};
      ++foundCount;
      break;
    }
  }
  // latest_ds is written only when a value was found. The store builder reads its absence as no
  // business date.
  if (foundCount > 0 && !chosen.empty()) out.business_index["latest_ds"] = chosen;
  out.found = foundCount > 0;
  // When the caller gave no valid day, having all the metrics counts as complete only if the
  // series also have a shared day.
  out.complete = foundCount == static_cast<int>(kBusinessMetrics.size()) &&
                 (!monitorNormalizeDataDate(date).empty() || !shared.empty());
  return out;
}

// Looks back from the preferred day: first for the newest day all series share, then for the
// newest day any series has. With all series up to 2024-05-02 and one reaching 2024-05-03, a
// preferred 2024-05-03 gives 2024-05-02, because a full set goes before a fresher partial one.
SupplierFacts monitorSupplierFactsForPreferredDate(const J& row, std::string_view preferred) {
  const J block = buildSupplierDataCompassMetrics(row);
  std::string day = latestSharedSupplierMetricDateOnOrBefore(block, preferred);
  if (day.empty()) day = latestSupplierMetricDateOnOrBefore(block, preferred);
  // Nothing lies on or before the preferred day. Passing on that day, if it is valid, makes the
  // lookup find nothing instead of picking a later day.
  if (day.empty()) day = std::string(preferred);
  return monitorSupplierFactsForDate(row, day);
}

// Blank texts are skipped, but the chosen one is returned as it is, without trimming.
std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!strutil::Blank(t)) return std::string(t);
  }
  return "";
}

// A price text as one amount or a range of two, bounds in the order written.
struct PriceRange {
  double min = 0, max = 0;
};
std::optional<PriceRange> monitorPriceRange(std::string_view text) {
  std::string t(text);
  std::erase(t, '$');
  t = strutil::Trim(t);
  if (t.empty()) return std::nullopt;
  // The first separator in this list that occurs decides the split, so "$1.20-3.50" gives 1.2 and
  // 3.5. The long dashes take several bytes in UTF-8, which is why the upper bound starts after
  // sep.size() and not one character on.
  for (std::string_view sep : {"~", "-", "\u2013", "\u2014"}) {
    const auto at = t.find(sep);
    if (at == std::string::npos) continue;
    auto lo = finiteNumber(std::string_view(t).substr(0, at));
    auto hi = finiteNumber(std::string_view(t).substr(at + sep.size()));
    // Once a separator is found both sides must be numbers; a half-readable range is not reduced
    // to a single price.
    if (!lo || !hi) return std::nullopt;
    return PriceRange{*lo, *hi};
  }
  auto one = finiteNumber(t);
  if (!one) return std::nullopt;
  return PriceRange{*one, *one};
}

}  // namespace

// Turns any JSON value into trimmed text for ids, titles and similar fields. Null and missing give
// the marker "<nil>", which monitorRecordText treats as no value.
std::string monitorValueText(const OJ* value) {
  if (value == nullptr || value->is_null()) return "<nil>";
  if (jsonstrict::IsNumberLiteral(*value)) return strutil::Trim(jsonstrict::NumberText(*value));
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // Whole floats lose their fraction, so an id that arrived as 123.0 reads "123" and matches the
    // same id sent as an integer or string.
    if (std::isfinite(d) && d == std::trunc(d)) return fmt::format("{:.0f}", d);
    return fmt::format("{}", d);
  }
  if (value->is_number()) return jsonstrict::NumberText(*value);
  if (value->is_string()) return strutil::Trim(value->get<std::string>());
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  // Objects and arrays are encoded with sorted keys, so equal content gives equal text whatever
  // order the source used.
  return jsonstrict::Encode(*value, {.sort_keys = true});
}

// The order of the keys is the order of preference, and a null or blank member does not stop the
// search: {"id": null, "productId": 77} gives "77" for recordID.
std::string monitorRecordText(const OJ& record, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const OJ* v = jsonstrict::Member(record, key);
    if (v == nullptr) continue;
    std::string text = monitorValueText(v);
    if (!text.empty() && text != "<nil>") return text;
  }
  return "";
}

// Accepts JSON numbers, number literals and numeric strings such as " 12 ". Booleans, null,
// arrays, objects, blank strings and non-finite values give nullopt, so a missing number stays
// distinct from 0.
std::optional<double> monitorOptionalNumber(const OJ& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<double>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  std::string text;
  if (jsonstrict::IsNumberLiteral(value)) {
    text = jsonstrict::NumberText(value);
  } else if (value.is_string()) {
    text = strutil::Trim(value.get<std::string>());
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return finiteNumber(text);
}

// A missing key and an unreadable value both give nullopt; a caller that must tell them apart has
// to look at the record itself.
std::optional<double> monitorOptionalRecordNumber(const OJ& record, std::string_view key) {
  const OJ* v = jsonstrict::Member(record, key);
  return v == nullptr ? std::nullopt : monitorOptionalNumber(*v);
}

// Dates from replies and callers pass through here before being compared, as the comparisons work
// on text. Callers take an empty result to mean that there is no valid date.
std::string monitorNormalizeDataDate(std::string_view text) { return normalizeSupplierBusinessDate(text); }

// Describes how far the data's day is from the wanted one. Expecting 2024-05-03 and getting
// 2024-05-01 gives fallback with lag_days 2; the other way round gives source_newer with lead_days
// 2.
J monitorDateResolution(std::string_view expected_text, std::string_view actual_text) {
  const std::string expected = monitorNormalizeDataDate(expected_text);
  const std::string actual = monitorNormalizeDataDate(actual_text);
  J out{{"expected_date", expected}, {"actual_date", actual}, {"status", "unavailable"}};
  if (actual.empty()) return out;
  out["status"] = "exact";
  // With no expected day there is nothing to miss, so any valid actual date counts as exact.
  if (expected.empty() || expected == actual) return out;
  const auto e = strutil::ParseISODate(expected);
  const auto a = strutil::ParseISODate(actual);
  if (!e || !a) return out;
  // Converting to day counts before subtracting makes month ends and leap years come out right:
  // 2024-03-01 minus 2024-02-28 is 2.
  const std::int64_t diff = (chr::sys_days(*e) - chr::sys_days(*a)).count();
  if (diff > 0) {
    out["status"] = "fallback";
    out["lag_days"] = diff;
  } else if (diff < 0) {
    out["status"] = "source_newer";
    out["lead_days"] = -diff;
  }
  return out;
}

// The pattern text is used only for its length of 13 characters, which cuts the formatted time
// after the minutes. Two captures within the same minute therefore get the same id.
std::string monitorSnapshotMinuteID(chr::system_clock::time_point captured) {
  return formatMonitorSnapshotTime(captured).substr(0, std::string_view("yyyyMMddTHHmm").size());
}

std::expected<J, errors::Error> BuildStoreMonitorSnapshot(const MonitorTarget& target,
                                                          chr::system_clock::time_point captured,
                                                          const StoreMonitorSnapshotInput& in) {
  const std::string capturedAt = formatMonitorRFC3339(captured);
  // The skeleton gives the sections their defaults up front. A source that fails leaves its empty
  // list or object behind, so readers can tell from field_status why it is empty and need not test
  // for the section.
  J snap{{"schema_version", "store-snapshot/v4"},
         {"snapshot_id", monitorSnapshotMinuteID(captured)},
         {"captured_at", capturedAt},
         {"source_origin", "live"},
         {"date_sources",
          {{"business", "supplier_series_latest_available_on_or_before_t_minus_2"},
           {"product", "latest_available_on_or_before_t_minus_2"}}},
         {"data_dates", {{"product", std::string(in.product_date)}}},
         {"grains", {{"business", "1d"}, {"product", "day"}, {"buyer_profile", "30d"}}},
         {"domain", target.Domain},
         {"store_meta", J::object()},
         {"business_index", {{"stat_window", "1d"}}},
         {"products",
          {{"statistics_type", "day"},
           {"stat_date", std::string(in.product_date)},
           {"top5", J::array()},
           {"new5", J::array()},
           {"new5_order_by", "crtTime"}}},
         {"buyer_profile", {{"nd", "30d"}, {"observed_at", capturedAt}}},
         {"homepage", {{"collect_status", "not_collected"}}},
         {"field_status", J::object()}};
  for (std::string_view dim : kProfileDimensions) snap["buyer_profile"][std::string(dim)] = J::array();
  // This reference stays in use while further members are added to snap. That works because
  // nlohmann::json keeps objects in a std::map, whose nodes do not move on insertion; with
  // ordered_json, which uses a vector, it could dangle.
  J& status = snap["field_status"];
  const std::string expected = firstNonBlank({in.target_date, in.product_date, in.history_date});
  // A history run without a date is not tied to a day, so its business data is looked up like that
  // of a live run.
  const bool historyDay = in.history && !strutil::Blank(in.history_date);
  // Counts the supplier reply when it has a metric, the top product reply when it decodes, and
  // each profile dimension that can be summarised. The last two count even when they hold no
  // items, as an empty answer is still an answer.
  int sources = 0;

  // Business index.
  if (in.supplier_reply.empty()) {
    status["business_index"] = historyDay ? "supplier_ds_unavailable" : "failed";
  } else if (auto row = monitorSupplierRow(in.supplier_reply); !row) {
    status["business_index"] = "failed";
  } else {
    // A history day must be matched exactly, so that older figures are not stored under it. A live
    // run may fall back to an earlier day than expected, and with no expected date the newest
    // shared day is taken.
    SupplierFacts facts = historyDay            ? monitorSupplierFactsForDate(*row, in.history_date)
                          : !expected.empty() ? monitorSupplierFactsForPreferredDate(*row, expected)
                                              : monitorSupplierFactsForDate(*row, "");
    // A reply whose store URL names another shop is discarded whole, including its store_meta. A
    // row without a usable URL cannot be checked and is accepted.
    const std::string host = domainFromShopValue(facts.store_meta.value("store_url", ""));
    if (!host.empty() && host != target.Domain) {
      status["business_index"] = "failed";
    } else {
      snap["store_meta"] = facts.store_meta;
      snap["business_index"] = facts.business_index;
      const std::string latest = facts.business_index.value("latest_ds", "");
      // The business date is the day the figures belong to, which may be earlier than the expected
      // one.
      if (!strutil::Blank(latest)) snap["data_dates"]["business"] = latest;
      status["business_index"] = facts.complete ? "success_with_data"
                                 : facts.found  ? "partial"
                                 : historyDay   ? "supplier_ds_unavailable"
                                                : "failed";
      if (facts.found) ++sources;
    }
  }
  // Must come after the business section, which sets data_dates.business. When that section found
  // nothing, the default empty text gives the status "unavailable".
  snap["date_resolution"] = {
      {"business", monitorDateResolution(expected, snap["data_dates"].value("business", ""))},
      {"product", monitorDateResolution(expected, in.product_date)}};

  // Top products.
  auto top = in.top5_reply.empty() ? std::expected<ShopProductRecords, errors::Error>(
                                         std::unexpected(errors::New("shop_product response is empty")))
                                   : monitorShopProductRecords(in.top5_reply);
  if (!top) {
    // An empty or undecodable reply leaves top5 as the empty list and unfiltered_count out of the
    // snapshot.
    status["products"] = "partial";
  } else {
    snap["products"]["unfiltered_count"] = top->count;
    snap["products"]["top5"] = monitorTopProducts(top->records);
    ++sources;
    status["products"] = top->records.empty() ? "success_empty" : "success_with_data";
  }

  // Newest products: not counted, since they say nothing about the day.
  if (in.history) {
    // The newest list shows the shop as it is at capture time, so a history run leaves it out even
    // if a reply was passed in.
    status["products.new5"] = "not_backfilled";
  } else if (auto newest = in.new5_reply.empty() ? std::expected<ShopProductRecords, errors::Error>(
                                                       std::unexpected(errors::New("empty")))
                                                 : monitorShopProductRecords(in.new5_reply);
             !newest) {
    status["products.new5"] = "failed";
  } else {
    // Stamped even when the list is empty, since the reply still shows that the shop was looked
    // at.
    snap["products"]["new5_observed_at"] = capturedAt;
    if (!newest->records.empty()) snap["products"]["new5"] = monitorNewestProducts(newest->records);
    status["products.new5"] = newest->records.empty() ? "success_empty" : "success_with_data";
  }

  // Buyer profile.
  for (std::string_view dim : kProfileDimensions) {
    const std::string key = "buyer_profile." + std::string(dim);
    // As with the newest products, a history run ignores any profile replies, so these dimensions
    // add nothing to sources.
    if (in.history) {
      status[key] = "not_backfilled";
      continue;
    }
    auto reply = in.profile_replies.find(dim);
    if (reply == in.profile_replies.end() || reply->second.empty()) {
      status[key] = "failed";
      continue;
    }
    auto summary = summarizeCustomerProfileDimension(reply->second, dim);
    if (!summary) {
      status[key] = "failed";
      continue;
    }
    ++sources;
    if (summary->items.empty()) {
      status[key] = "success_empty";
      continue;
    }
    J& list = snap["buyer_profile"][std::string(dim)];
    // An item without its number uses up one of the five places, so fewer than five entries may be
    // written.
    for (std::size_t i = 0; i < summary->items.size() && i < 5; ++i) {
      const CustomerProfileItem& item = summary->items[i];
      if (dim == "shop_keyword") {
        if (!item.pv) continue;
        list.push_back(J{{"name", firstNonBlank({item.query_normalized, item.query_raw, item.display_label})},
                         {"search_index", numberJSON(*item.pv)}});
      } else {
        if (!item.share) continue;
        // The share arrives as a fraction and is stored as a percentage, so 0.25 becomes 25.
        list.push_back(J{{"code", item.raw_label},
                         {"name", strutil::Trim(item.display_label)},
                         {"share", *item.share * 100}});
      }
    }
    status[key] = "success_with_data";
  }
  status["homepage"] = "not_collected";
  // With no source the snapshot is dropped together with its statuses, and the caller gets only
  // this error. A single usable source is enough to return it.
  if (sources == 0) return std::unexpected(errors::New("all store monitor sources failed for " + target.Domain));
  return snap;
}

// Stricter than the store builder: with only one source, a failed reply or a missing target
// product is an error and no snapshot is made. Missing fields within the record are tolerated and
// show up as empty texts, absent keys or a lesser behavior_index status.
std::expected<J, errors::Error> BuildProductMonitorSnapshot(const MonitorTarget& target,
                                                            chr::system_clock::time_point captured,
                                                            std::string_view reply, std::string_view collection_error,
                                                            std::string_view target_date,
                                                            std::string_view product_date) {
  if (reply.empty()) {
    // The collection error is consulted only when there is no reply; if a reply did arrive, it is
    // used and the error text is ignored.
    if (!collection_error.empty()) {
      return std::unexpected(errors::New("product monitor collection failed: " + std::string(collection_error)));
    }
    return std::unexpected(errors::New("product monitor response is empty"));
  }
  auto records = monitorShopProductRecords(reply);
  if (!records) return std::unexpected(records.error());
  const OJ* record = nullptr;
  for (const OJ& r : records->records) {
    // The id must match the target's exactly as text. The first match wins if the reply repeats a
    // product.
    if (recordID(r) == target.ProductID) {
      record = &r;
      break;
    }
  }
  // A single record with another id suggests that the tool answered for a different product, so
  // the message names both ids. An empty list or several non-matching records get the general
  // message below.
  if (record == nullptr && records->records.size() == 1) {
    return std::unexpected(errors::New(fmt::format("shop_product response identity {} does not match target {}",
                                                   recordID(records->records[0]), target.ProductID)));
  }
  if (record == nullptr) {
    return std::unexpected(errors::New(
        fmt::format("target product {} is missing from shop_product response", target.ProductID)));
  }
  const OJ& r = *record;
  const std::string expected = firstNonBlank({target_date, product_date});
  std::string url = monitorRecordText(r, {"productDetailUrl", "detailUrl"});
  if (url.empty()) url = target.ProductURL;
  const std::string rawPrice = monitorRecordText(r, {"priceRange", "price"});
  J price{{"raw", rawPrice}};
  // The raw text is kept in any case. When it cannot be read as a price, min_usd and max_usd are
  // absent, not 0.
  if (auto range = monitorPriceRange(rawPrice)) {
    price["min_usd"] = numberJSON(range->min);
    price["max_usd"] = numberJSON(range->max);
  }
  J categoryID;
  // An id of 0 is not written as a number but as the text "0", and a missing id becomes an empty
  // text. A numeric string such as "12" is stored as the number 12.
  if (auto n = monitorOptionalRecordNumber(r, "categoryId"); n && *n != 0) {
    categoryID = numberJSON(*n);
  } else {
    categoryID = monitorRecordText(r, {"categoryId"});
  }
  J behavior = J::object();
  for (const BehaviorMetric& m : kBehaviorMetrics) {
    // Only metrics with a readable number are added, so the size of behavior is the count of those
    // found. A reported 0 is a value and counts.
    if (J n = exactRecordNumber(r, m.field); !n.is_null()) behavior[std::string(m.key)] = std::move(n);
  }
  const std::size_t found = behavior.size();
  J snap{{"schema_version", "product-snapshot/v5"},
         {"snapshot_id", monitorSnapshotMinuteID(captured)},
         {"captured_at", formatMonitorRFC3339(captured)},
         {"source_origin", "live"},
         {"date_sources", {{"product", "latest_available_on_or_before_t_minus_2"}}},
         {"data_dates", {{"product", std::string(product_date)}}},
         {"date_resolution", {{"product", monitorDateResolution(expected, product_date)}}},
         {"grains", {{"product", "day"}}},
         {"statistics_type", "day"},
         {"product_id", target.ProductID},
         {"product_url", url},
         {"title", monitorRecordText(r, {"prodName", "subject", "productName"})},
         {"main_image", monitorRecordText(r, {"prodImage", "imageUrl"})},
         {"price", price},
         {"moq", monitorRecordText(r, {"minOrderQuantity"})},
         {"category", {{"id", categoryID}, {"name", monitorRecordText(r, {"cateName"})}}},
         {"flags", {{"is_rts", monitorRecordText(r, {"isReady2ship"})}, {"is_top_show", monitorRecordText(r, {"isIntlbw"})}}},
         {"gmt_modified", monitorRecordText(r, {"gmtModified", "gmt_modified"})},
         {"behavior_index", behavior},
         {"field_status",
          {{"behavior_index", found == kBehaviorMetrics.size() ? "success_with_data"
                              : found > 0                      ? "partial"
                                                               : "failed"}}}};
  // The member is left out altogether when the owner is unknown, so readers must test for it.
  if (!target.OwnerDomainID.empty()) snap["owner_domain"] = storeHostForLabel(target.OwnerDomainID);
  return snap;
}

// Tells whether the product is among the records of this reply. False covers an empty reply as
// well as a list without the product; an error means that the reply could not be decoded or
// reported failure.
std::expected<bool, errors::Error> ShopProductResponseContainsProductID(std::string_view reply,
                                                                        std::string_view product_id) {
  auto records = monitorShopProductRecords(reply);
  if (!records) return std::unexpected(records.error());
  // Record ids come out of monitorValueText trimmed, so the wanted id has to be trimmed too for
  // the texts to match.
  const std::string id = strutil::Trim(product_id);
  return std::any_of(records->records.begin(), records->records.end(),
                     [&](const OJ& r) { return recordID(r) == id; });
}

}  // namespace sellbox::competitoranalysis
