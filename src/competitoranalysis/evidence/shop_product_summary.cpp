// The buyer-behaviour summary: per store, the sample of ranked shop products read from the raw responses the
// evidence names, with traffic and inquiry sums, price and minimum-order bands, price units, top categories and
// Top items. Only the raw responses the evidence names are read, never other files beside them.
#include "competitoranalysis/evidence/shop_product_summary.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <set>

#include "competitoranalysis/evidence/json_out.hpp"
#include "competitoranalysis/evidence/price_unit_registry.hpp"
#include "competitoranalysis/evidence/supplier_metrics.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "competitoranalysis/shared/vocabulary.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using OJ = nlohmann::ordered_json;

// Stands in wherever a unit code, price, minimum order or category is missing, so it can turn up
// as a bucket name, a unit code or a category name. resolvedPriceUnitLabel refuses it as a real
// unit label.
constexpr std::string_view kUnresolved = "未解析";

// Pairs the metric's name in the summary with the member that carries it in a raw response row.
struct MetricKey {
  const char* name;
  const char* raw;
};
// Both the row parser and the store builder walk this table, so a line added here is read and
// summed without further changes. The order here does not reach the output, because the results
// are kept in a map sorted by name.
constexpr MetricKey kSummaryMetrics[] = {
    {"exposure_index", "totalImpsCnt"},  {"click_index", "totalClkCnt"},       {"visitor_index", "sumProdVisitorCnt"},
    {"inquiry_index", "sumProdFbNum"},   {"inquiry_user_index", "mcFbUv"},
};

