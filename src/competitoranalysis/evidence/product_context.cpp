/*
 * Builds the context of a single product from a collect result, then overlays values from a shop
 * record and writes the whole as ordered JSON. The build step settles the product ID from the page
 * and requested URLs, and the merge step accepts a record only when its ID equals that one, so
 * building must come first. Both steps note in field_sources where a value came from and append to
 * the same warnings list. Problems in the input show up as coverage words and warnings, and the
 * context is returned all the same.
 */
#include "competitoranalysis/evidence/product_context.hpp"

#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/monitor_store.hpp"
#include "competitoranalysis/shared/platform.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::competitoranalysis {
namespace {

using OJ = nlohmann::ordered_json;

// The build step gives these keys the source "unavailable" before anything else. They must match
// the key texts used in the build and merge steps, or a source would be written under a second key
// beside the stale default.
const char* const kProductFields[] = {"product_id", "product_url", "title",      "price",
                                      "moq",        "category",    "main_image", "behavior_index"};

// Empty text is no number here. The comparison covers ASCII digits only and doesn't depend on the
// locale.
bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Trailing slashes are dropped first, so "/product/99887766/" gives "99887766" and not an empty
// segment. A path without a slash is returned whole.
std::string lastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The 6 to 32 digits ending the segment, before an optional ".htm"/".html".
std::string trailingID(std::string seg) {
  if (seg.ends_with(".html")) {
    seg.resize(seg.size() - 5);
  } else if (seg.ends_with(".htm")) {
    seg.resize(seg.size() - 4);
  }
  // Walks back from the end to the first character that isn't a digit. "Lamp_12345" has a run of 5
  // and gives "", while a run of 36 digits keeps its last 32.
  std::size_t start = seg.size();
  while (start > 0 && seg[start - 1] >= '0' && seg[start - 1] <= '9') --start;
  const std::size_t n = seg.size() - start;
  if (n < 6) return "";
  return seg.substr(seg.size() - std::min<std::size_t>(n, 32));
}

}  // namespace

// An ID in the query wins over the one in the path; the path is read only when no query pair holds
// a usable ID. The host and path kind are checked before either, so a foreign link gives "" even
// if it carries digits.
std::string VeltrixProductIDFromURL(std::string_view url) {
  auto u = strutil::ParseURL(strutil::Trim(url));
  if (!u) return "";
  std::string host = strutil::Lower(u->Hostname());
  // A fully qualified host may end in a dot, which would defeat the comparisons below.
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string domain(kVeltrixDomain);
  // The dot put before the domain limits the suffix match to real subdomains; a longer name that
  // merely ends in the same letters doesn't pass.
  if (host.empty() || (host != domain && !host.ends_with("." + domain))) return "";
  // The escaped path is preferred so that the last segment is cut before decoding; an escaped
  // slash then stays inside its segment.
  const std::string escaped = u->RawPath.empty() ? u->Path : u->RawPath;
  const std::string lower = strutil::Lower(escaped);
  if (lower.find("/product-detail/") == std::string::npos && lower.find("/product/") == std::string::npos) return "";
  for (const std::string& pair : strutil::Split(u->RawQuery, "&")) {
    // Without "=", eq is npos: substr then yields the whole pair as the key, and the value becomes
    // empty and fails the length test.
    const auto eq = pair.find('=');
    auto key = strutil::QueryUnescape(pair.substr(0, eq));
    if (!key || (strutil::Lower(*key) != "productid" && strutil::Lower(*key) != "product_id")) continue;
    auto value = strutil::QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (!value) continue;
    const std::string v = strutil::Trim(*value);
    // An unusable value doesn't end the search, so a later pair may still supply the ID.
    if (v.size() >= 6 && v.size() <= 32 && digitsOnly(v)) return v;
  }
  std::string seg;
  if (auto decoded = strutil::PathUnescape(lastSegment(escaped))) {
    seg = *decoded;
  } else {
    seg = lastSegment(u->Path);
  }
  return trailingID(seg);
}

// Numbers and strings both come out as text, which lets a record's numeric product_id be compared
// with the digits taken from a URL.
std::string atomicProductText(const Value& value) {
  if (value.is_null()) return "";
  return strutil::Trim(formatValue(value));
}

// One non-empty "id" or "name" is enough, so {"id": "c1"} counts and {} doesn't.
bool atomicProductCategoryAvailable(const Value& value) {
  if (!value.is_object()) return false;
  for (const char* k : {"id", "name"}) {
    if (value.contains(k) && !atomicProductText(value[k]).empty()) return true;
  }
  return false;
}

