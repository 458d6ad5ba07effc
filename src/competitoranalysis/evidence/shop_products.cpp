// Shop products of the competitor stores: the frozen T-2 business date, the fetch plan of one ranked Top-20
// request per store, the inspection of a tool response, the evidence document of the outcomes, its validation
// against a collect run, and the ranked Top items read back. Rows keep each member's undecoded JSON text until read.
#include "competitoranalysis/evidence/shop_products.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "biztime/zone.hpp"
#include "competitoranalysis/evidence/json_out.hpp"
#include "competitoranalysis/evidence/supplier_metrics.hpp"
#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/platform.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "competitoranalysis/shared/vocabulary.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::competitoranalysis {
namespace {

using OJ = nlohmann::ordered_json;
namespace chr = std::chrono;

// Text has to pass the strict decoder before it is parsed into a Value. A failure at either stage
// becomes nullopt, so callers can't tell malformed text from any other unusable value.
std::optional<Value> decodeRaw(std::string_view raw) {
  auto v = jsonstrict::Decode(raw);
  if (!v) return std::nullopt;
  try {
    return Value::parse(raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Reduces one member's raw JSON to plain scalar text. Nothing, null and "" give nullopt, and a
// string is decoded and trimmed. Anything else comes back as written, so true or an object also
// passes here and the numeric readers below must reject it.
std::optional<std::string> rawScalarText(std::string_view raw) {
  std::string t = strutil::Trim(raw);
  if (t.empty() || t == "null" || t == "\"\"") return std::nullopt;
  if (t.front() == '"') {
    auto v = decodeRaw(t);
    if (!v || !v->is_string()) return std::nullopt;
    // A string holding only blanks becomes an empty string here, not nullopt, which is why the
    // numeric readers test both the optional and its emptiness.
    return strutil::Trim(v->get<std::string>());
  }
  return t;
}

// Reads 12.5, "12.5" and "+12.5" alike. Absent, malformed or partly numeric text gives nullopt, so
// a caller can tell a missing number from a real 0.
std::optional<double> rawSignedFiniteNumber(std::string_view raw) {
  auto t = rawScalarText(raw);
  if (!t || t->empty()) return std::nullopt;
  std::string_view v = *t;
  // std::from_chars does not accept a leading plus sign, so it is dropped first.
  if (v.front() == '+') v.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // The end pointer must reach the end of the text, otherwise "12 pcs" would read as 12. The
  // isfinite test is needed because from_chars also parses words such as inf and nan.
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Same reading as rawSignedFiniteNumber, with negative values turned into nullopt instead of being
// clamped to 0.
std::optional<double> rawFiniteNumber(std::string_view raw) {
  auto d = rawSignedFiniteNumber(raw);
  if (!d || *d < 0) return std::nullopt;
  return d;
}

namespace {

// Zero padding keeps the result in the fixed ten-character form that parseDashedDate requires, for
// example 2024-03-01.
std::string dateText(chr::sys_days d) {
  chr::year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Takes exactly yyyy-MM-dd. The length, dash and digit checks come first so that the std::stoi
// calls below only see digits and cannot throw.
std::optional<chr::sys_days> parseDashedDate(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  chr::year_month_day ymd{chr::year(std::stoi(std::string(t.substr(0, 4)))),
                          chr::month(static_cast<unsigned>(std::stoi(std::string(t.substr(5, 2))))),
                          chr::day(static_cast<unsigned>(std::stoi(std::string(t.substr(8, 2)))))};
  // The digits may still name a day that does not exist: 2023-02-30 passes the shape checks and is
  // refused here.
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days(ymd);
}

}  // namespace

// Copies each member's text into the row, so the row does not depend on the lifetime of the source
// buffer. If a key is yielded twice, the later text replaces the earlier.
RawRow rawRowOf(std::string_view text) {
  RawRow row;
  for (auto& [k, v] : jsonstrict::RawMembers(text)) row[k] = std::string(v);
  return row;
}

// The order of keys is the order of preference. A key that is missing, null, blank, undecodable or
// neither string nor number is passed over, and the next one is tried. An empty result means no
// key gave usable text.
std::string firstRawText(const RawRow& row, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    auto it = row.find(k);
    if (it == row.end()) continue;
    const std::string t = strutil::Trim(it->second);
    if (t.empty() || t == "null") continue;
    auto v = decodeRaw(t);
    if (!v) continue;
    if (v->is_string()) {
      std::string s = strutil::Trim(v->get<std::string>());
      if (!s.empty()) return s;
      continue;
    }
    // A number is returned as its original text, not through the parsed value, so a long numeric
    // id keeps every digit instead of being rounded by a double.
    if (v->is_number()) return t;
  }
  return "";
}

// Returns a cleaned https URL on a subdomain of the platform, or "" for anything else. Callers use
// the empty result to mean that the row has no usable link.
std::string normalizeShopProductURL(std::string_view text) {
  std::string t = strutil::Trim(text);
  if (t.empty()) return "";
  // A path such as /item/1.html has no host of its own, so the search origin is put in front
  // before parsing.
  if (t.front() == '/') t = std::string(kVeltrixSearchOrigin) + t;
  auto u = strutil::ParseURL(t);
  if (!u || strutil::Lower(u->Scheme) != "https") return "";
  std::string host = strutil::Lower(u->Hostname());
  // The dot is part of the suffix on purpose: without it a host whose name merely ends in the same
  // letters would match. It also means the bare domain with no subdomain is refused.
  if (host.empty() || !host.ends_with("." + std::string(kVeltrixDomain))) return "";
  return strutil::URLString(*u);
}

// Strict integer reading: 7, "7" and "+7" pass, while 7.0, -1 and a value too large for 64 bits
// give nullopt.
std::optional<std::int64_t> rawNonNegativeInt(std::string_view raw) {
  auto t = rawScalarText(raw);
  if (!t || t->empty()) return std::nullopt;
  std::string s = *t;
  if (s.front() == '+') s.erase(0, 1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// Unlike rawNonNegativeInt, this goes through a double, so whole values in decimal or exponent
// form pass: 12.0 gives 12 and 1.2e3 gives 1200, while 12.5 fails the trunc test. It does not
// strip a plus sign.
std::optional<std::int64_t> rawNonNegativeInt64(std::string_view raw) {
  auto t = rawScalarText(raw);
  if (!t || t->empty()) return std::nullopt;
  double d = 0;
  const std::string& s = *t;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The upper bound is 2 to the power 63, the first double above the int64 range. Converting such
  // a value would be undefined behaviour, so it is refused before the cast.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d) || d < 0 || d != std::trunc(d) ||
      d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

// Gives the calendar date two days before today in Shanghai, whatever the machine's own zone. For
// example, 2024-03-01 17:00 UTC is already 2024-03-02 01:00 there, so the result is 2024-02-29.
std::expected<std::string, errors::Error> FrozenShopProductDate(chr::system_clock::time_point now) {
  auto zone = biztime::LoadZone("Asia/Shanghai");
  if (!zone) return std::unexpected(zone.error());
  const std::int64_t utc = chr::duration_cast<chr::seconds>(now.time_since_epoch()).count();
  const std::int64_t local = utc + zone->OffsetAt(utc);
  // Integer division rounds toward zero, which would put times before 1970 on the wrong day. The
  // second branch rounds down instead: local = -1 gives -86400 / 86400 = -1, the day before the
  // epoch.
  const chr::sys_days day{chr::days(local >= 0 ? local / 86400 : (local - 86399) / 86400)};
  return dateText(day - chr::days(2));
}

// Lists seven dates, newest first, starting at the frozen date and going back to T-8. The frozen
// text is parsed back into a day so that stepping over month and year ends is done by the calendar
// type.
std::expected<std::vector<std::string>, errors::Error> MonitorShopProductDateCandidates(
    chr::system_clock::time_point now) {
  auto frozen = FrozenShopProductDate(now);
  if (!frozen) return std::unexpected(frozen.error());
  auto day = parseDashedDate(*frozen);
  if (!day) return std::unexpected(errors::New("parse frozen T-2 shop-product date: " + *frozen));
  std::vector<std::string> out;
  for (int i = 0; i < 7; ++i) out.push_back(dateText(*day - chr::days(i)));
  return out;
}

// The shared identity members come first and the request's own members follow. An ordered JSON
// type is used, so the order of these assignments is the order in the written file.
OJ toJSON(const ShopProductFetchSpec& r) {
  OJ e = requestIdentityJSON(r);
  e["kind"] = r.kind;
  e["params"] = OJ(r.params);
  e["request_file"] = r.request_file;
  e["response_file"] = r.response_file;
  return e;
}

OJ toJSON(const ShopProductFetchPlan& plan) {
  OJ o = OJ::object();
  o["schema_version"] = plan.schema_version;
  o["stat_date"] = plan.stat_date;
  putPlanStoresAndRequests(o, plan);
  return o;
}

OJ toJSON(const ShopProductFetchResult& r) {
  OJ o = OJ::object();
  o["Spec"] = toJSON(r.Spec);
  o["Success"] = r.Success;
  o["Attempts"] = r.Attempts;
  // A missing record count is written as null and not as 0, which keeps "not reported" apart from
  // "reported as none".
  o["RecordCount"] = r.RecordCount ? OJ(*r.RecordCount) : OJ(nullptr);
  o["ItemCount"] = r.ItemCount;
  o["ValidItemCount"] = r.ValidItemCount;
  o["Error"] = r.Error;
  return o;
}

// Builds the whole plan in memory or returns the first error; nothing is fetched or written here.
// The date is settled first, then the competitor stores are checked, then the own store is added,
// and last one request is made per store.
std::expected<ShopProductFetchPlan, errors::Error> PlanShopProductFetchWithBoundOwnStore(
    const ctx::Context& context, std::string_view supplier_input_path, std::string_view own_store_url,
    std::string_view stat_date, bool include_bound_own_store, chr::system_clock::time_point now) {
  ShopProductFetchPlan plan;
  // Lowercasing lets "Latest" or " LATEST " select the frozen date; a dashed date has no letters
  // to change.
  std::string date = strutil::Lower(strutil::Trim(stat_date));
  if (date == "latest") {
    auto frozen = FrozenShopProductDate(now);
    if (!frozen) {
      return std::unexpected(errors::Wrap("resolve frozen T-2 shop-product date: " + frozen.error().Text(),
          frozen.error()));
    }
    date = *frozen;
  }
  if (!re2::RE2::FullMatch(date, isoDatePattern())) {
    return std::unexpected(errors::New("stat-date must be latest or yyyy-MM-dd"));
  }
  // The pattern above looks only at the shape, so a date such as 2023-02-30 needs this calendar
  // check.
  if (!parseDashedDate(date)) return std::unexpected(errors::New("stat-date must be latest or a valid calendar date"));
  plan.stat_date = date;
  auto input = readJSONAnyContext(context, supplier_input_path);
  if (!input) return std::unexpected(input.error());
  const Value* rows = extractSupplierRows(*input);
  // The null test has to come first, since the size tests read through the pointer. Zero rows and
  // more than five are both refused before any row is looked at.
  if (rows == nullptr || rows->empty() || rows->size() > 5) {
    return std::unexpected(errors::New("supplier input must contain between 1 and 5 competitor stores"));
  }
  // Two checks with different aims. The set of hosts catches the same store listed twice, and the
  // map catches two hosts that share one label. The label becomes the domain_id and part of the
  // response file name, so a shared label would make two requests use one file.
  std::map<std::string, std::string> hostByLabel;
  std::set<std::string> hosts;
  int i = 0;
  for (const Value& row : *rows) {
    // Counted from 1, so error messages give the row's position as a reader would count it.
    ++i;
    if (!row.is_object()) return std::unexpected(errors::New(fmt::format("supplier row {} is not an object", i)));
    auto store = normalizeVeltrixStore(
        firstString(row, {"store_url", "supplier_url", "company_url", "url", "minisiteUrl", "homepage"}));
    if (!store) {
      return std::unexpected(errors::Wrap(fmt::format("supplier row {}: {}", i, store.error().Text()), store.error()));
    }
    // A label already present with the same host is let through here, so that the next check can
    // report it as a duplicate and not as a collision.
    if (auto it = hostByLabel.find(store->label); it != hostByLabel.end() && it->second != store->host) {
      return std::unexpected(errors::New(fmt::format("supplier domain_id collision: {} maps to both {} and {}",
          store->label,
                                                     it->second, store->host)));
    }
    if (!hosts.insert(store->host).second) {
      return std::unexpected(errors::New("duplicate supplier domain " + store->host));
    }
    hostByLabel[store->label] = store->host;
    plan.stores.push_back({"competitor", store->host, store->label, "", ""});
  }
  if (!strutil::Trim(own_store_url).empty()) {
    auto own = normalizeVeltrixStore(own_store_url);
    if (!own) return std::unexpected(errors::Wrap("own store: " + own.error().Text(), own.error()));
    // The own store goes through the same two checks against the competitors, because it shares
    // their label and file name space.
    if (hosts.contains(own->host)) {
      return std::unexpected(errors::New("own store duplicates competitor domain " + own->host));
    }
    if (auto it = hostByLabel.find(own->label); it != hostByLabel.end() && it->second != own->host) {
      return std::unexpected(errors::New(fmt::format("own store domain_id collision: {} maps to both {} and {}",
          own->label,
                                                     it->second, own->host)));
    }
    // An explicit own-store URL takes precedence: the bound own store is added only in the other
    // branch, so a plan never holds both.
    plan.stores.push_back({"own_store", own->host, own->label, "", ""});
  } else if (include_bound_own_store) {
    // This store has no host or label. It is known by its object key and identity mode, and the
    // empty domain_id changes both the parameters and the file name in the loop below.
    plan.stores.push_back({std::string(kBoundOwnStoreRole), "", "", std::string(kBoundOwnStoreObjectKey),
                           std::string(kBoundOwnStoreIdentityMode)});
  }
  for (const ShopProductFetchStore& s : plan.stores) {
    ShopProductFetchSpec r;
    // Taken before the push, so the sequence starts at 0 and equals the request's index in the
    // plan.
    r.sequence = static_cast<std::int64_t>(plan.requests.size());
    r.role = s.role;
    r.domain = s.domain;
    r.domain_id = s.domain_id;
    r.object_key = s.object_key;
    r.identity_mode = s.identity_mode;
    r.params = Value::object();
    r.params["statisticsType"] = "day";
    r.params["statDate"] = plan.stat_date;
    // One page of 20 rows sorted downward is the entire request; no later pages are planned.
    r.params["pageNo"] = 1;
    r.params["pageSize"] = 20;
    r.params["orderBy"] = "crtOrd";
    r.params["orderModel"] = "DESC";
    // Left out for the bound own store, whose request therefore names no store at all.
    if (!s.domain_id.empty()) r.params["domain"] = s.domain_id;
    r.response_file = s.domain_id.empty() ? "shop-product-own-store-ranked20.json"
                                          : "shop-product-" + s.domain_id + "-ranked20.json";
    // The request file has the same name as the response file but lives under mcp-requests, so the
    // two cannot overwrite each other.
    r.request_file = pathutils::JoinPath("mcp-requests", r.response_file);
    plan.requests.push_back(std::move(r));
  }
  return plan;
}

// Checks the envelope, then the payload, then counts rows, and last compares the store identity.
// The partial argument is filled only on an identity mismatch, when the counts are already known;
// the other errors leave it untouched. It may be null.
std::expected<ShopProductInspection, errors::Error> InspectShopProductResponse(std::string_view response,
                                                                              std::string_view domain,
                                                                              std::string_view domain_id,
                                                                              ShopProductInspection* partial) {
  ShopProductInspection out;
  auto env = jsonstrict::Decode(response);
  if (!env) return std::unexpected(errors::New("parse shop_product response: " + env.error().message));
  if (!env->is_object()) return std::unexpected(toolAnswerShapeError("parse shop_product response: top level is not an object"));
  auto success = decodeRaw(jsonstrict::RawMember(response, "success"));
  // Only a JSON boolean true passes. A missing member, false or the string "true" all end in the
  // same error.
  if (!success || !success->is_boolean() || !success->get<bool>()) {
    return std::unexpected(errors::New("shop_product response envelope reports success=false"));
  }
  const std::string data = strutil::Trim(jsonstrict::RawMember(response, "data"));
  // A successful answer without data is valid and gives zero counts with no record count.
  if (data.empty() || data == "null") return out;
  auto payload = decodeRaw(data);
  if (!payload || !payload->is_object()) {
    return std::unexpected(toolAnswerShapeError("parse shop_product data payload: data is not an object"));
  }
  const std::string rowsRaw = strutil::Trim(jsonstrict::RawMember(data, "data"));
  std::vector<std::string_view> rows = jsonstrict::RawElements(rowsRaw);
  // An absent or null list is taken as having no rows, but any other type that is not an array is
  // an error, so a changed response shape is not mistaken for an empty store.
  if (!rowsRaw.empty() && rowsRaw != "null" && !(payload->contains("data") && (*payload)["data"].is_array())) {
    return std::unexpected(toolAnswerShapeError("parse shop_product data payload: data.data is not a list"));
  }
  for (std::string_view r : rows) {
    // One row that is not an object fails the whole response. parseShopProductRawFile is more
    // lenient and skips such rows.
    if (strutil::Trim(r).empty() || strutil::Trim(r).front() != '{') {
      return std::unexpected(toolAnswerShapeError("parse shop_product data payload: a row is not an object"));
    }
    ++out.item_count;
    RawRow row = rawRowOf(r);
    // A row counts as valid when it can be identified by an id or by a link that survives
    // normalization. Rows with neither still count in item_count, so the two numbers can differ.
    if (!firstRawText(row, {"id"}).empty() ||
        !normalizeShopProductURL(firstRawText(row, {"detailUrl", "productDetailUrl"})).empty()) {
      ++out.valid_item_count;
    }
  }
  // Stays empty when the member is missing or is not a non-negative integer; that is not treated
  // as an error.
  out.record_count = rawNonNegativeInt(jsonstrict::RawMember(data, "recordCount"));
  // Each of these members is optional, and one that is absent, blank or not a string proves
  // nothing. Every one that is present must agree with the requested store, so a single mismatch
  // is enough to fail.
  for (const char* key : {"domain", "domainId", "minisiteUrl"}) {
    auto it = payload->find(key);
    if (it == payload->end() || !it->is_string()) continue;
    const std::string v = strutil::Trim(it->get<std::string>());
    if (v.empty()) continue;
    out.identity_seen = true;
    // With no requested domain and no id, as for the bound own store, there is nothing to compare
    // with. The response's identity is then only noted as seen.
    if (strutil::Trim(domain).empty() && strutil::Trim(domain_id).empty()) continue;
    errors::Error fail;
    // A value with a dot or slash is read as a host or URL and must match both host and label. Any
    // other value is read as a bare id and compared without regard to case, so "Acme" matches
    // "acme".
    if (v.find('.') != std::string::npos || v.find('/') != std::string::npos) {
      auto store = normalizeVeltrixStore(v);
      if (!store || store->host != domain || store->label != domain_id) {
        fail = errors::New("shop_product response identity mismatch for " + std::string(domain));
      }
    } else if (!strutil::EqualFold(v, domain_id)) {
      fail = errors::New("shop_product response domainId mismatch: got " + v + " want " + std::string(domain_id));
    }
    if (fail) {
      // The copy is made before returning the error, so the caller can still report how many items
      // the mismatched response held.
      if (partial) *partial = out;
      return std::unexpected(fail);
    }
  }
  return out;
}

OJ toJSON(const ShopProductEvidenceOutput& e) {
  OJ o = OJ::object();
  o["schema_version"] = e.schema_version;
  o["request_scope"] = OJ(e.request_scope);
  o["requests"] = OJ::array();
  for (const auto& r : e.requests) {
    OJ row = storeIdentityJSON(r.role, r.domain, r.domain_id, r.object_key, r.identity_mode);
    row["status"] = r.status;
    // The member is omitted when no count is known, whereas the fetch result's JSON writes null
    // for the same case.
    if (r.record_count) row["record_count"] = *r.record_count;
    putText(row, "error", r.error);
    row["request_scope"] = OJ(r.request_scope);
    row["raw_files"] = r.raw_files;
    putText(row, "top_products_raw_file", r.top_products_raw_file);
    o["requests"].push_back(std::move(row));
  }
  return o;
}

// Ensures that a failed row has some reason after its "ranked20:" prefix even when the error text
// is blank.
std::string firstNonEmptyFetchError(std::string_view text) {
  std::string t = strutil::Trim(text);
  return t.empty() ? std::string("unknown_error") : t;
}

// Indexes results first by store key and then by kind. Results lacking either are dropped. When
// two share both, the later one in the list wins.
std::map<std::string, std::map<std::string, ShopProductFetchResult>> shopProductResultsByDomainKind(
    const std::vector<ShopProductFetchResult>& results) {
  std::map<std::string, std::map<std::string, ShopProductFetchResult>> out;
  for (const auto& r : results) {
    const std::string key = fetchObjectKey(r.Spec.role, r.Spec.domain, r.Spec.object_key);
    const std::string kind = strutil::Trim(r.Spec.kind);
    if (key.empty() || kind.empty()) continue;
    out[key][kind] = r;
  }
  return out;
}

// Produces one row per planned store, in plan order, whether or not a result came back for it, so
// a request that never finished shows up as failed and does not vanish. The second value counts
// rows by status.
std::expected<std::pair<ShopProductEvidenceOutput, std::map<std::string, std::int64_t>>, errors::Error>
BuildShopProductEvidence(const ShopProductFetchPlan& plan, const std::vector<ShopProductFetchResult>& results) {
  ShopProductEvidenceOutput e;
  e.request_scope = Value::object();
  e.request_scope["statistics_type"] = "day";
  e.request_scope["date_mode"] = "explicit";
  e.request_scope["order_by"] = "crtOrd";
  e.request_scope["order_model"] = "DESC";
  // All four statuses are seeded so that each has an entry even at zero. Nothing in this function
  // assigns "partial", so its count stays 0 here.
  std::map<std::string, std::int64_t> counts = {
      {"success_with_data", 0}, {"success_empty", 0}, {"partial", 0}, {"failed", 0}};
  const auto grouped = shopProductResultsByDomainKind(results);
  for (const ShopProductFetchStore& s : plan.stores) {
    // Positional initialization: the values must follow the member order of the row type. The
    // status starts empty and is set by the branches below.
    ShopProductEvidenceOutputRow row{s.role, s.domain, s.domain_id, s.object_key, s.identity_mode, "", std::nullopt,
                                     "", e.request_scope, {}, ""};
    // Points into grouped, which outlives the loop and is not changed, so the pointer stays valid
    // while the row is built.
    const ShopProductFetchResult* result = nullptr;
    if (auto it = grouped.find(fetchObjectKey(s.role, s.domain, s.object_key)); it != grouped.end()) {
      // The text must equal the kind carried by the result's spec; a result of another kind leaves
      // the store marked as not completed.
      if (auto k = it->second.find("ranked20"); k != it->second.end()) result = &k->second;
    }
    if (result != nullptr) {
      const Value& params = result->Spec.params;
      // These two values come from the request as it was really sent, not from the plan. A
      // parameter missing there is written as null.
      row.request_scope["statistics_type"] = params.contains("statisticsType") ? params["statisticsType"] : Value();
      row.request_scope["stat_date"] = params.contains("statDate") ? params["statDate"] : Value();
    }
    if (result == nullptr) {
      row.status = "failed";
      row.error = "ranked20:request_not_completed";
    } else if (!result->Success) {
      row.status = "failed";
      row.error = "ranked20:" + firstNonEmptyFetchError(result->Error);
    } else if (result->ItemCount > 0 || result->RecordCount.value_or(0) > 0) {
      // Either number is enough. If the page held no rows but the service reported a record count
      // of 37, the store still has data and its raw file is kept.
      row.status = "success_with_data";
      row.raw_files = {result->Spec.response_file};
      row.top_products_raw_file = result->Spec.response_file;
      row.record_count = result->RecordCount;
    } else {
      // An empty success names no raw file and carries no record count, so later reading has
      // nothing to open for it.
      row.status = "success_empty";
    }
    ++counts[row.status];
    e.requests.push_back(std::move(row));
  }
  return std::pair{std::move(e), std::move(counts)};
}

// --- reading evidence back ---

bool validShopProductStatus(std::string_view s) {
  // Wider than what BuildShopProductEvidence writes: "not_called" comes from the product-mode
  // document, and "partial" is accepted on reading as well. The comparison is exact, so callers
  // trim first.
  return s == "not_called" || s == "success_with_data" || s == "success_empty" || s == "failed" || s == "partial";
}

namespace {

// A non-negative integer given as a number, a quoted integer, null, "" or
// nothing (the last three read as 0); the flag says whether one was given.
std::expected<std::pair<std::int64_t, bool>, std::string> flexibleInt(std::string_view raw) {
  std::string t = strutil::Trim(raw);
  if (t.empty() || t == "null" || t == "\"\"") return std::pair<std::int64_t, bool>{0, false};
  if (t.front() == '"') {
    auto v = decodeRaw(t);
    if (!v || !v->is_string()) return std::unexpected("must be an integer, numeric string, null, or omitted");
    t = strutil::Trim(v->get<std::string>());
    // A quoted blank string is handled like "", as not given, so it does not reach the integer
    // parser and fail there.
    if (t.empty()) return std::pair<std::int64_t, bool>{0, false};
  }
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Decimals, a leading plus sign, trailing text, negatives and overflow are all refused, so "3"
  // passes while 3.0 does not.
  if (ec != std::errc() || p != t.data() + t.size() || n < 0) {
    return std::unexpected("must be a non-negative integer, numeric string, null, or omitted");
  }
  return std::pair<std::int64_t, bool>{n, true};
}

// Absent, null and undecodable members all read as "". Only a decoded value of another type raises
// the flag. The flag is never cleared here, so one variable can collect the outcome of many calls.
std::string rawText(const RawRow& row, const char* key, bool* bad) {
  auto it = row.find(key);
  if (it == row.end()) return "";
  auto v = decodeRaw(it->second);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) {
    *bad = true;
    return "";
  }
  return v->get<std::string>();
}

// Follows the same rules as rawText for a list of strings. On the first element that is not a
// string it stops with the flag set, and the entries gathered so far should not be used.
std::vector<std::string> rawTextList(const RawRow& row, const char* key, bool* bad) {
  std::vector<std::string> out;
  auto it = row.find(key);
  if (it == row.end()) return out;
  auto v = decodeRaw(it->second);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) {
    *bad = true;
    return out;
  }
  for (const Value& e : *v) {
    if (!e.is_string()) {
      *bad = true;
      return out;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Turns the status file into typed requests, checking types but not meaning. Statuses, domains and
// duplicates are left to ValidateShopProductEvidence, which also deals with a document that has no
// requests.
std::expected<DecodedShopProductEvidence, errors::Error> decodeShopProductEvidence(std::string_view bytes) {
  const std::string trimmed = strutil::Trim(bytes);
  if (trimmed.empty() || trimmed.front() != '{') {
    return std::unexpected(errors::New(
        "parse shop_product status JSON: top level must be an object containing requests"));
  }
  auto doc = jsonstrict::Decode(trimmed);
  if (!doc) return std::unexpected(errors::New("parse shop_product status JSON: " + doc.error().message));
  DecodedShopProductEvidence out;
  Value whole = Value::parse(trimmed);
  // A missing or null version leaves the default in place; only a value of another type is
  // refused.
  if (whole.contains("schema_version")) {
    if (!whole["schema_version"].is_string() && !whole["schema_version"].is_null()) {
      return std::unexpected(errors::New("parse shop_product status JSON: schema_version must be a string"));
    }
    if (whole["schema_version"].is_string()) out.schema_version = whole["schema_version"].get<std::string>();
  }
  if (whole.contains("request_scope") && !whole["request_scope"].is_null()) {
    if (!whole["request_scope"].is_object()) {
      return std::unexpected(errors::New("parse shop_product status JSON: request_scope must be an object"));
    }
    out.request_scope = whole["request_scope"];
  }
  // The rows are cut from the original text instead of the parsed tree, so each member can be
  // examined in its raw form by the helpers above.
  const std::string rowsRaw = strutil::Trim(jsonstrict::RawMember(trimmed, "requests"));
  if (!rowsRaw.empty() && rowsRaw != "null" && rowsRaw.front() != '[') {
    return std::unexpected(errors::New("parse shop_product status JSON: requests must be a list"));
  }
  int index = 0;
  for (std::string_view raw : jsonstrict::RawElements(rowsRaw)) {
    // The index in these messages starts at 0, while the validator numbers its requests from 1.
    // The same row is therefore requests[2] here and request 3 there.
    const std::string where = fmt::format("parse shop_product status JSON requests[{}]: ", index++);
    if (strutil::Trim(raw).empty() || strutil::Trim(raw).front() != '{') {
      return std::unexpected(errors::New(where + "must be an object"));
    }
    RawRow row = rawRowOf(raw);
    ShopProductRequest r;
    bool bad = false;
    r.role = rawText(row, "role", &bad);
    r.domain = rawText(row, "domain", &bad);
    r.domain_id = rawText(row, "domain_id", &bad);
    r.object_key = rawText(row, "object_key", &bad);
    r.identity_mode = rawText(row, "identity_mode", &bad);
    r.status = rawText(row, "status", &bad);
    r.error = rawText(row, "error", &bad);
    // File names and the strategy are trimmed on reading. Role and status are kept as written, and
    // the validator trims them where it uses them.
    r.sample_strategy = strutil::Trim(rawText(row, "sample_strategy", &bad));
    r.top_products_raw_file = strutil::Trim(rawText(row, "top_products_raw_file", &bad));
    r.sample_levels = rawTextList(row, "sample_levels", &bad);
    r.raw_files = rawTextList(row, "raw_files", &bad);
    r.premium_sample_raw_files = rawTextList(row, "premium_sample_raw_files", &bad);
    if (auto it = row.find("request_scope"); it != row.end()) {
      auto v = decodeRaw(it->second);
      if (v && v->is_object()) {
        r.request_scope = *v;
      } else if (!v || !v->is_null()) {
        bad = true;
      }
    }
    // Tested once after all the text members, so the message names the row but not the member at
    // fault.
    if (bad) return std::unexpected(errors::New(where + "a member has the wrong type"));
    if (auto it = row.find("pages"); it != row.end()) {
      auto n = flexibleInt(it->second);
      if (!n) return std::unexpected(errors::New(where + "pages " + n.error()));
      r.pages = n->first;
    }
    if (auto it = row.find("record_count"); it != row.end()) {
      auto n = flexibleInt(it->second);
      if (!n) return std::unexpected(errors::New(where + "record_count " + n.error()));
      r.record_count = n->first;
      // Keeps a given 0 apart from null, "" or nothing, all of which also store 0 as the count.
      r.record_count_present = n->second;
    }
    out.requests.push_back(std::move(r));
  }
  return out;
}

// Helps explain a document without the expected root key. It names the one other key present,
// ignoring three common header keys: {"schema_version":"1.0","rows":[]} gives "rows". With several
// candidates it returns "", because picking one would be a guess.
std::string unexpectedRootKey(std::string_view bytes, std::string_view expected) {
  auto v = decodeRaw(bytes);
  if (!v || !v->is_object() || v->contains(std::string(expected))) return "";
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) {
    if (k != "schema_version" && k != "request_scope" && k != "metadata") keys.push_back(k);
  }
  return keys.size() == 1 ? keys.front() : "";
}

// Also accepts values that are not strings and returns their formatted text, so a run id stored as
// a number can still be compared.
std::string stringFromMap(const Value& map, std::string_view key) {
  if (!map.is_object()) return "";
  auto it = map.find(std::string(key));
  if (it == map.end() || it->is_null()) return "";
  return strutil::Trim(formatValue(*it));
}

OJ toJSON(const ShopProductTopItem& item) {
  OJ o = OJ::object();
  o["domain"] = item.domain;
  putText(o, "product_id", item.product_id);
  o["product_name"] = item.product_name;
  putText(o, "product_url", item.product_url);
  o["draft_order_index"] = item.draft_order_index;
  return o;
}

// Picks the strongest identity available: id, then link, then name. The prefix keeps an id of 123
// from matching a product named 123. Links and names are lowercased so that differing case still
// merges. An empty key means the item cannot be identified.
std::string shopProductItemKey(const ShopProductTopItem& item) {
  if (!item.product_id.empty()) return "id:" + item.product_id;
  if (!item.product_url.empty()) return "url:" + strutil::Lower(item.product_url);
  if (!item.product_name.empty()) return "name:" + strutil::Lower(item.product_name);
  return "";
}

// Resolves a file name from the evidence against the directory of the evidence file and refuses
// anything outside it. The test is made twice, once on the written path and once on the real path.
std::expected<std::string, errors::Error> resolveShopProductRawFile(const std::string& evidence_path,
                                                                    std::string_view name) {
  namespace fs = std::filesystem;
  const std::string n = strutil::Trim(name);
  if (n.empty()) return std::unexpected(errors::New("raw file path is empty"));
  std::error_code ec;
  const fs::path base = fs::absolute(fs::path(evidence_path).parent_path(), ec).lexically_normal();
  if (ec) return std::unexpected(errors::New("raw file escapes status directory"));
  fs::path candidate = fs::path(n).is_absolute() ? fs::path(n) : base / n;
  candidate = fs::absolute(candidate, ec).lexically_normal();
  if (ec) return std::unexpected(errors::New("raw file escapes status directory"));
  // After normalization a path outside the base starts with "..": "a/../b.json" becomes b.json and
  // passes, while "../b.json" fails. Comparing with "../" and not just ".." keeps a file named
  // "..notes" acceptable.
  const fs::path rel = candidate.lexically_relative(base);
  const std::string relText = rel.string();
  if (rel.empty() || relText == ".." || relText.starts_with("../")) {
    return std::unexpected(errors::New("raw file escapes status directory"));
  }
  struct stat st {};
  // stat follows symbolic links, so the type and size tested are those of the target and not of
  // the link.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxShopProductFileBytes) {
    return std::unexpected(errors::New("raw file does not exist, is not regular, or is too large"));
  }
  // A link inside the directory may point elsewhere, which the written path cannot show. Both
  // sides are made canonical before comparing; if only the file were, a linked base directory
  // would make every file look outside.
  const fs::path realBase = fs::canonical(base, ec);
  if (ec) return std::unexpected(errors::FromErrno("realpath", base.string(), ec.value()));
  const fs::path realFile = fs::canonical(candidate, ec);
  if (ec) return std::unexpected(errors::FromErrno("realpath", candidate.string(), ec.value()));
  const std::string realRel = realFile.lexically_relative(realBase).string();
  if (realRel.empty() || realRel == ".." || realRel.starts_with("../")) {
    return std::unexpected(errors::New("raw file symlink escapes status directory"));
  }
  // Returns the canonical path that was checked, so the reader opens that one and not the name
  // given in the evidence.
  return realFile.string();
}

// Reads the ranked items of one raw response. Text that is not a JSON object is an error, but an
// unsuccessful envelope or empty data simply gives no items. Rows that can't be used are skipped
// one by one.
std::expected<std::vector<ShopProductTopItem>, errors::Error> parseShopProductRawFile(const ctx::Context& context,
                                                                                      const std::string& path,
                                                                                      std::string_view domain) {
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(bytes.error());
  auto env = jsonstrict::Decode(*bytes);
  if (!env || !env->is_object()) return std::unexpected(errors::New("parse shop_product raw file: not a JSON object"));
  std::vector<ShopProductTopItem> items;
  auto success = decodeRaw(jsonstrict::RawMember(*bytes, "success"));
  const std::string data = strutil::Trim(jsonstrict::RawMember(*bytes, "data"));
  if (!success || !success->is_boolean() || !success->get<bool>() || data.empty() || data == "null") return items;
  if (data.front() != '{') {
    return std::unexpected(errors::New("parse shop_product data payload: data is not an object"));
  }
  const std::string rows = strutil::Trim(jsonstrict::RawMember(data, "data"));
  for (std::string_view raw : jsonstrict::RawElements(rows)) {
    if (strutil::Trim(raw).empty() || strutil::Trim(raw).front() != '{') continue;
    RawRow row = rawRowOf(raw);
    auto it = row.find("crtOrd");
    // The order index is what ranks the items, so a row without a readable one is dropped and not
    // ranked as 0. A real 0 is kept.
    auto crt = it == row.end() ? std::nullopt : rawNonNegativeInt64(it->second);
    if (!crt) continue;
    ShopProductTopItem item;
    item.domain = std::string(domain);
    item.product_id = firstRawText(row, {"id", "productId", "product_id"});
    item.product_name = firstRawText(row, {"prodName", "subject", "productName"});
    // The id stands in for a missing name, so an item known only by its link is the one case left
    // with an empty name.
    if (item.product_name.empty()) item.product_name = item.product_id;
    item.product_url = normalizeShopProductURL(firstRawText(row, {"detailUrl", "productDetailUrl", "productUrl"}));
    item.draft_order_index = *crt;
    if (shopProductItemKey(item).empty()) continue;
    items.push_back(std::move(item));
  }
  return items;
}

// Merges the items of several raw files and returns the best five. A file that fails costs only a
// warning, so the others still count.
ShopProductTopItems loadShopProductTopItems(const ctx::Context& context, const std::string& evidence_path,
                                            std::string_view domain, const std::vector<std::string>& raw_files) {
  ShopProductTopItems out;
  std::map<std::string, ShopProductTopItem> merged;
  const std::string d(domain);
  for (const std::string& name : raw_files) {
    if (ContextErr(context)) {
      // Cancellation stops the reading but not the result: items merged so far are still sorted
      // and returned along with this warning.
      out.warnings.push_back("shop_product_raw_file_context_cancelled:" + d);
      break;
    }
    auto resolved = resolveShopProductRawFile(evidence_path, name);
    if (!resolved) {
      // The warning carries just the base name, so directory paths from the evidence do not end up
      // in the output.
      out.warnings.push_back("shop_product_raw_file_invalid:" + d + ":" +
                             std::string(pathutils::BaseName(strutil::Trim(name))));
      continue;
    }
    auto items = parseShopProductRawFile(context, *resolved, domain);
    if (!items) {
      out.warnings.push_back("shop_product_raw_file_unreadable:" + d + ":" + std::string(pathutils::BaseName(
          *resolved)));
      continue;
    }
    for (auto& item : *items) {
      const std::string key = shopProductItemKey(item);
      if (key.empty()) continue;
      auto it = merged.find(key);
      if (it == merged.end()) {
        merged.emplace(key, std::move(item));
      } else if (item.draft_order_index > it->second.draft_order_index) {
        it->second = std::move(item);
      }
    }
  }
  for (auto& [k, item] : merged) out.items.push_back(std::move(item));
  // Highest index first. The further comparisons settle ties by name, id and link, so the order,
  // and with it which items survive the cut to five, does not depend on the order of the files.
  std::sort(out.items.begin(), out.items.end(), [](const ShopProductTopItem& a, const ShopProductTopItem& b) {
    if (a.draft_order_index != b.draft_order_index) return a.draft_order_index > b.draft_order_index;
    if (a.product_name != b.product_name) return a.product_name < b.product_name;
    if (a.product_id != b.product_id) return a.product_id < b.product_id;
    return a.product_url < b.product_url;
  });
  if (out.items.size() > 5) out.items.resize(5);
  return out;
}

// Derives which stores the evidence must cover from the collect result. The same function feeds
// both the validator and the product-mode writer, so the two agree on the set.
ExpectedShopProductDomains expectedShopProductDomains(const AnalysisResult& result) {
  ExpectedShopProductDomains out;
  std::set<std::string> set;
  for (const StoreBenchmark& s : result.Stores) {
    std::string d = domainFromShopValue(s.Candidate.StoreURL);
    if (d.empty()) d = domainFromShopValue(s.Profile.StoreURL);
    if (!d.empty()) set.insert(d);
  }
  // Products are consulted only when no store gave a domain; the two sources are never mixed.
  if (set.empty()) {
    for (const Product& p : result.Products) {
      std::string d = domainFromShopValue(p.StoreURL);
      if (!d.empty()) set.insert(d);
    }
  }
  // Copying from a set leaves the list sorted and free of duplicates. The validator's binary
  // search depends on that order.
  out.competitors.assign(set.begin(), set.end());
  if (result.OwnStore) {
    out.own = domainFromShopValue(result.OwnStore->Candidate.StoreURL);
    if (out.own.empty()) out.own = domainFromShopValue(result.OwnStore->Profile.StoreURL);
  } else if (result.OwnProduct) {
    out.own = domainFromShopValue(result.OwnProduct->StoreURL);
  }
  return out;
}

// Only the number of top items per store is written; the items themselves stay in the struct.
OJ toJSON(const ShopProductEvidenceValidation& v) {
  OJ o = OJ::object();
  o["status_path"] = v.status_path;
  o["request_count"] = v.request_count;
  putText(o, "snapshot_run_id", v.snapshot_run_id);
  o["expected_domains"] = v.expected_domains;
  o["actual_domains"] = v.actual_domains;
  o["warnings"] = v.warnings;
  o["degraded_domains"] = v.degraded_domains;
  o["statuses"] = OJ(v.statuses);
  o["top_product_counts"] = OJ(v.top_product_counts);
  return o;
}

// Errors are for evidence that does not belong to this run: wrong run id, wrong stores, duplicates
// or unknown values. Stores whose fetch failed or was partial pass with a warning and are listed
// as degraded.
std::expected<ShopProductEvidenceValidation, errors::Error> ValidateShopProductEvidence(const ctx::Context& context,
                                                                                      const std::string& path,
                                                                                      const AnalysisResult& result) {
  ShopProductEvidenceValidation v;
  v.snapshot_run_id = result.Metadata.RunID;
  auto expanded = expandPath(path);
  if (!expanded) return std::unexpected(expanded.error());
  struct stat st {};
  // The size is checked before the file is read, so an oversized file is never loaded into memory.
  if (::stat(expanded->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxShopProductFileBytes) {
    return std::unexpected(errors::New("shop_product status JSON does not exist or is too large: " + path));
  }
  auto bytes = readFileContext(context, *expanded);
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = decodeShopProductEvidence(*bytes);
  if (!doc) return std::unexpected(doc.error());
  v.status_path = *expanded;
  v.request_count = static_cast<std::int64_t>(doc->requests.size());
  if (doc->requests.empty()) {
    // A lone unfamiliar root key suggests that another kind of document was passed, so the message
    // names it.
    if (std::string key = unexpectedRootKey(*bytes, "requests"); !key.empty()) {
      return std::unexpected(errors::New("shop_product status JSON expected root key \"requests\", found " +
          strutil::Quote(key)));
    }
    return std::unexpected(errors::New("shop_product status JSON must contain requests"));
  }
  const std::string runID = strutil::Trim(result.Metadata.RunID);
  // The binding is optional: evidence without a snapshot_run_id in its scope is accepted, but one
  // that is present must equal this run's id.
  if (std::string bound = stringFromMap(doc->request_scope, "snapshot_run_id"); !bound.empty() && bound != runID) {
    return std::unexpected(errors::New("shop_product snapshot run_id mismatch: got " + bound + ", want " + runID));
  }
  const ExpectedShopProductDomains expected = expectedShopProductDomains(result);
  v.expected_domains = expected.competitors;
  const bool productMode = strutil::Lower(strutil::Trim(result.Metadata.Mode)) == "product";
  const ShopProductRequest* ownRow = nullptr;
  std::map<std::string, const ShopProductRequest*> competitors;
  int n = 0;
  for (const ShopProductRequest& row : doc->requests) {
    ++n;
    const std::string role = strutil::Trim(row.role), status = strutil::Trim(row.status);
    if (!validShopProductStatus(status)) {
      return std::unexpected(errors::New(fmt::format("invalid shop_product status \"{}\" for request {}", status, n)));
    }
    const std::string domain = domainFromShopValue(row.domain);
    const std::string key = fetchObjectKey(role, domain, row.object_key);
    // Only the bound own store may lack a domain, since it is known by its object key instead. For
    // any other row a missing domain would leave nothing to match against the expected stores.
    if (key.empty() || (domain.empty() && !isBoundOwnStore(role, row.object_key, row.identity_mode))) {
      return std::unexpected(errors::New(fmt::format("shop_product request {} has invalid domain", n)));
    }
    const std::string label = domain.empty() ? key : domain;
    v.actual_domains.push_back(label);
    if (status == "not_called") {
      // Outside product mode every store is expected to have been requested, so this status is an
      // error there and only a warning in product mode.
      if (!productMode) return std::unexpected(errors::New("shop_product was not called for " + label));
      v.warnings.push_back("shop_product_not_called:" + label);
      v.degraded_domains.push_back(label);
    } else if (status == "failed" || status == "partial") {
      v.warnings.push_back("shop_product_" + status + ":" + label);
      v.degraded_domains.push_back(label);
    }
    v.statuses[label] = status;
    if (role == "own_store") {
      if (ownRow) return std::unexpected(errors::New("duplicate own_store shop_product status"));
      // Points into doc->requests, as the competitors map does. That vector must not be changed or
      // moved until the last loop is done.
      ownRow = &row;
    } else if (role == "competitor") {
      if (!competitors.emplace(domain, &row).second) {
        return std::unexpected(errors::New("duplicate shop_product competitor status for " + domain));
      }
    } else {
      return std::unexpected(errors::New("invalid shop_product role " + strutil::Quote(role)));
    }
  }
  // This loop finds expected stores that are missing and the next one finds stores that were not
  // expected. Together they require the two sets to be equal, so at() further down cannot fail.
  for (const std::string& d : expected.competitors) {
    if (!competitors.contains(d)) {
      return std::unexpected(errors::New("missing shop_product status for competitor " + d));
    }
  }
  for (const auto& [d, row] : competitors) {
    if (!std::binary_search(expected.competitors.begin(), expected.competitors.end(), d)) {
      return std::unexpected(errors::New("shop_product object drift: unexpected competitor " + d));
    }
  }
  // With a known own domain, a bound row without a domain does not satisfy this check, because the
  // domains must be equal. With none known, an own row is accepted only if it is the bound kind.
  if (!expected.own.empty()) {
    if (!ownRow) return std::unexpected(errors::New("missing own_store shop_product status for " + expected.own));
    const std::string got = domainFromShopValue(ownRow->domain);
    if (got != expected.own) {
      return std::unexpected(errors::New("shop_product own_store object drift: got " + got + ", want " + expected.own));
    }
  } else if (ownRow && !isBoundOwnStore(ownRow->role, ownRow->object_key, ownRow->identity_mode)) {
    return std::unexpected(errors::New("shop_product object drift: unexpected own_store " + ownRow->domain));
  }
  for (const std::string& d : expected.competitors) {
    const ShopProductRequest& row = *competitors.at(d);
    const std::string status = strutil::Trim(row.status);
    // These two statuses carry no items to read, so such stores get no entry in the counts, which
    // differs from an entry of 0.
    if (status == "failed" || status == "success_empty") continue;
    // The file named for top products wins over the general list, which serves only when no such
    // file is named.
    const std::vector<std::string> files =
        row.top_products_raw_file.empty() ? row.raw_files : std::vector<std::string>{row.top_products_raw_file};
    ShopProductTopItems top = loadShopProductTopItems(context, v.status_path, d, files);
    v.warnings.insert(v.warnings.end(), top.warnings.begin(), top.warnings.end());
    v.top_product_counts[d] = static_cast<std::int64_t>(top.items.size());
    // Files were named and yet no ranked item came out of them. The status remains a success and
    // only this warning records the gap.
    if (status == "success_with_data" && !files.empty() && top.items.empty()) {
      v.warnings.push_back("shop_product_crt_ord_unavailable:" + d);
    }
    v.top_products[d] = std::move(top.items);
  }
  // Sorting comes last, after the final warnings are added, so that equal input gives equal output
  // whatever the order of the requests.
  std::sort(v.warnings.begin(), v.warnings.end());
  std::sort(v.degraded_domains.begin(), v.degraded_domains.end());
  std::sort(v.actual_domains.begin(), v.actual_domains.end());
  return v;
}

// Writes a placeholder status document for a product run, in which ranked shop products are not
// fetched. Each expected store gets a not_called row, so the document has the rows that
// ValidateShopProductEvidence looks for.
std::expected<std::string, errors::Error> WriteProductModeShopProductEvidence(const ctx::Context& context,
                                                                              const std::string& path,
                                                                              const AnalysisResult& result) {
  if (strutil::Lower(strutil::Trim(result.Metadata.Mode)) != "product") {
    return std::unexpected(errors::New("shop_product product-mode sidecar requires a product snapshot"));
  }
  const ExpectedShopProductDomains expected = expectedShopProductDomains(result);
  // With no store to report, nothing is written and the empty string tells the caller so. This is
  // not an error, so a caller must test for it before using the result as a path.
  if (expected.competitors.empty() && expected.own.empty()) return std::string();
  OJ doc = OJ::object();
  doc["schema_version"] = "1.0";
  OJ scope = OJ::object();
  scope["mode"] = "product";
  // The validator compares this value with the run id of the result it is given, which ties the
  // document to this one snapshot.
  scope["snapshot_run_id"] = result.Metadata.RunID;
  scope["input_fingerprint"] = result.Metadata.InputFingerprint;
  doc["request_scope"] = std::move(scope);
  doc["requests"] = OJ::array();
  auto row = [](const std::string& role, const std::string& domain) {
    OJ r = OJ::object();
    r["role"] = role;
    r["domain"] = domain;
    // This status passes validation only in product mode, which is why the mode is checked at the
    // top before anything is built.
    r["status"] = "not_called";
    r["error"] = "product_mode_ranked_shop_product_not_collected";
    return r;
  };
  for (const std::string& d : expected.competitors) doc["requests"].push_back(row("competitor", d));
  if (!expected.own.empty()) doc["requests"].push_back(row("own_store", expected.own));
  auto expanded = expandPath(path);
  if (!expanded) return std::unexpected(expanded.error());
  if (auto wrote = writeJSONAtomicContext(context, *expanded, doc); !wrote) return std::unexpected(wrote.error());
  // Returns the expanded path, the place where the document was really written, and not the path
  // as given.
  return *expanded;
}

}  // namespace sellbox::competitoranalysis