// The whole text has to be a number: "12" is read, while "12 pcs" leaves characters over and gives
// nothing. A value too large for a double comes back as an error code, and the finite check drops
// "inf" and "nan", which from_chars accepts.
std::optional<double> parseFiniteDouble(std::string_view t) {
  if (t.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Upper bounds are inclusive and tested in rising order, so the first match decides: 10 falls in
// "2–10", 10.5 in "11–50", 501 in ">500". Reordering the tests would change the bands.
std::string moqBand(const ShopProductSampleRecord& r) {
  if (!r.has_moq) return std::string(kUnresolved);
  if (r.moq == 1) return "1";
  if (r.moq <= 10) return "2–10";
  if (r.moq <= 50) return "11–50";
  if (r.moq <= 100) return "51–100";
  if (r.moq <= 500) return "101–500";
  return ">500";
}

// Bounds are inclusive at the top, so 2 is "≤$2", 5 is ">$2–5" and 30 is ">$10–30". For a row
// priced as a range, the parser stored the first number in the text, so the band reflects that end
// alone.
std::string priceBand(const ShopProductSampleRecord& r) {
  if (!r.has_price) return std::string(kUnresolved);
  if (r.price <= 2) return "≤$2";
  if (r.price <= 5) return ">$2–5";
  if (r.price <= 10) return ">$5–10";
  if (r.price <= 30) return ">$10–30";
  return ">$30";
}

// The map sorts labels by bytes, not by size, so "101–500" comes before "11–50" and the
// placeholder comes last. A band without records is left out instead of being listed with zero.
std::vector<ShopProductBucketSummary> countStringBuckets(const std::vector<const ShopProductSampleRecord*>& records,
                                                         const std::function<std::string(
                                                             const ShopProductSampleRecord&)>& label) {
  std::map<std::string, std::int64_t> counts;
  for (const auto* r : records) ++counts[label(*r)];
  std::vector<ShopProductBucketSummary> out;
  for (const auto& [k, n] : counts) out.push_back({k, n});
  return out;
}

// Judges how far prices may be compared across products. Records without a price are passed over,
// so a missing unit on an unpriced product does not lower the status: with 5 priced and resolved,
// 3 priced and unresolved and 1 unpriced, the result is "partial" with counts 5 and 3.
ShopProductPriceAnalysis summarizePriceAnalysis(const std::vector<ShopProductSampleRecord>& records) {
  ShopProductPriceAnalysis a;
  std::int64_t priced = 0;
  for (const auto& r : records) {
    if (!r.has_price) continue;
    ++priced;
    if (resolvedPriceUnitLabel(r)) {
      ++a.resolved_product_count;
    } else {
      ++a.unresolved_product_count;
    }
  }
  if (a.resolved_product_count > 0 && a.unresolved_product_count == 0) {
    a.status = "available";
  } else if (a.resolved_product_count > 0) {
    a.status = "partial";
    a.customer_note = "部分商品计量单位未取得，价格带仅在相同且已核验的计量单位内比较。";
  } else if (priced == 0) {
    // No record had a price at all, which needs another note than the last branch, where prices
    // exist but none has a known unit.
    a.status = "unavailable";
    a.customer_note = "本次未取得可用价格数据，价格带暂不分析。";
  } else {
    a.status = "unavailable";
    a.customer_note = "本次未取得可核验的商品计量单位，价格带暂不进行跨商品比较。";
  }
  return a;
}

// Splits the sample by unit so that price bands are counted only among products sold in the same
// unit. Unpriced records are grouped too and show up in their group's placeholder bucket, so the
// bucket counts of the groups add up to the sample size.
std::vector<ShopProductUnitPriceSummary> summarizePriceUnits(const std::vector<ShopProductSampleRecord>& records) {
  std::map<std::string, std::vector<const ShopProductSampleRecord*>> groups;
  for (const auto& r : records) {
    const std::string code = r.unit_code.empty() ? std::string(kUnresolved) : r.unit_code;
    auto label = resolvedPriceUnitLabel(r);
    // The prefix puts resolved groups ahead of unresolved ones, as "resolved" sorts before
    // "unresolved"; within them the label and then the code decide. The zero byte keeps the parts
    // apart, and it is built as a one-character string because a "\0" literal would be read as
    // empty text.
    std::string key = label ? "resolved" + std::string(1, '\0') + *label + std::string(1, '\0') + code
                            : "unresolved" + std::string(1, '\0') + code;
    groups[key].push_back(&r);
  }
  std::vector<ShopProductUnitPriceSummary> out;
  for (const auto& [key, members] : groups) {
    // A group exists only once a record was pushed into it, so front() is valid. All members share
    // the key's code and label, which lets the first one speak for the group.
    const ShopProductSampleRecord& first = *members.front();
    auto label = resolvedPriceUnitLabel(first);
    ShopProductUnitPriceSummary u;
    u.unit_code = first.unit_code.empty() ? std::string(kUnresolved) : first.unit_code;
    u.unit_label_en = first.unit_label_en;
    u.unit_label_zh = first.unit_label_zh;
    u.customer_label = label.value_or("");
    u.unit_resolved = u.customer_visible = label.has_value();
    u.buckets = countStringBuckets(members, priceBand);
    out.push_back(std::move(u));
  }
  return out;
}

// Groups by category id, then by name when the id is blank, then under the placeholder. Two
// records with the same name but different ids therefore count as two categories.
std::vector<ShopProductCategorySummary> summarizeCategories(const std::vector<ShopProductSampleRecord>& records) {
  std::map<std::string, ShopProductCategorySummary> byKey;
  for (const auto& r : records) {
    std::string key = !strutil::Trim(r.category_id).empty()     ? r.category_id
                      : !strutil::Trim(r.category_name).empty() ? r.category_name
                                                                : std::string(kUnresolved);
    ShopProductCategorySummary& e = byKey[key];
    ++e.count;
    // Each record overwrites these, so the last one in a group decides the name shown. With an id
    // as the key, a last record without a name leaves the placeholder as the name.
    e.category_id = r.category_id;
    e.category_name = strutil::Trim(r.category_name).empty() ? std::string(kUnresolved) : r.category_name;
  }
  std::vector<ShopProductCategorySummary> out;
  for (auto& [k, e] : byKey) out.push_back(std::move(e));
  // Larger counts come first, and equal counts are ordered by name, or by id if the name is empty.
  // Stable sorting over the key-ordered input settles what is still tied, so the result does not
  // vary between runs.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.count != b.count) return a.count > b.count;
    const std::string& an = a.category_name.empty() ? a.category_id : a.category_name;
    const std::string& bn = b.category_name.empty() ? b.category_id : b.category_name;
    return an < bn;
  });
  // The cut has to follow the sort, or it would keep the first three keys instead of the three
  // largest categories.
  if (out.size() > 3) out.resize(3);
  return out;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
OJ bucketsJSON(const std::vector<ShopProductBucketSummary>& buckets) {
  OJ a = OJ::array();
  for (const auto& b : buckets) a.push_back(OJ{{"bucket", b.bucket}, {"count", b.count}});
  return a;
}

// ordered_json keeps insertion order, so the order of these statements is the order of members in
// the output. Descriptive texts are left out when empty, while status, sample size, metrics and
// the price analysis are written even for a store without samples.
OJ storeJSON(const ShopProductStoreSummary& s) {
  OJ o = OJ::object();
  o["role"] = s.role;
  if (!s.domain.empty()) o["domain"] = s.domain;
  if (!s.object_key.empty()) o["object_key"] = s.object_key;
  if (!s.identity_mode.empty()) o["identity_mode"] = s.identity_mode;
  if (!s.statistics_type.empty()) o["statistics_type"] = s.statistics_type;
  if (!s.stat_date.empty()) o["stat_date"] = s.stat_date;
  o["status"] = s.status;
  o["sample_size"] = s.sample_size;
  OJ metrics = OJ::object();
  for (const auto& [name, m] : s.metrics) {
    OJ e = OJ::object();
    e["sum"] = wholeOrDouble(m.sum);
    e["valid_count"] = m.valid_count;
    e["average"] = wholeOrDouble(m.average);
    metrics[name] = std::move(e);
  }
  o["metrics"] = std::move(metrics);
  OJ price = OJ::object();
  price["status"] = s.price_analysis.status;
  price["resolved_product_count"] = s.price_analysis.resolved_product_count;
  price["unresolved_product_count"] = s.price_analysis.unresolved_product_count;
  price["customer_note"] = s.price_analysis.customer_note;
  o["price_analysis"] = std::move(price);
  o["price_by_unit"] = OJ::array();
  for (const auto& u : s.price_by_unit) {
    OJ e = OJ::object();
    e["unit_code"] = u.unit_code;
    if (!u.unit_label_en.empty()) e["unit_label_en"] = u.unit_label_en;
    if (!u.unit_label_zh.empty()) e["unit_label_zh"] = u.unit_label_zh;
    if (!u.customer_label.empty()) e["customer_label"] = u.customer_label;
    e["unit_resolved"] = u.unit_resolved;
    e["customer_visible"] = u.customer_visible;
    e["buckets"] = bucketsJSON(u.buckets);
    o["price_by_unit"].push_back(std::move(e));
  }
  o["moq_buckets"] = bucketsJSON(s.moq_buckets);
  o["top_categories"] = OJ::array();
  for (const auto& c : s.top_categories) {
    OJ e = OJ::object();
    if (!c.category_id.empty()) e["category_id"] = c.category_id;
    if (!c.category_name.empty()) e["category_name"] = c.category_name;
    e["count"] = c.count;
    o["top_categories"].push_back(std::move(e));
  }
  // The object is written even when empty, so an unknown count shows as a missing member and not
  // as zero.
  OJ counts = OJ::object();
  if (s.unfiltered_record_count) counts["unfiltered_record_count"] = *s.unfiltered_record_count;
  o["query_counts"] = std::move(counts);
  o["source_file_count"] = s.source_file_count;
  o["unreadable_files"] = s.unreadable_files;
  if (!s.top_products.empty()) {
    OJ top = OJ::array();
    for (const auto& t : s.top_products) top.push_back(toJSON(t));
    o["top_products"] = std::move(top);
  }
  if (s.representative_product) o["representative_product"] = toJSON(*s.representative_product);
  return o;
}

}  // namespace

