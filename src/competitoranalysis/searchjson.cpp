/*
 * Turns a saved search document of unknown shape into product or supplier candidates. Both parsers
 * ask candidateRows for the row list: it tries known container keys, then falls back to scanning
 * for the array with the most rows that pass a URL test. The list it returns is a pointer into the
 * document, which must therefore stay alive and unchanged while rows are read. Each object row is
 * then read field by field and kept only if its normalized URL is a full HTTP URL. The JSON values
 * a candidate keeps are copies, so they outlive the document.
 */
#include "competitoranalysis/searchjson.hpp"

#include <nlohmann/json.hpp>

#include <functional>

#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;
using RowTest = std::function<bool(const json&)>;
using Keys = std::vector<std::string>;

// The key lists are made on first use and never destroyed, so no start or
// exit pays for them.
const Keys& kProductURLKeys() {
  static const auto* value = new Keys{"product_url", "productUrl", "detail_url", "detailUrl"};
  return *value;
}
const Keys& kTitleKeys() {
  static const auto* value = new Keys{"title", "product_title", "productTitle", "name", "subject"};
  return *value;
}
const Keys& kStoreURLKeys() {
  static const auto* value = new Keys{"store_url",   "storeUrl", "supplier_url", "supplierUrl", "company_url",
                                      "companyUrl", "homepage", "homePage",     "minisiteUrl"};
  return *value;
}
const Keys& kSupplierNameKeys() {
  static const auto* value = new Keys{"supplier_name", "supplierName", "company_name", "companyName", "name", "supplier"};
  return *value;
}

std::string urlOf(const json& row, const Keys& keys) { return normalizeURL(firstString(row, keys)); }

bool hasHTTPURL(const json& row, const Keys& keys) { return isFullHTTPURL(urlOf(row, keys)); }

// A product-specific URL key is enough by itself, but a plain "url" counts only beside a title,
// because other kinds of rows carry a "url" too. A row with just a full "url" fails; the same row
// with a "subject" passes.
bool hasProductCandidateURL(const json& row) {
  return hasHTTPURL(row, kProductURLKeys()) || (hasHTTPURL(row, {"url"}) && !firstString(row, kTitleKeys()).empty());
}

// The supplier twin of the test above: a plain "url" needs a supplier name. Since "name" is in
// both name lists, a row with "url" and "name" passes either test, and the container keys then
// decide which list is tried first.
bool hasSupplierCandidateURL(const json& row) {
  return hasHTTPURL(row, kStoreURLKeys()) || (hasHTTPURL(row, {"url"}) && !firstString(row, kSupplierNameKeys()).empty());
}

int passing(const json& list, const RowTest& test) {
  int n = 0;
  // The object check must come first, as the tests look fields up by key.
  for (const json& e : list) n += e.is_object() && test(e) ? 1 : 0;
  return n;
}

// Follows containers before generic wrappers and returns the first array reached, even an empty
// one. With the product containers, {"data": {"result": {"items": [...]}}} goes through "data" at
// level 1 and "result" at level 2, where "items" is the array returned.
const json* unwrapRowsDepth(const json& doc, const Keys& containers, int level) {
  // Levels 0 to 4 are searched; the limit keeps deep nesting from growing the stack.
  if (level > 4) return nullptr;
  if (doc.is_array()) return &doc;
  if (!doc.is_object()) return nullptr;
  for (const std::string& k : containers) {
    auto it = doc.find(k);
    if (it == doc.end()) continue;
    if (it->is_array()) return &*it;
    if (it->is_object()) {
      if (const json* found = unwrapRowsDepth(*it, containers, level + 1)) return found;
    }
  }
  for (const char* k : {"data", "result", "payload", "response"}) {
    auto it = doc.find(k);
    if (it == doc.end()) continue;
    if (const json* found = unwrapRowsDepth(*it, containers, level + 1)) return found;
  }
  return nullptr;
}

