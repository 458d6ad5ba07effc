// The report facts: the figures the program fixes so an authored report cannot invent them (each compared store
// with identity, homepage, compact metrics and products), the fact tables, and report_facts.json in both
// directions. Decoding is loose: a member of the wrong type reads as empty rather than failing the file.
#include "competitoranalysis/report/report_facts.hpp"

#include <algorithm>
#include <set>

#include "competitoranalysis/evidence/json_out.hpp"
#include "competitoranalysis/evidence/supplier_metrics.hpp"
#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::competitoranalysis {
namespace {

using OJ = nlohmann::ordered_json;

// These keys are what compactReportBusinessMetrics keeps of window_summary; a key missing here
// never reaches the report. "effective_days" and "missing_dates" have a second use: Coverage is
// read from the filtered summary, not from the source, so removing them here would also take away
// its input.
const std::vector<std::string>& windowKeys() {
  static const std::vector<std::string> keys = {"first_ds",
                                                "latest_ds",
                                                "effective_days",
                                                "effective_days_by_metric",
                                                "missing_dates",
                                                "sum",
                                                "effective_daily_average",
                                                "latest_7_effective_days_average",
                                                "previous_7_effective_days_average"};
  return keys;
}
const std::vector<std::string>& derivedKeys() {
  static const std::vector<std::string> keys = {"inquiry_efficiency_index", "order_efficiency_index",
                                                "gmv_intensity_index", "trend"};
  return keys;
}

// Null and {} count as empty; an array, a string or a number does not, not even []. Metric
// selection returns null for a source that is no object and {} for one with no wanted key, and
// this lets callers treat both alike.
bool emptyObject(const Value& v) { return v.is_null() || (v.is_object() && v.empty()); }

// Loose readers of decoded JSON: a member of the wrong type reads as empty.
std::string text(const Value& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::int64_t integer(const Value& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}
bool boolean(const Value& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
// Elements that are not strings are dropped, so positions can shift: ["a", 1, "b"] becomes {"a",
// "b"}. There is no array check as in list(): the JSON library iterates a lone string as a single
// element, so "x" reads as {"x"}.
std::vector<std::string> texts(const Value& o, const char* key) {
  std::vector<std::string> out;
  for (const Value& e : jsonMember(o, key)) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}
// Returns a reference into the given document, or to one shared empty array, so callers loop
// without a copy but must keep the document alive. Swapping a non-array for the empty array
// matters because the JSON library would otherwise iterate an object's values or a scalar itself.
const Value& list(const Value& o, const char* key) {
  static const Value empty = Value::array();
  const Value& v = jsonMember(o, key);
  return v.is_array() ? v : empty;
}

// The braces fill the record by position. Most of these members are texts, so swapping two of
// them, here or in the struct's declaration, would still compile and silently exchange their
// values.
ShopProductTopItem decodeTopItem(const Value& v) {
  return {text(v, "domain"), text(v, "product_id"), text(v, "product_name"), text(v, "product_url"),
          integer(v, "draft_order_index")};
}
std::vector<ShopProductBucketSummary> decodeBuckets(const Value& v) {
  std::vector<ShopProductBucketSummary> out;
  for (const Value& b : v) out.push_back({text(b, "bucket"), integer(b, "count")});
  return out;
}

OJ metricsJSON(const ReportBusinessMetrics& m) {
  OJ o = OJ::object();
  putText(o, "status", m.Status);
  if (!emptyObject(m.WindowSummary)) o["window_summary"] = OJ(m.WindowSummary);
  if (!emptyObject(m.DerivedMetrics)) o["derived_metrics"] = OJ(m.DerivedMetrics);
  OJ cov = OJ::object();
  cov["observed_days"] = m.Coverage.ObservedDays;
  // Null means the source gave no list and [] means it gave an empty one. decodeReportFacts keeps
  // the two apart by setting MissingDates only when it finds an array.
  cov["missing_dates"] = m.Coverage.MissingDates ? OJ(*m.Coverage.MissingDates) : OJ();
  o["coverage"] = std::move(cov);
  return o;
}

OJ representativeJSON(const ReportRepresentativeFacts& r) {
  OJ o = OJ::object();
  o["product_url"] = r.ProductURL;
  o["product_name"] = r.ProductName;
  o["selection_basis"] = r.SelectionBasis;
  o["draft_order_index"] = r.DraftOrderIndex;
  o["detail_status"] = r.DetailStatus;
  o["required_rows"] = r.RequiredRows;
  o["collected_fields"] = r.CollectedFields.is_object() ? OJ(r.CollectedFields) : OJ::object();
  o["unavailable_fields"] = r.UnavailableFields;
  return o;
}

std::vector<std::string> optList(const OptList& l) { return l ? *l : std::vector<std::string>{}; }

// Joins one store's benchmark with its ranked products and representative. Domain and homepage URL
// prefer the candidate, while the supplier name prefers the profile. ObjectKey and IdentityMode
// stay empty; only the bound own store built in BuildReportFacts sets them. Warnings go into the
// caller's vector.
ReportStoreFacts storeFacts(const StoreBenchmark& s, std::string_view role, bool warn,
                            const ShopProductStoreIndex& behavior,
                            const std::map<std::string, const Product*>& products, std::vector<std::string>& warnings) {
  ReportStoreFacts f;
  f.Role = std::string(role);
  f.Domain = domainFromShopValue(s.Candidate.StoreURL);
  if (f.Domain.empty()) f.Domain = domainFromShopValue(s.Profile.StoreURL);
  f.SupplierName = firstNonEmpty({s.Profile.SupplierName, s.Candidate.SupplierName});
  f.StoreURL = storeHomeURL(firstNonEmpty({s.Candidate.StoreURL, s.Profile.StoreURL}));
  f.SelectionReason = strutil::Trim(s.Candidate.SelectionReason);
  f.MainProducts = s.Candidate.MainProducts;
  f.StoreStatus = s.Status.Status;
  f.HomepageQuality = s.Status.DataQuality.HomepageDeepDive;
  f.Homepage = s.Profile.HomepageDeepDive;
  // compactReportBusinessMetrics returns nothing when no wanted figure is present, so
  // BusinessMetrics can remain unset even though the candidate carries metrics.
  if (s.Candidate.DataCompassMetrics) f.BusinessMetrics = compactReportBusinessMetrics(*s.Candidate.DataCompassMetrics);
  // Overrides the quality copied from the store status above, so it must run after that
  // assignment. Decoration is a pointer that may be null and is tested first.
  if (f.Homepage.Decoration && f.Homepage.Decoration->Status == "unavailable") f.HomepageQuality = "unavailable";
  // The lookup uses an empty object key, so it finds only entries that BuildReportFacts indexed
  // under the same role and domain without one. The role strings passed by that caller therefore
  // have to match those in the behavior summary.
  if (auto it = behavior.find(fetchObjectKey(f.Role, f.Domain, "")); it != behavior.end()) {
    f.TopProducts.insert(f.TopProducts.end(), it->second.top_products.begin(), it->second.top_products.end());
    if (it->second.representative_product) {
      f.RepresentativeItem = buildRepresentativeFacts(*it->second.representative_product, products);
    }
  }
  // Raised both when the store has no behavior entry and when its entry names no representative. A
  // representative whose product page was not matched raises no warning here; that shows as
  // DetailStatus "unavailable" instead.
  if (warn && !f.RepresentativeItem) warnings.push_back("representative_product_unavailable:" + f.Domain);
  return f;
}

}  // namespace

std::string fmtSprint(const Value& value) {
  if (value.is_null()) return "";
  return strutil::Trim(formatValue(value));
}

std::string nonEmptyCustomerValue(std::string_view text) {
  std::string t = strutil::Trim(text);
  if (t.empty() || t == "<nil>") return std::string(kNotObtained);
  return t;
}
std::string nonEmptyCustomerValueOf(const Value& value) { return nonEmptyCustomerValue(formatValue(value)); }

std::string competitorWorkflowListOrMissing(const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  for (const std::string& item : items) {
    std::string t = strutil::Trim(item);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  return kept.empty() ? std::string(kNotObtained) : strutil::Join(kept, "、");
}

OJ toJSON(const ReportTableFacts& t) {
  OJ o = OJ::object();
  o["headers"] = t.Headers;
  OJ rows = OJ::array();
  for (const ReportRow& r : t.Rows) {
    OJ row = OJ::array();
    for (const ReportCell& c : r) row.push_back(OJ(c));
    rows.push_back(std::move(row));
  }
  o["rows"] = std::move(rows);
  // Empty notes and row keys are left out rather than written as []. The decoder reads a missing
  // member as an empty list, so nothing is lost on the way back. Markdown is not written at all.
  if (!t.Notes.empty()) o["notes"] = t.Notes;
  if (!t.RowKeys.empty()) o["row_keys"] = t.RowKeys;
  return o;
}

OJ toJSON(const ReportStoreFacts& s) {
  OJ o = OJ::object();
  o["role"] = s.Role;
  putText(o, "domain", s.Domain);
  putText(o, "object_key", s.ObjectKey);
  putText(o, "identity_mode", s.IdentityMode);
  o["supplier_name"] = s.SupplierName;
  putText(o, "store_url", s.StoreURL);
  putText(o, "selection_reason", s.SelectionReason);
  putText(o, "main_products", s.MainProducts);
  o["store_status"] = s.StoreStatus;
  o["homepage_quality"] = s.HomepageQuality;
  o["homepage"] = s.Homepage;
  if (s.BusinessMetrics) o["business_metrics"] = metricsJSON(*s.BusinessMetrics);
  // Written even when empty, so a reader can rely on the array being there. The optional metrics
  // and representative are instead left out when unset, and the decoder restores them only when it
  // finds an object.
  o["top_products"] = OJ::array();
  for (const auto& t : s.TopProducts) o["top_products"].push_back(toJSON(t));
  if (s.RepresentativeItem) o["representative_product"] = representativeJSON(*s.RepresentativeItem);
  return o;
}

OJ toJSON(const ReportFacts& f) {
  OJ o = OJ::object();
  o["schema_version"] = f.SchemaVersion;
  o["stores"] = OJ::array();
  for (const auto& s : f.Stores) o["stores"].push_back(toJSON(s));
  if (!f.Tables.empty()) {
    OJ tables = OJ::object();
    // Tables is a std::map, so they are written sorted by id, not in the build order that
    // reportTableIDs gives.
    for (const auto& [id, t] : f.Tables) tables[id] = toJSON(t);
    o["tables"] = std::move(tables);
  }
  o["warnings"] = f.Warnings;
  return o;
}

HomepageDeepDive decodeHomepageDeepDive(const Value& v) {
  HomepageDeepDive h;
  // Decoration stays null unless the member is an object, so users must test the pointer. An empty
  // object {} still yields a record, with every text empty and every count 0.
  if (const Value& d = jsonMember(v, "decoration"); d.is_object()) {
    auto f = std::make_shared<HomepageDecorationFacts>();
    f->Source = text(d, "source");
    f->Status = text(d, "status");
    f->ResolvedPath = text(d, "resolved_path");
    f->FallbackReason = text(d, "fallback_reason");
    f->Warnings = texts(d, "warnings");
    f->StoreIdentity = text(d, "store_identity");
    f->TenureAndRating = text(d, "tenure_and_rating");
    f->PlatformLevel = text(d, "platform_level");
    f->Certifications = text(d, "certifications");
    f->AbilityTags = texts(d, "ability_tags");
    f->ComponentCount = static_cast<int>(integer(d, "component_count"));
    f->LayoutCount = static_cast<int>(integer(d, "layout_count"));
    f->GridCount = static_cast<int>(integer(d, "grid_count"));
    f->ModuleCount = static_cast<int>(integer(d, "module_count"));
    f->ModuleComposition = texts(d, "module_composition");
    f->Media = texts(d, "media");
    f->ThemeColor = text(d, "theme_color");
    f->BackgroundImageStatus = text(d, "background_image_status");
    f->Language = text(d, "language");
    for (const Value& a : list(d, "visual_assets")) {
      f->VisualAssets.push_back({text(a, "kind"), text(a, "url"), text(a, "status")});
    }
    for (const Value& l : list(d, "outbound_links")) f->OutboundLinks.push_back({text(l, "label"), text(l, "url")});
    h.Decoration = std::move(f);
  }
  h.FloorCount = static_cast<int>(integer(v, "floor_count"));
  h.FloorSequence = texts(v, "floor_sequence");
  h.DetectedModules = texts(v, "detected_modules");
  h.MissingModules = texts(v, "missing_modules");
  h.DesignStyleTags = texts(v, "design_style_tags");
  h.TrustLayers = texts(v, "trust_layers");
  h.ConversionFocus = texts(v, "conversion_focus");
  h.ImageAssetCount = static_cast<int>(integer(v, "image_asset_count"));
  h.ReplicableMoves = texts(v, "replicable_moves");
  return h;
}

// The schema version is carried over without being checked, unlike in decodeReportFactsSummary. A
// document of another version still decodes, with members it lacks left empty, so a caller that
// cares has to compare SchemaVersion itself.
ReportFacts decodeReportFacts(const Value& v) {
  ReportFacts f;
  f.SchemaVersion = text(v, "schema_version");
  for (const Value& s : list(v, "stores")) {
    ReportStoreFacts st;
    st.Role = text(s, "role");
    st.Domain = text(s, "domain");
    st.ObjectKey = text(s, "object_key");
    st.IdentityMode = text(s, "identity_mode");
    st.SupplierName = text(s, "supplier_name");
    st.StoreURL = text(s, "store_url");
    st.SelectionReason = text(s, "selection_reason");
    st.MainProducts = text(s, "main_products");
    st.StoreStatus = text(s, "store_status");
    st.HomepageQuality = text(s, "homepage_quality");
    st.Homepage = decodeHomepageDeepDive(jsonMember(s, "homepage"));
    if (const Value& m = jsonMember(s, "business_metrics"); m.is_object()) {
      ReportBusinessMetrics bm;
      bm.Status = text(m, "status");
      if (const Value& w = jsonMember(m, "window_summary"); w.is_object()) bm.WindowSummary = w;
      if (const Value& d = jsonMember(m, "derived_metrics"); d.is_object()) bm.DerivedMetrics = d;
      const Value& cov = jsonMember(m, "coverage");
      bm.Coverage.ObservedDays = integer(cov, "observed_days");
      if (jsonMember(cov, "missing_dates").is_array()) bm.Coverage.MissingDates = texts(cov, "missing_dates");
      st.BusinessMetrics = std::move(bm);
    }
    for (const Value& t : list(s, "top_products")) st.TopProducts.push_back(decodeTopItem(t));
    if (const Value& r = jsonMember(s, "representative_product"); r.is_object()) {
      ReportRepresentativeFacts rf;
      rf.ProductURL = text(r, "product_url");
      rf.ProductName = text(r, "product_name");
      rf.SelectionBasis = text(r, "selection_basis");
      rf.DraftOrderIndex = integer(r, "draft_order_index");
      rf.DetailStatus = text(r, "detail_status");
      rf.RequiredRows = texts(r, "required_rows");
      if (const Value& c = jsonMember(r, "collected_fields"); c.is_object()) rf.CollectedFields = c;
      rf.UnavailableFields = texts(r, "unavailable_fields");
      st.RepresentativeItem = std::move(rf);
    }
    f.Stores.push_back(std::move(st));
  }
  if (const Value& tables = jsonMember(v, "tables"); tables.is_object()) {
    for (const auto& [id, t] : tables.items()) {
      ReportTableFacts tf;
      tf.Headers = texts(t, "headers");
      for (const Value& r : list(t, "rows")) {
        ReportRow row;
        // A row that is not an array is kept as an empty row, so later rows hold their positions:
        // [["a"], 5, ["b"]] gives three rows, the second empty. Cells are copied as JSON values,
        // which keeps numbers as numbers.
        if (r.is_array()) row.assign(r.begin(), r.end());
        tf.Rows.push_back(std::move(row));
      }
      tf.Notes = texts(t, "notes");
      tf.RowKeys = texts(t, "row_keys");
      f.Tables[id] = std::move(tf);
    }
  }
  f.Warnings = texts(v, "warnings");
  return f;
}

// With no facts in the slot the result is a default record, recognisable by its empty
// SchemaVersion and store list.
ReportFacts reportFactsOf(const AnalysisResult& result) {
  return result.ReportFacts ? decodeReportFacts(*result.ReportFacts) : ReportFacts{};
}

// Going through text turns the key-ordered JSON into the Value type that the slot holds. Table
// Markdown is lost on this path, as in the file. The dump throws if a string is not valid UTF-8.
AnyValue reportFactsValue(const ReportFacts& facts) {
  return std::make_shared<const Value>(Value::parse(toJSON(facts).dump()));
}

ShopProductSummary decodeShopProductSummary(const Value& v) {
  ShopProductSummary s;
  s.schema_version = text(v, "schema_version");
  s.status_path = text(v, "status_path");
  for (const Value& st : list(v, "stores")) {
    ShopProductStoreSummary o;
    o.role = text(st, "role");
    o.domain = text(st, "domain");
    o.object_key = text(st, "object_key");
    o.identity_mode = text(st, "identity_mode");
    o.statistics_type = text(st, "statistics_type");
    o.stat_date = text(st, "stat_date");
    o.status = text(st, "status");
    o.sample_size = integer(st, "sample_size");
    if (const Value& m = jsonMember(st, "metrics"); m.is_object()) {
      for (const auto& [name, e] : m.items()) {
        // A sum or average that cannot be read as a number becomes 0, so 0 alone does not prove a
        // measured zero; valid_count is kept beside it. The braces fill sum, valid count and
        // average by position.
        o.metrics[name] = {supplierMetricNumber(jsonMember(e, "sum")).value_or(0), integer(e, "valid_count"),
                           supplierMetricNumber(jsonMember(e, "average")).value_or(0)};
      }
    }
    const Value& pa = jsonMember(st, "price_analysis");
    o.price_analysis = {text(pa, "status"), integer(pa, "resolved_product_count"),
                        integer(pa, "unresolved_product_count"), text(pa, "customer_note")};
    for (const Value& u : list(st, "price_by_unit")) {
      o.price_by_unit.push_back({text(u, "unit_code"), text(u, "unit_label_en"), text(u, "unit_label_zh"),
                                 text(u, "customer_label"), boolean(u, "unit_resolved"),
                                 boolean(u, "customer_visible"), decodeBuckets(list(u, "buckets"))});
    }
    o.moq_buckets = decodeBuckets(list(st, "moq_buckets"));
    for (const Value& c : list(st, "top_categories")) {
      o.top_categories.push_back({text(c, "category_id"), text(c, "category_name"), integer(c, "count")});
    }
    // Assigned only when the source holds a number, so a missing or mistyped count leaves the
    // field at its default instead of being recorded as a count of 0.
    if (const Value& n = jsonMember(jsonMember(st, "query_counts"), "unfiltered_record_count"); n.is_number()) {
      o.unfiltered_record_count = integer(jsonMember(st, "query_counts"), "unfiltered_record_count");
    }
    o.source_file_count = integer(st, "source_file_count");
    o.unreadable_files = integer(st, "unreadable_files");
    for (const Value& t : list(st, "top_products")) o.top_products.push_back(decodeTopItem(t));
    if (const Value& r = jsonMember(st, "representative_product"); r.is_object()) {
      o.representative_product = decodeTopItem(r);
    }
    s.stores.push_back(std::move(o));
  }
  s.warnings = texts(v, "warnings");
  return s;
}

// Gate in front of the loose decoder: only the three listed schema versions pass, and the
// comparison ignores surrounding blanks. Anything else gives an empty summary, not an error, so
// BuildReportFacts carries on without ranked products and warns for each competitor that lacks a
// representative.
ShopProductSummary decodeReportFactsSummary(const Value& value) {
  if (value.is_null() || !value.is_object()) return ShopProductSummary{{}, {}, {}, {}};
  ShopProductSummary s = decodeShopProductSummary(value);
  const std::string schema = strutil::Trim(s.schema_version);
  if (schema != "buyer_behavior_summary/v1" && schema != "buyer_behavior_summary/v2" &&
      schema != "buyer_behavior_summary/v3") {
    return ShopProductSummary{{}, {}, {}, {}};
  }
  return s;
}

// A key absent from the source is left out, not set to null. The result is null when the source is
// no object and {} when it has none of the keys.
Value selectReportMetricFields(const Value& value, const std::vector<std::string>& keys) {
  Value copy = cloneSupplierMetric(value);
  if (!copy.is_object()) return nullptr;
  Value out = Value::object();
  for (const std::string& k : keys) {
    if (auto it = copy.find(k); it != copy.end()) out[k] = *it;
  }
  return out;
}

std::optional<ReportBusinessMetrics> compactReportBusinessMetrics(const Value& value) {
  Value copy = cloneSupplierMetric(value);
  if (!copy.is_object()) return std::nullopt;
  ReportBusinessMetrics m;
  m.WindowSummary = selectReportMetricFields(jsonMember(copy, "window_summary"), windowKeys());
  m.DerivedMetrics = selectReportMetricFields(jsonMember(copy, "derived_metrics"), derivedKeys());
  // Without a single wanted figure in either part there is nothing to report, and the caller gets
  // no metrics instead of an empty record. One part with content is enough to continue.
  if (emptyObject(m.WindowSummary) && emptyObject(m.DerivedMetrics)) return std::nullopt;
  // Only a number of 0 or more counts, with its fraction cut off: 6.5 gives 6. A negative, missing
  // or unreadable value leaves ObservedDays at 0.
  if (auto days = supplierMetricNumber(jsonMember(m.WindowSummary, "effective_days")); days && *days >= 0) {
    m.Coverage.ObservedDays = static_cast<std::int64_t>(*days);
  }
  m.Coverage.MissingDates = anyStringSlice(jsonMember(m.WindowSummary, "missing_dates"));
  return m;
}

// Reduces a product URL to scheme, host and path, so links that differ only in query, fragment,
// one trailing slash or the letter case of scheme and host compare equal. Path case is kept, since
// paths can be case-sensitive. A URL that does not parse or has no host gives "".
std::string canonicalReportProductURL(std::string_view url) {
  auto u = strutil::ParseURL(url);
  if (!u || u->Hostname().empty()) return "";
  u->Scheme = strutil::Lower(u->Scheme);
  u->Host = strutil::Lower(u->Host);
  u->RawQuery.clear();
  u->HasQuery = false;
  u->Fragment.clear();
  u->RawFragment.clear();
  u->HasFragment = false;
  // Removes one slash only: "/item/1/" becomes "/item/1", "/a//" becomes "/a/" and "/" becomes
  // empty. RawPath holds the same path in another form and is trimmed along with it so the two
  // stay in step.
  if (u->Path.ends_with('/')) u->Path.pop_back();
  if (u->RawPath.ends_with('/')) u->RawPath.pop_back();
  return strutil::URLString(*u);
}

// Each URL yields its normalized form, then its canonical form, without duplicates or empty keys.
// The order matters because buildRepresentativeFacts takes the first key that matches, so the more
// exact form is tried first. Product index and lookup must both use this function, or their keys
// would not meet.
std::vector<std::string> reportProductIdentityKeys(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  auto add = [&](const std::string& k) {
    if (!k.empty() && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  for (const std::string& url : urls) {
    std::string n = normalizeURL(url);
    if (n.empty()) continue;
    add(n);
    add(canonicalReportProductURL(n));
  }
  return out;
}

// Null, blank text and [] are empty; 0, false and {} are not. This differs from emptyObject, for
// which {} is empty and blank text is not.
bool reportFactValueEmpty(const Value& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return strutil::Blank(value.get<std::string>());
  return value.is_array() && value.empty();
}

ReportRepresentativeFacts buildRepresentativeFacts(const ShopProductTopItem& item,
                                                   const std::map<std::string, const Product*>& products) {
  // Each label here ends up either in RequiredRows, when a value was found, or in
  // UnavailableFields. The split compares strings, so a label must be spelled exactly as in the
  // row calls below; otherwise a collected field would also be listed as unavailable.
  static const std::vector<std::string> kOptional = {"主图数量",     "主图类型",       "标题策略",
                                                     "详情模块顺序", "参数与选型",     "场景与信任资产",
                                                     "内容资产缺口", "优化导流"};
  ReportRepresentativeFacts r;
  r.ProductURL = item.product_url;
  r.ProductName = item.product_name;
  r.SelectionBasis = std::string(kRepresentativeSelectionBasis);
  r.DraftOrderIndex = item.draft_order_index;
  r.DetailStatus = "unavailable";
  r.RequiredRows = {"商品链接", "代表商品选择依据"};
  r.CollectedFields = Value::object();
  r.CollectedFields["product_link"] = item.product_url;
  r.CollectedFields["selection_basis"] = r.SelectionBasis;
  r.CollectedFields["draft_order_index"] = item.draft_order_index;
  const Product* p = nullptr;
  // The index holds normalized and canonical keys alike, so a link with extra query text can still
  // find its product through the canonical one. With no match DetailStatus stays "unavailable" and
  // all the optional labels end up as unavailable fields.
  for (const std::string& k : reportProductIdentityKeys({item.product_url})) {
    if (auto it = products.find(k); it != products.end()) {
      p = it->second;
      break;
    }
  }
  if (p != nullptr) {
    r.DetailStatus = strutil::Blank(p->ExtractionConfidence) ? std::string("collected") : p->ExtractionConfidence;
    const VisualAnalysis& va = p->VisualAnalysis;
    // Adds label and value together, which keeps RequiredRows and CollectedFields in agreement.
    // Adding one without the other would demand a row that has no value, or hide a value from the
    // split at the end.
    auto row = [&](const char* label, const char* key, Value v) {
      r.RequiredRows.push_back(label);
      r.CollectedFields[key] = std::move(v);
    };
    auto listRow = [&](const char* label, const char* key, const std::vector<std::string>& v) {
      if (!v.empty()) row(label, key, v);
    };
    if (!strutil::Blank(p->Title)) row("标题策略", "title_strategy", p->Title);
    // A non-zero analysed count wins over the number of image entries: with ImageCount 0 and 5
    // images the result is 5. If both are 0 no row is added and the label is reported as
    // unavailable.
    std::int64_t images = va.ImageCount != 0 ? va.ImageCount : static_cast<std::int64_t>(optList(p->Images).size());
    if (images > 0) row("主图数量", "image_count", images);
    listRow("主图类型", "image_types", va.MainImageTypes);
    listRow("详情模块顺序", "detail_sequence",
            va.DetailModuleSequence.empty() ? optList(p->DetailBlocks) : va.DetailModuleSequence);
    listRow("参数与选型", "parameters",
            va.ParameterTableSignals.empty() ? optList(p->Attributes) : va.ParameterTableSignals);
    std::vector<std::string> trust;
    // Here both sources are merged, unlike the rows above, where the second one is used only if
    // the first is empty. Analysed signals come first and exact repeats are dropped: {A, B} and
    // {B, C} give A, B, C.
    for (const auto& list : {va.CertificationDisplay, optList(p->CertificationSignals)}) {
      for (const std::string& t : list) {
        if (std::find(trust.begin(), trust.end(), t) == trust.end()) trust.push_back(t);
      }
    }
    listRow("场景与信任资产", "scene_trust", trust);
    listRow("内容资产缺口", "asset_gaps", va.AssetGaps);
    listRow("优化导流", "optimization", va.OptimizationRoutes);
  }
  for (const std::string& label : kOptional) {
    if (std::find(r.RequiredRows.begin(), r.RequiredRows.end(), label) == r.RequiredRows.end()) {
      r.UnavailableFields.push_back(label);
    }
  }
  return r;
}

// Indexes behavior, profiles and products first, because storeFacts looks stores up in them, then
// adds the competitors in input order and at most one own store at the end. The JSON inputs may be
// null or of the wrong shape; the sections that depend on them then come out empty.
ReportFacts BuildReportFacts(const Value& buyer_behavior_summary, const Value& customer_profile_summary,
                             const AnalysisResult& result) {
  ReportFacts facts;
  facts.SchemaVersion = std::string(kReportFactsSchema);
  ShopProductStoreIndex behavior;
  // The loop binds to a member of the returned temporary, which keeps the whole summary alive
  // until the loop ends. If two stores share a key, the later one replaces the earlier.
  for (const auto& s : decodeReportFactsSummary(buyer_behavior_summary).stores) {
    behavior[fetchObjectKey(s.role, s.domain, s.object_key)] = s;
  }
  CustomerProfileStoreIndex profiles;
  if (auto decoded = DecodeCustomerProfileSummary(customer_profile_summary)) {
    for (const auto& s : decoded->stores) profiles[fetchObjectKey(s.role, s.domain, s.object_key)] = s;
  }
  std::map<std::string, const Product*> products;
  for (const Product& p : result.Products) {
    std::vector<std::string> urls = {p.ProductURL};
    if (p.SourceCandidate) urls.push_back(p.SourceCandidate->ProductURL);
    // The index stores pointers into result.Products, so it is valid only while that list is
    // unchanged; the facts themselves copy what they need. When products share a key, the last one
    // wins.
    for (const std::string& k : reportProductIdentityKeys(urls)) products[k] = &p;
  }
  for (const StoreBenchmark& s : result.Stores) {
    facts.Stores.push_back(storeFacts(s, "competitor", true, behavior, products, facts.Warnings));
  }
  if (result.OwnStore) {
    facts.Stores.push_back(storeFacts(*result.OwnStore, "own_store", false, behavior, products, facts.Warnings));
  } else {
    const std::string key(kBoundOwnStoreObjectKey);
    auto b = behavior.find(key);
    const bool profiled = profiles.contains(key);
    // Used only when the result has no OwnStore. Any one of the three sources, behavior, profile
    // or bound metrics, is enough to add the bound own store; with none of them the report has no
    // own store.
    if (b != behavior.end() || profiled || result.BoundOwnStoreMetrics) {
      ReportStoreFacts own;
      own.Role = std::string(kBoundOwnStoreRole);
      own.ObjectKey = key;
      own.IdentityMode = std::string(kBoundOwnStoreIdentityMode);
      own.SupplierName = "本店";
      if (const auto& bound = result.BoundOwnStoreMetrics) {
        auto m = bound->DataCompassMetrics ? compactReportBusinessMetrics(*bound->DataCompassMetrics) : std::nullopt;
        // When no usable figures remain, an empty metrics record is still created, so that the
        // bound store's Status has a place and reaches the report.
        own.BusinessMetrics = m ? *m : ReportBusinessMetrics{};
        own.BusinessMetrics->Status = bound->Status;
      }
      if (b != behavior.end()) own.TopProducts = b->second.top_products;
      facts.Stores.push_back(std::move(own));
    }
  }
  // Comes last because the tables are computed from the finished store list. A store added after
  // this point would appear in Stores but in no table.
  facts.Tables = buildReportTables(facts.Stores, behavior, profiles);
  return facts;
}

}  // namespace sellbox::competitoranalysis