// Begins with an empty array so that "stores" is a list even without entries. Stores and warnings
// are written in the order they hold, which SummarizeShopProductEvidence has already sorted.
OJ toJSON(const ShopProductSummary& summary) {
  OJ o = OJ::object();
  o["schema_version"] = summary.schema_version;
  o["status_path"] = summary.status_path;
  o["stores"] = OJ::array();
  for (const auto& s : summary.stores) o["stores"].push_back(storeJSON(s));
  o["warnings"] = summary.warnings;
  return o;
}

// Tries the keys in order and takes the first number found in a text. "US $1,250.50 - 2,000" loses
// its commas and gives 1250.5, the first number of the range. A key whose text holds no usable
// number, such as "n/a", passes the choice on to the next key.
std::optional<double> rawFirstNonNegativeDecimal(const RawRow& row, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    // Keys are looked up one at a time, since a lookup over the whole list could stop at a text
    // that has no number in it.
    std::string t = firstRawText(row, {k});
    std::erase(t, ',');
    // The match points into t and is valid only while t is unchanged, so it is parsed within the
    // same pass.
    re2::StringPiece match;
    if (!decimalNumberPattern().Match(t, 0, t.size(), re2::RE2::UNANCHORED, &match, 1)) continue;
    auto d = parseFiniteDouble(std::string_view(match.data(), match.size()));
    if (d && *d >= 0) return d;
  }
  return std::nullopt;
}