// Visits a list before the lists nested in it, and object members in ascending key order, as
// nlohmann::json sorts its keys.
void findBest(const json& v, const RowTest& test, int level, const json*& best, int& bestCount) {
  if (level > 6) return;
  if (v.is_array()) {
    int n = passing(v, test);
    // The first array is taken even with no passing row, so a null `best` means no array was seen.
    // The strict comparison keeps the earlier list on a tie: counts of 0, 3 and 3 select the
    // second.
    if (best == nullptr || n > bestCount) {
      best = &v;
      bestCount = n;
    }
    for (const json& e : v) findBest(e, test, level + 1, best, bestCount);
  } else if (v.is_object()) {
    for (const auto& [k, child] : v.items()) findBest(child, test, level + 1, best, bestCount);
  }
}

const json* candidateRows(const json& doc, const Keys& containers, const RowTest& test) {
  const json* rows = unwrapRowsDepth(doc, containers, 0);
  // A container key alone proves nothing: if no row in that list passes, the whole document is
  // scanned for a better one.
  if (rows && passing(*rows, test) > 0) return rows;
  const json* best = nullptr;
  int count = 0;
  findBest(doc, test, 0, best, count);
  // With no passing row anywhere, an object yields nothing, but a bare array is still returned for
  // the parser to filter. So a top-level supplier list of rows with only a full "url" still gives
  // candidates, while the same list inside an object gives none.
  if (best && count == 0 && !doc.is_array()) return nullptr;
  return best;
}

// Keeps scalars, strings and arrays, and reports objects as dropped through `keep`. That flag is
// needed because a kept JSON null looks the same as the null returned for a dropped value.
json boundedSearchMetadataValue(const json& v, bool& keep) {
  keep = true;
  if (v.is_null() || v.is_boolean() || v.is_number()) return v;
  if (v.is_string()) return json(concise(v.get<std::string>(), 2000));
  if (v.is_array()) {
    json out = json::array();
    // The limit counts input elements, not kept ones: an array whose first 50 elements are objects
    // becomes an empty array, whatever follows them.
    for (std::size_t i = 0; i < v.size() && i < 50; ++i) {
      bool k = false;
      json b = boundedSearchMetadataValue(v[i], k);
      if (k) out.push_back(std::move(b));
    }
    return out;
  }
  keep = false;
  return json();
}

// A null pointer stands for an absent field; a present value is copied so the candidate does not
// point into the document.
AnyValue clone(const json* v) { return v ? std::make_shared<const json>(*v) : nullptr; }

}  // namespace

// Returns null for a non-object or empty row, but an empty object when every member was dropped,
// as for {"a": {}}.
AnyValue copySearchMetadata(const Value& row) {
  if (!row.is_object() || row.empty()) return nullptr;
  json out = json::object();
  for (const auto& [k, v] : row.items()) {
    bool keep = false;
    json b = boundedSearchMetadataValue(v, keep);
    if (keep) out[k] = std::move(b);
  }
  return std::make_shared<const json>(std::move(out));
}