// The first product_detail source with a known status decides. An unknown status is passed over,
// so "weird" followed by " Degraded " gives "partial". The product's own confidence counts only
// when no source has decided.
std::string atomicProductPageCoverage(const AnalysisResult& result, const Product& product) {
  for (const SourceRecord& s : result.Sources) {
    if (strutil::Trim(s.Phase) != "product_detail") continue;
    const std::string st = strutil::Lower(strutil::Trim(s.Status));
    if (st == "ok" || st == "complete" || st == "success_with_data") return "complete";
    if (st == "partial" || st == "degraded") return "partial";
    if (st == "failed") return "failed";
  }
  const std::string confidence = strutil::Lower(strutil::Trim(product.ExtractionConfidence));
  if (confidence == "high") return "complete";
  if (confidence == "medium") return "partial";
  if (confidence == "unavailable") return "failed";
  // With no other evidence, a title or a URL alone makes the page "partial"; it is "failed" only
  // when both are blank.
  return strutil::Trim(product.Title).empty() && strutil::Trim(product.ProductURL).empty() ? "failed" : "partial";
}

// A missing status or a claimed success is checked against the data: without a non-empty index
// object the answer is "failed". Other unknown words, such as "stale", become "partial" even when
// the index is empty.
std::string atomicProductBehaviorStatus(const Value& record, const Value& behavior_index) {
  std::string status;
  if (record.is_object() && record.contains("field_status") && record["field_status"].is_object() &&
      record["field_status"].contains("behavior_index")) {
    status = strutil::Lower(atomicProductText(record["field_status"]["behavior_index"]));
  }
  if (status.empty() || status == "success_with_data") {
    return behavior_index.is_object() && !behavior_index.empty() ? "success_with_data" : "failed";
  }
  if (status == "failed" || status == "partial") return status;
  return "partial";
}

AtomicProductContext BuildAtomicProductContext(const AnalysisResult& result) {
  AtomicProductContext c;
  for (const char* f : kProductFields) c.field_sources[f] = "unavailable";
  c.snapshot_run_id = strutil::Trim(result.Metadata.RunID);
  c.input_fingerprint = strutil::Trim(result.Metadata.InputFingerprint);
  // The run ID, fingerprint and default sources are set before this test, so the early return
  // still carries them.
  if (result.Products.size() != 1) {
    c.warnings.push_back("exact_product_context_requires_one_product");
    return c;
  }
  const Product& p = result.Products.front();
  c.product.product_url = strutil::Trim(p.ProductURL);
  const std::string pageID = VeltrixProductIDFromURL(c.product.product_url);
  const std::string requestedID = p.SourceCandidate ? VeltrixProductIDFromURL(p.SourceCandidate->ProductURL) : "";
  // A mismatch needs both IDs. If one URL yields none, the other's ID is used and its origin
  // recorded.
  const bool mismatch = !pageID.empty() && !requestedID.empty() && pageID != requestedID;
  std::string idSource;
  if (!mismatch) {
    if (!pageID.empty()) {
      c.product.product_id = pageID;
      idSource = "page_url";
    } else if (!requestedID.empty()) {
      c.product.product_id = requestedID;
      idSource = "requested_url";
    }
  }
  c.product.title = strutil::Trim(p.Title);
  c.product.price = strutil::Trim(p.Price);
  c.product.moq = strutil::Trim(p.MOQ);
  if (!c.product.product_url.empty()) c.field_sources["product_url"] = "page";
  if (!c.product.title.empty()) c.field_sources["title"] = "page";
  if (!c.product.price.empty()) c.field_sources["price"] = "page";
  if (!c.product.moq.empty()) c.field_sources["moq"] = "page";
  if (!c.product.product_id.empty()) {
    c.field_sources["product_id"] = idSource;
  } else {
    c.warnings.push_back(mismatch ? "product_identity_mismatch" : "product_id_unavailable");
  }
  c.supplier.store_name = strutil::Trim(p.SupplierName);
  std::string storeText = strutil::Trim(p.StoreURL);
  // The requested candidate's store is used only when the page gave no store text; a page store
  // that can't be normalized isn't replaced by it.
  if (storeText.empty() && p.SourceCandidate) storeText = strutil::Trim(p.SourceCandidate->StoreURL);
  if (auto store = NormalizeMonitorStore(storeText, ""); store) {
    c.supplier.store_url = "https://" + store->domain + "/";
    c.supplier.domain = store->domain;
    c.supplier.domain_id = store->domain_id;
    c.coverage.supplier_identity = "complete";
  } else {
    c.warnings.push_back("supplier_identity_unavailable");
  }
  // A mismatch overrides even a successful source, since the page then shows a different product
  // from the one requested.
  c.coverage.page = mismatch ? "failed" : atomicProductPageCoverage(result, p);
  return c;
}