// The registry's Chinese label for the code wins. Otherwise the record's own label counts only if
// it is marked resolved, is not blank and is not the placeholder; anything else means the unit is
// unknown, and callers keep such prices out of the comparison.
std::optional<std::string> resolvedPriceUnitLabel(const ShopProductSampleRecord& r) {
  if (auto labels = resolvePriceUnitCode(r.unit_code)) return std::string(labels->zh);
  const std::string label = strutil::Trim(r.unit_label);
  if (r.unit_resolved && !label.empty() && !strutil::EqualFold(label, kUnresolved)) return label;
  return std::nullopt;
}

// Checks the envelope from the outside in, then reads rows from the raw text of their members. A
// row that is not an object fails the whole file, while a row without identity is only skipped.
// summarizeShopProductStore turns any error from here into a warning.
std::expected<ShopProductSample, errors::Error> parseShopProductSampleFile(const ctx::Context& context,
                                                                         const std::string& path) {
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(bytes.error());
  auto env = jsonstrict::Decode(*bytes);
  if (!env) return std::unexpected(errors::New("parse shop_product response: " + env.error().message));
  if (!env->is_object()) return std::unexpected(errors::New("parse shop_product response: top level is not an object"));
  auto success = env->find("success");
  // Only the JSON boolean true passes; an absent member or the text "true" is reported as a failed
  // response.
  if (success == env->end() || !success->is_boolean() || !success->get<bool>()) {
    return std::unexpected(errors::New("shop_product response envelope reports success=false"));
  }
  const std::string data = strutil::Trim(jsonstrict::RawMember(*bytes, "data"));
  // Tested before the payload is looked up, so an absent or null payload gets its own message and
  // the lookup below meets an existing member.
  if (data.empty() || data == "null") {
    return std::unexpected(errors::New("shop_product response envelope has no data payload"));
  }
  const auto& payload = (*env)["data"];
  if (!payload.is_object()) {
    return std::unexpected(errors::New("parse shop_product data payload: data is not an object"));
  }
  ShopProductSample out;
  const std::string rowsRaw = strutil::Trim(jsonstrict::RawMember(data, "data"));
  // An absent or null list is let through here and only another JSON type is refused, so a
  // response without rows is not treated as malformed.
  if (!rowsRaw.empty() && rowsRaw != "null" && rowsRaw.front() != '[') {
    return std::unexpected(errors::New("parse shop_product data payload: data.data is not a list"));
  }
  for (std::string_view raw : jsonstrict::RawElements(rowsRaw)) {
    if (strutil::Trim(raw).empty() || strutil::Trim(raw).front() != '{') {
      return std::unexpected(errors::New("parse shop_product data payload: a row is not an object"));
    }
    const RawRow row = rawRowOf(raw);
    ShopProductSampleRecord r;
    // The key decides which rows are the same product when files are merged. The "id:" and "url:"
    // prefixes keep the two kinds from colliding, and the URL is lower-cased so that spellings
    // differing only in case meet under one key.
    if (std::string id = firstRawText(row, {"id"}); !id.empty()) {
      r.key = "id:" + id;
    } else if (std::string url = normalizeShopProductURL(firstRawText(row, {"detailUrl", "productDetailUrl"}));
               !url.empty()) {
      r.key = "url:" + strutil::Lower(url);
    } else {
      // Without an id or URL the row could not be matched against duplicates, so it is left out of
      // the sample.
      continue;
    }
    r.category_id = firstRawText(row, {"categoryId"});
    r.category_name = firstRawText(row, {"cateName"});
    r.unit_code = firstRawText(row, {"priceUnit"});
    // An unknown code keeps its text in unit_code but gets no labels, which later puts the record
    // in an unresolved unit group.
    if (auto labels = resolvePriceUnitCode(r.unit_code)) {
      r.unit_label = labels->zh;
      r.unit_label_en = labels->en;
      r.unit_label_zh = labels->zh;
      r.unit_resolved = true;
    }
    // The flag is set together with the value, because a price of 0 is a valid reading and could
    // not be told from a missing one. "priceRange" is used only when "price" yields no number; "10
    // Sets" gives a minimum order of 10.
    if (auto p = rawFirstNonNegativeDecimal(row, {"price", "priceRange"})) r.price = *p, r.has_price = true;
    if (auto m = rawFirstNonNegativeDecimal(row, {"minOrderQuantity"})) r.moq = *m, r.has_moq = true;
    // A metric that is absent or unreadable gets no entry instead of a zero. Averages depend on
    // this, and so does the merge, which compares how many entries two records have.
    for (const MetricKey& mk : kSummaryMetrics) {
      auto it = row.find(mk.raw);
      if (it == row.end()) continue;
      if (auto v = rawFiniteNumber(it->second)) r.metrics[mk.name] = *v;
    }
    out.records.push_back(std::move(r));
  }
  out.total = rawNonNegativeInt(jsonstrict::RawMember(data, "recordCount"));
  return out;
}