std::vector<ProductCandidate> parseProductCandidates(const Value& document) {
  std::vector<ProductCandidate> out;
  const json* rows = candidateRows(document, {"products", "items", "results", "data"}, hasProductCandidateURL);
  if (!rows) return out;
  int index = 0;
  for (const json& row : *rows) {
    // Counted before any row is skipped, so a fallback rank is the place in the source list: after
    // a skipped second row, the third still gets 3.
    ++index;
    if (!row.is_object()) continue;
    ProductCandidate c;
    c.Title = firstString(row, kTitleKeys());
    c.ProductURL = urlOf(row, {"product_url", "productUrl", "detail_url", "detailUrl", "url"});
    c.SupplierName = firstString(row, {"supplier_name", "supplierName", "supplier", "company_name", "companyName", "company"});
    c.StoreURL = urlOf(row, {"store_url", "storeUrl", "supplier_url", "supplierUrl", "company_url", "companyUrl", "homepage", "homePage"});
    c.Price = firstString(row, {"price", "fob_price", "fobPrice", "price_text", "priceText"});
    c.MOQ = firstString(row, {"moq", "min_order", "minOrder", "min_order_quantity", "minOrderQuantity"});
    c.Image = urlOf(row, {"image", "image_url", "imageUrl", "main_image", "mainImage"});
    c.Rank = static_cast<int>(intValue(row.value("rank", json()), intValue(row.value("position", json()), index)));
    c.Source = "product_supplier_search";
    c.SearchMetadata = copySearchMetadata(row);
    // The row test only chose the list; this check decides each row. An untitled row with a full
    // "url" is therefore kept once its list has been chosen.
    if (isFullHTTPURL(c.ProductURL)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<SupplierCandidate> parseSupplierCandidates(const Value& document) {
  std::vector<SupplierCandidate> out;
  const json* rows = candidateRows(document, {"suppliers", "stores", "companies", "results", "data"}, hasSupplierCandidateURL);
  if (!rows) return out;
  int index = 0;
  for (const json& row : *rows) {
    ++index;
    if (!row.is_object()) continue;
    SupplierCandidate c;
    for (const char* k : {"main_products", "mainProducts", "products", "category", "mainProdSlr"}) {
      // The row is const, and operator[] on a const object requires the key to exist, so this
      // check must precede the access.
      if (!row.contains(k)) continue;
      auto names = normalizeSupplierProducts(row[k]);
      // A key whose value normalizes to no names does not end the search; the next spelling is
      // tried.
      if (!names.empty()) {
        c.MainProducts = strutil::Join(names, ", ");
        break;
      }
    }
    c.SupplierName = firstString(row, {"supplier_name", "supplierName", "company_name", "companyName", "name", "supplier", "compCnName"});
    c.StoreURL = urlOf(row, {"store_url", "storeUrl", "supplier_url", "supplierUrl", "company_url", "companyUrl",
                             "homepage", "homePage", "url", "minisiteUrl"});
    c.CompanyID = firstString(row, {"company_id", "companyId", "admin_member_id", "adminMbrId"});
    c.Location = firstString(row, {"location", "country", "region"});
    c.Years = firstString(row, {"years", "years_on_veltrix", "yearsOnVeltrix", "supplier_years", "supplierYears",
                                "year_established", "yearEstablished", "est_year", "estYear"});
    if (row.contains("badges") && row["badges"].is_array()) {
      c.Badges = stringSlice(row["badges"]);
    } else {
      // Set when "badges" is missing or not an array. An empty array does not set it, which keeps
      // "no badges" apart from "not reported".
      c.BadgesAbsent = true;
    }
    c.BusinessType = firstString(row, {"business_type", "businessType", "compBizTypeDesc"});
    c.ReviewCount = clone(firstSupplierValue(row, {"review_count", "reviewCount", "compReviewCnt"}));
    c.StoreScore = clone(firstSupplierValue(row, {"store_score", "storeScore", "compScore"}));
    c.StarLevel = clone(firstSupplierValue(row, {"star_level", "starLevel"}));
    std::string source = firstString(row, {"source"});
    c.Source = source.empty() ? "product_supplier_search" : source;
    c.Rank = static_cast<int>(intValue(row.value("source_rank", json()),
                                       intValue(row.value("rank", json()), intValue(row.value("position", json()), index))));
    c.SelectionReason = firstString(row, {"selection_reason", "selectionReason"});
    // A JSON null counts as absent. The value is copied whole here, whereas the bounded metadata
    // copy below would drop it if it is an object.
    if (row.contains("data_compass_metrics") && !row["data_compass_metrics"].is_null()) {
      c.DataCompassMetrics = std::make_shared<const json>(row["data_compass_metrics"]);
    }
    c.SearchMetadata = copySearchMetadata(row);
    if (isFullHTTPURL(c.StoreURL)) out.push_back(std::move(c));
  }
  return out;
}

std::expected<Value, errors::Error> searchDocument(const ctx::Context& context, bool prepared,
                                                   const AnyValue& prepared_document, std::string_view path) {
  // Once inputs are prepared the file is not read, even without a prepared document. The null
  // value returned then makes both parsers give an empty list.
  if (!prepared) return readJSONAnyContext(context, path);
  return prepared_document ? *prepared_document : Value();
}

}  // namespace sellbox::competitoranalysis