// The context is taken by value, so the caller's copy stays as it was and can be merged again with
// another record.
AtomicProductContext MergeAtomicProductMetrics(const Value& record, AtomicProductContext c) {
  const std::string id = record.is_object() && record.contains("product_id") ? atomicProductText(
      record["product_id"]) : "";
  // The empty test matters because the context's own ID may be "", and two missing IDs must not
  // count as a match. It also turns away records that aren't objects, which the lookups below rely
  // on.
  if (id.empty() || id != c.product.product_id) {
    c.coverage.product_metrics = "failed";
    c.warnings.push_back("exact_product_identity_mismatch");
    return c;
  }
  // The contains test must come first: operator[] on a const JSON object has undefined behavior
  // for a missing key.
  auto text = [&](const char* key) { return record.contains(key) ? atomicProductText(record[key]) : std::string(); };
  const char* kMerged = "data_compass_shop_product";
  for (auto [key, member] : {std::pair{"product_url", &AtomicProductContextProduct::product_url},
                             std::pair{"title", &AtomicProductContextProduct::title},
                             std::pair{"moq", &AtomicProductContextProduct::moq},
                             std::pair{"main_image", &AtomicProductContextProduct::main_image}}) {
    // An empty record value leaves both the page's value and its source in place.
    if (std::string v = text(key); !v.empty()) {
      c.product.*member = v;
      c.field_sources[key] = kMerged;
    }
  }
  std::string price;
  if (record.contains("price") && record["price"].is_object() && !record["price"].empty()) {
    // A non-empty price object without "raw" yields no text, so the page price stays and the
    // record can't count as complete.
    price = record["price"].contains("raw") ? atomicProductText(record["price"]["raw"]) : "";
  } else {
    price = text("price");
  }
  if (!price.empty()) {
    c.product.price = price;
    c.field_sources["price"] = kMerged;
  }
  for (auto [key, member] : {std::pair{"category", &AtomicProductContextProduct::category},
                             std::pair{"behavior_index", &AtomicProductContextProduct::behavior_index}}) {
    if (record.contains(key) && record[key].is_object() && !record[key].empty()) {
      c.product.*member = record[key];
      c.field_sources[key] = kMerged;
    }
  }
  const Value behavior = record.contains("behavior_index") && record["behavior_index"].is_object()
                             ? record["behavior_index"]
                             : Value::object();
  const std::string status = atomicProductBehaviorStatus(record, behavior);
  if (status == "failed") c.warnings.push_back("exact_product_behavior_metrics_failed");
  if (status == "partial") c.warnings.push_back("exact_product_behavior_metrics_partial");
  // Completeness is judged on the record's own values, not the merged ones: a title known only
  // from the page doesn't help. Once the ID has matched, the result is at least "partial".
  const bool complete = !text("title").empty() && !price.empty() && !text("moq").empty() &&
                        atomicProductCategoryAvailable(record.contains("category") ? record["category"] : Value()) &&
                        status == "success_with_data";
  c.coverage.product_metrics = complete ? "complete" : "partial";
  return c;
}

// Members come out in the order they are set here, and empty ones are written too, so readers find
// the same keys for a failed product as for a complete one.
OJ toJSON(const AtomicProductContext& c) {
  OJ o = OJ::object();
  o["schema_version"] = c.schema_version;
  o["snapshot_run_id"] = c.snapshot_run_id;
  o["input_fingerprint"] = c.input_fingerprint;
  OJ p = OJ::object();
  p["product_id"] = c.product.product_id;
  p["product_url"] = c.product.product_url;
  p["title"] = c.product.title;
  p["price"] = c.product.price;
  p["moq"] = c.product.moq;
  p["category"] = OJ(c.product.category);
  p["main_image"] = c.product.main_image;
  p["behavior_index"] = OJ(c.product.behavior_index);
  o["product"] = std::move(p);
  OJ s = OJ::object();
  s["store_name"] = c.supplier.store_name;
  s["store_url"] = c.supplier.store_url;
  s["domain"] = c.supplier.domain;
  s["domain_id"] = c.supplier.domain_id;
  o["supplier"] = std::move(s);
  o["coverage"] = OJ{{"page", c.coverage.page},
                     {"product_metrics", c.coverage.product_metrics},
                     {"supplier_identity", c.coverage.supplier_identity}};
  o["field_sources"] = OJ(c.field_sources);
  o["warnings"] = c.warnings;
  return o;
}

}  // namespace sellbox::competitoranalysis