// Works on records alone and reads no files. It expects one record per product, since each is
// counted as it stands, and it leaves status, object key, dates and Top items for the caller to
// fill in.
ShopProductStoreSummary buildShopProductStoreSummary(std::string_view role, std::string_view domain,
                                                     std::int64_t source_file_count, std::int64_t unreadable_files,
                                                     const std::vector<ShopProductSampleRecord>& records) {
  ShopProductStoreSummary s;
  s.role = std::string(role);
  s.domain = std::string(domain);
  s.sample_size = static_cast<std::int64_t>(records.size());
  for (const MetricKey& mk : kSummaryMetrics) {
    ShopProductMetricSummary m;
    for (const auto& r : records) {
      auto it = r.metrics.find(mk.name);
      if (it == r.metrics.end()) continue;
      m.sum += it->second;
      ++m.valid_count;
    }
    // The average runs over the records that carry the metric, not over the sample: 100 and 60 in
    // a sample of three give 80. With no carrier it stays 0, and valid_count 0 tells that apart
    // from a true zero.
    m.average = m.valid_count > 0 ? m.sum / static_cast<double>(m.valid_count) : 0;
    s.metrics[mk.name] = m;
  }
  // These pointers refer to the caller's vector and are used only within this call.
  std::vector<const ShopProductSampleRecord*> all;
  for (const auto& r : records) all.push_back(&r);
  s.moq_buckets = countStringBuckets(all, moqBand);
  s.price_analysis = summarizePriceAnalysis(records);
  s.price_by_unit = summarizePriceUnits(records);
  s.top_categories = summarizeCategories(records);
  s.source_file_count = source_file_count;
  s.unreadable_files = unreadable_files;
  return s;
}

// Reads the named files in order and merges their rows by product key. A file that cannot be used
// adds a warning and one to the unreadable count but does not stop the store, and the source file
// count still covers every name given.
std::pair<ShopProductStoreSummary, std::vector<std::string>> summarizeShopProductStore(
    const ctx::Context& context, const std::string& evidence_path, std::string_view role, std::string_view domain,
    const std::vector<std::string>& raw_files, std::optional<std::int64_t> record_count) {
  std::vector<std::string> warnings;
  std::int64_t unreadable = 0;
  std::map<std::string, ShopProductSampleRecord> merged;
  for (const std::string& name : raw_files) {
    const std::string shown = strutil::Trim(name);
    // The name is resolved against the evidence path before anything is opened, so a refused name
    // such as "../x.json" is reported without reading the file.
    auto resolved = resolveShopProductRawFile(evidence_path, name);
    if (!resolved) {
      warnings.push_back("ranked_sample_raw_file_invalid:" + std::string(domain) + ":" + shown);
      ++unreadable;
      continue;
    }
    auto sample = parseShopProductSampleFile(context, *resolved);
    if (!sample) {
      warnings.push_back("ranked_sample_raw_file_unreadable:" + std::string(domain) + ":" + shown);
      ++unreadable;
      continue;
    }
    for (auto& r : sample->records) {
      auto it = merged.find(r.key);
      if (it == merged.end()) {
        // The pair builds its key before its value, so the key is copied out before the record is
        // moved.
        merged.emplace(r.key, std::move(r));
      } else if (r.metrics.size() > it->second.metrics.size()) {
        it->second = std::move(r);
      }
    }
  }
  std::vector<ShopProductSampleRecord> records;
  // Walking the map yields records in key order, whatever order the files listed them in.
  for (auto& [k, r] : merged) records.push_back(std::move(r));
  ShopProductStoreSummary s = buildShopProductStoreSummary(role, domain, static_cast<std::int64_t>(raw_files.size()),
                                                           unreadable, records);
  s.unfiltered_record_count = record_count;
  return {std::move(s), std::move(warnings)};
}

// Validates each request, summarizes its store and adds the Top items. An invalid or duplicate
// request refuses the whole summary, whereas trouble with a raw file only adds a warning. Requests
// are checked one by one as they are reached, so files of earlier rows may already have been read
// when a later row is refused.
std::expected<ShopProductSummary, errors::Error> SummarizeShopProductEvidence(const ctx::Context& context,
                                                                            const std::string& path) {
  ShopProductSummary summary;
  auto expanded = expandPath(path);
  if (!expanded) return std::unexpected(expanded.error());
  auto bytes = readFileContext(context, *expanded);
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = decodeShopProductEvidence(*bytes);
  if (!doc) return std::unexpected(doc.error());
  if (doc->requests.empty()) {
    // When another root key is found in place of "requests", the error names it, which helps if
    // the wrong JSON file was passed.
    if (std::string key = unexpectedRootKey(*bytes, "requests"); !key.empty()) {
      return std::unexpected(errors::New("shop_product status JSON expected root key \"requests\", found " +
          strutil::Quote(key)));
    }
    return std::unexpected(errors::New("shop_product status JSON must contain requests"));
  }
  summary.status_path = *expanded;
  std::set<std::string> keys;
  for (const ShopProductRequest& row : doc->requests) {
    // Asked before each request so that a cancelled context ends the run before more files are
    // read.
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    const std::string role = strutil::Trim(row.role), status = strutil::Trim(row.status);
    if (role != "competitor" && role != "own_store") {
      return std::unexpected(errors::New("shop_product request has invalid role " + strutil::Quote(row.role)));
    }
    if (!validShopProductStatus(status)) {
      return std::unexpected(errors::New("shop_product request has invalid status " + strutil::Quote(row.status)));
    }
    // This status passes the check above but has no result behind it, so it is refused separately.
    if (status == "not_called") {
      return std::unexpected(errors::New("shop_product was not called for " + strutil::Quote(row.domain)));
    }
    const std::string domain = domainFromShopValue(row.domain);
    const std::string key = fetchObjectKey(role, domain, row.object_key);
    // A request without a domain is accepted only for the bound own store, which is identified by
    // its object key and identity mode.
    if (key.empty() || (domain.empty() && !isBoundOwnStore(role, row.object_key, row.identity_mode))) {
      return std::unexpected(errors::New("shop_product request has invalid domain " + strutil::Quote(row.domain)));
    }
    if (!keys.insert(key).second) return std::unexpected(errors::New("duplicate shop_product summary object " + key));
    // A failed request may still name files, but they are ignored, so its sample size and source
    // file count are both 0.
    const std::vector<std::string> samples = status == "failed" ? std::vector<std::string>{} : row.raw_files;
    auto [store, warnings] = summarizeShopProductStore(
        context, summary.status_path, role, domain, samples,
        row.record_count_present ? std::optional<std::int64_t>(row.record_count) : std::nullopt);
    store.object_key = row.object_key;
    store.identity_mode = row.identity_mode;
    store.statistics_type = stringFromMap(row.request_scope, "statistics_type");
    // "20260227" becomes "2026-02-27"; a form such as "27/02/2026" gives an empty text, and
    // storeJSON then omits the date.
    store.stat_date = normalizeSupplierBusinessDate(stringFromMap(row.request_scope, "stat_date"));
    store.status = status;
    const std::string label = domain.empty() ? key : domain;
    if (status == "success_with_data" || status == "partial") {
      // A file named for the Top items takes the place of the sample files here; without one, the
      // Top items come from the same files as the sample.
      const std::vector<std::string> files =
          row.top_products_raw_file.empty() ? row.raw_files : std::vector<std::string>{row.top_products_raw_file};
      ShopProductTopItems top = loadShopProductTopItems(context, summary.status_path, domain, files);
      warnings.insert(warnings.end(), top.warnings.begin(), top.warnings.end());
      store.top_products = std::move(top.items);
      // Only competitors get a representative product: the first Top item with a URL, copied so
      // that it does not depend on the list.
      if (role == "competitor") {
        for (const auto& item : store.top_products) {
          if (!strutil::Trim(item.product_url).empty()) {
            store.representative_product = item;
            break;
          }
        }
        // A partial store gets no such warning, as it is already reported as partial below.
        if (status == "success_with_data" && !store.representative_product) {
          warnings.push_back("representative_product_unavailable:" + domain);
        }
      }
    }
    if (status == "failed" || status == "partial") warnings.push_back("shop_product_" + status + ":" + label);
    if (status == "success_with_data" && row.raw_files.empty()) warnings.push_back("ranked_sample_raw_files_missing:" +
        label);
    summary.stores.push_back(std::move(store));
    summary.warnings.insert(summary.warnings.end(), warnings.begin(), warnings.end());
  }
  // Competitors come before own stores, since roles compare as text, then domains in order. Stores
  // equal in both keep their order from the evidence.
  std::stable_sort(summary.stores.begin(), summary.stores.end(), [](const auto& a, const auto& b) {
    if (a.role != b.role) return a.role < b.role;
    return a.domain < b.domain;
  });
  // Sorting makes the list independent of request order, so the same evidence gives the same
  // output.
  std::sort(summary.warnings.begin(), summary.warnings.end());
  return summary;
}

}  // namespace sellbox::competitoranalysis
