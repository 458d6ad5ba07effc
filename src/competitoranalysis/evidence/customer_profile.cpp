// Customer profiles of the competitor stores: the fetch plan of one request per store and dimension (country,
// byr_identity, source, shop_keyword, in that order), the reading of a tool response, normalised profile items,
// the evidence of the outcomes, and the summary with its coverage check against the stores of a run.
#include "competitoranalysis/evidence/customer_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "competitoranalysis/evidence/json_out.hpp"
#include "competitoranalysis/evidence/shop_product_summary.hpp"
#include "competitoranalysis/evidence/supplier_metrics.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "competitoranalysis/shared/vocabulary.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using OJ = nlohmann::ordered_json;

// Made on first use and never destroyed, so no start or exit pays for it.
const std::vector<std::string>& kStoreURLKeys() {
  // The fetch plan and the coverage check both look up a supplier row's URL through this list, so
  // they agree on which store a row means. A key added here takes effect in both.
  static const auto* value =
      new std::vector<std::string>{"store_url", "supplier_url", "company_url", "url", "minisiteUrl", "homepage"};
  return *value;
}

// The match is exact: "byr_identity" is known, while the dashed form used in file names is not.
bool knownDimension(std::string_view d) {
  const auto& dims = customerProfileDimensions();
  return std::find(dims.begin(), dims.end(), d) != dims.end();
}

// These three words are also the keys of the counts in BuildCustomerProfileEvidence, so a new
// status has to be added in both places.
bool knownProfileStatus(std::string_view s) {
  return s == "success_with_data" || s == "success_empty" || s == "failed";
}

// For file names alone: byr_identity becomes byr-identity there, while the request itself keeps
// the underscore.
std::string dashed(std::string_view d) {
  std::string s(d);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// A member of the wrong JSON type while reading a record back.
struct ProfileTypeError {
  // Ends up in the error text. The readers below throw this type, so whoever calls them must catch
  // it, as the evidence reader and the summary decoder do.
  std::string field;
};

// Absent and null both read as "", and any other non-string throws. Callers first check that obj
// is an object, because find on another JSON type finds nothing and every field would pass as
// absent.
std::string textOf(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw ProfileTypeError{key};
  return it->get<std::string>();
}

std::int64_t intOf(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // A number written as 3.0 is parsed as floating point and is refused here, even though its value
  // is whole.
  if (!it->is_number_integer() && !it->is_number_unsigned()) throw ProfileTypeError{key};
  return it->get<std::int64_t>();
}

std::optional<double> numberOf(const Value& obj, const char* key) {
  auto it = obj.find(key);
  // No value is kept apart from a measured 0, so an absent share is not read back as a share of
  // zero.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw ProfileTypeError{key};
  return it->get<double>();
}

// Returns a reference to the list in the document or to `empty`. The caller must keep `empty`
// alive while it loops, so it passes a named value and not a temporary.
const Value& listOf(const Value& obj, const char* key, const Value& empty) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return empty;
  if (!it->is_array()) throw ProfileTypeError{key};
  return *it;
}

// Reads back what toJSON writes for an item. It checks types but not ranges, so a share above 1 is
// accepted here although normalizeCustomerProfileItem would refuse it.
CustomerProfileItem decodeItem(const Value& v) {
  // The error names "items" for an entry of top3 too, since both lists are read through this
  // function.
  if (!v.is_object()) throw ProfileTypeError{"items"};
  CustomerProfileItem i;
  i.raw_label = textOf(v, "raw_label");
  i.display_label = textOf(v, "display_label");
  i.share = numberOf(v, "share");
  i.query_raw = textOf(v, "query_raw");
  i.query_normalized = textOf(v, "query_normalized");
  i.pv = numberOf(v, "pv");
  i.shop_uv = numberOf(v, "shop_uv");
  i.pv_crc = numberOf(v, "pv_crc");
  i.visit_product_count = numberOf(v, "visit_product_count");
  return i;
}

// Collects the stores of one plan and refuses those that would clash. One builder serves
// competitors and own store, so an own store that is also listed as a competitor is caught as a
// duplicate. It writes into the caller's plan, which must outlive it.
struct PlanBuilder {
  CustomerProfileFetchPlan& plan;
  std::set<std::string> hosts;
  std::map<std::string, std::string> hostByLabel;

  std::expected<void, errors::Error> add(std::string_view url, const std::string& role) {
    auto store = normalizeVeltrixStore(url);
    if (!store) return std::unexpected(store.error());
    if (hosts.contains(store->host)) {
      return std::unexpected(errors::New("duplicate customer profile domain " + store->host));
    }
    // The label becomes the domainId parameter and part of the file names. Two hosts with the
    // label acme would both claim customer-profile-acme-country.json, so the second one is
    // refused.
    if (auto it = hostByLabel.find(store->label); it != hostByLabel.end() && it->second != store->host) {
      return std::unexpected(errors::New(fmt::format("customer profile domain_id collision: {} maps to both {} and {}",
                                                     store->label, it->second, store->host)));
    }
    // State changes start here, after the checks, so a refused URL leaves builder and plan as they
    // were.
    hosts.insert(store->host);
    hostByLabel[store->label] = store->host;
    // The last two fields, object key and identity mode, stay empty for a store known by its
    // domain; the bound own store is the one that uses them.
    plan.stores.push_back({role, store->host, store->label, "", ""});
    return {};
  }
};

}  // namespace

const std::array<std::string_view, 4>& customerProfileDimensions() {
  // The order here fixes the order of requests and with it their sequence numbers.
  static const std::array<std::string_view, 4> dims = {"country", "byr_identity", "source", "shop_keyword"};
  return dims;
}

OJ toJSON(const CustomerProfileFetchPlan& plan) {
  OJ o = OJ::object();
  o["schema_version"] = plan.schema_version;
  o["window"] = plan.window;
  o["terminal_type"] = plan.terminal_type;
  putPlanStoresAndRequests(o, plan);
  return o;
}

OJ toJSON(const CustomerProfileFetchSpec& r) {
  OJ o = requestIdentityJSON(r);
  o["dimension"] = r.dimension;
  o["params"] = r.params;
  o["request_file"] = r.request_file;
  o["response_file"] = r.response_file;
  return o;
}

OJ toJSON(const CustomerProfileFetchResult& r) {
  OJ o = OJ::object();
  o["spec"] = toJSON(r.spec);
  o["success"] = r.success;
  o["attempts"] = r.attempts;
  o["item_count"] = r.item_count;
  putText(o, "error", r.error);
  return o;
}

OJ toJSON(const CustomerProfileEvidence& e) {
  OJ o = OJ::object();
  o["schema_version"] = e.schema_version;
  o["request_scope"] = e.request_scope;
  // Set to an array up front, so that evidence without rows is written with an empty list and not
  // with the key missing.
  o["requests"] = OJ::array();
  for (const auto& r : e.requests) {
    OJ row = storeIdentityJSON(r.role, r.domain, r.domain_id, r.object_key, r.identity_mode);
    row["dimension"] = r.dimension;
    row["status"] = r.status;
    row["attempts"] = r.attempts;
    putText(row, "raw_file", r.raw_file);
    putText(row, "error", r.error);
    o["requests"].push_back(std::move(row));
  }
  return o;
}

OJ toJSON(const CustomerProfileItem& i) {
  OJ o = OJ::object();
  o["raw_label"] = i.raw_label;
  o["display_label"] = i.display_label;
  putNumber(o, "share", i.share);
  putText(o, "query_raw", i.query_raw);
  putText(o, "query_normalized", i.query_normalized);
  putNumber(o, "pv", i.pv);
  putNumber(o, "shop_uv", i.shop_uv);
  putNumber(o, "pv_crc", i.pv_crc);
  putNumber(o, "visit_product_count", i.visit_product_count);
  return o;
}

OJ toJSON(const CustomerProfileSummary& s) {
  OJ o = OJ::object();
  o["schema_version"] = s.schema_version;
  o["window"] = s.window;
  o["terminal_type"] = s.terminal_type;
  o["status_path"] = s.status_path;
  o["stores"] = OJ::array();
  for (const auto& st : s.stores) {
    OJ e = OJ::object();
    e["role"] = st.role;
    putText(e, "domain", st.domain);
    putText(e, "object_key", st.object_key);
    putText(e, "identity_mode", st.identity_mode);
    OJ dims = OJ::object();
    for (const auto& [name, d] : st.dimensions) {
      OJ x = OJ::object();
      x["status"] = d.status;
      x["total_items"] = d.total_items;
      x["items"] = OJ::array();
      for (const auto& i : d.items) x["items"].push_back(toJSON(i));
      // Repeats the leading entries of items, so that a reader of the short list needs no sorting
      // of its own.
      x["top3"] = OJ::array();
      for (const auto& i : d.top3) x["top3"].push_back(toJSON(i));
      putText(x, "error", d.error);
      dims[name] = std::move(x);
    }
    e["dimensions"] = std::move(dims);
    o["stores"].push_back(std::move(e));
  }
  o["warnings"] = s.warnings;
  return o;
}

// Builds the plan store by store: competitors in input order, then the own store, each with one
// request per dimension. One bad row fails the whole plan, so there is no plan that covers part of
// the input.
std::expected<CustomerProfileFetchPlan, errors::Error> PlanCustomerProfileFetchWithBoundOwnStore(
    const ctx::Context& context, std::string_view supplier_input_path, std::string_view own_store_url,
    bool include_bound_own_store) {
  CustomerProfileFetchPlan plan;
  auto input = readJSONAnyContext(context, supplier_input_path);
  if (!input) return std::unexpected(input.error());
  const Value* rows = extractSupplierRows(*input);
  // The limit of five counts competitors alone. With an own store added the plan has at most six
  // stores and 24 requests.
  if (rows == nullptr || rows->empty() || rows->size() > 5) {
    return std::unexpected(errors::New("supplier input must contain between 1 and 5 competitor stores"));
  }
  PlanBuilder builder{plan, {}, {}};
  int i = 0;
  for (const Value& row : *rows) {
    // Rows are counted from 1 in the error messages.
    ++i;
    if (!row.is_object()) return std::unexpected(errors::New(fmt::format("supplier row {} is not an object", i)));
    if (auto added = builder.add(firstString(row, kStoreURLKeys()), "competitor"); !added) {
      return std::unexpected(errors::Wrap(fmt::format("supplier row {}: {}", i, added.error().Text()), added.error()));
    }
  }
  // A given own URL wins over the bound own store, which is added just when the URL is blank and
  // the caller asked for it.
  if (!strutil::Trim(own_store_url).empty()) {
    if (auto added = builder.add(own_store_url, "own_store"); !added) {
      return std::unexpected(errors::Wrap("own store: " + added.error().Text(), added.error()));
    }
  } else if (include_bound_own_store) {
    // Bypasses the builder, because this store has no domain whose host or label could be checked.
    // It is identified by its object key and mode instead.
    plan.stores.push_back({std::string(kBoundOwnStoreRole), "", "", std::string(kBoundOwnStoreObjectKey),
                           std::string(kBoundOwnStoreIdentityMode)});
  }
  for (const auto& s : plan.stores) {
    for (std::string_view dim : customerProfileDimensions()) {
      CustomerProfileFetchSpec r;
      // The size before the push gives gapless numbers from 0. With two stores, "source" of the
      // second store is number 6. BuildCustomerProfileEvidence finds a request's result by this
      // number, so it must stay unique within a plan.
      r.sequence = static_cast<std::int64_t>(plan.requests.size());
      r.role = s.role;
      r.domain = s.domain;
      r.domain_id = s.domain_id;
      r.object_key = s.object_key;
      r.identity_mode = s.identity_mode;
      r.dimension = std::string(dim);
      Value params = Value::object();
      params["nd"] = plan.window;
      params["terminalType"] = plan.terminal_type;
      params["dimensionType"] = r.dimension;
      // The bound own store has no domain_id, so the parameter is left out instead of being sent
      // empty.
      if (!s.domain_id.empty()) params["domainId"] = s.domain_id;
      r.params = OJ(params);
      // The missing domain_id picks the own-store name, not the role. An own store given by URL
      // with the label acme gets customer-profile-acme-byr-identity.json, like a competitor would.
      r.response_file = s.domain_id.empty() ? "customer-profile-own-store-" + dashed(dim) + ".json"
                                            : "customer-profile-" + s.domain_id + "-" + dashed(dim) + ".json";
      // Request and response share one file name, with the request in the mcp-requests folder, so
      // a pair can be matched by name.
      r.request_file = pathutils::JoinPath("mcp-requests", r.response_file);
      plan.requests.push_back(std::move(r));
    }
  }
  return plan;
}

// Returns the items of one dimension as raw JSON text. The structure is checked on the parsed
// tree, but the pieces are cut from the response itself, so numbers keep the form they were
// written in. Missing or null data, an empty list and a missing dimension all mean no items, not
// an error.
std::expected<std::vector<std::string>, errors::Error> customerProfileResponseItems(std::string_view response,
                                                                                   std::string_view dimension) {
  if (!knownDimension(dimension)) {
    return std::unexpected(errors::New("unsupported customer profile dimension " + strutil::Quote(dimension)));
  }
  auto env = jsonstrict::Decode(response);
  if (!env) return std::unexpected(errors::New("parse customer profile response: " + env.error().message));
  if (!env->is_object()) {
    return std::unexpected(toolAnswerShapeError("parse customer profile response: top level is not an object"));
  }
  auto success = env->find("success");
  // A missing flag, a flag that is not a boolean and a plain false all count as a failed answer.
  // The message part stays empty when there is no errorMsg text.
  if (success == env->end() || !success->is_boolean() || !success->get<bool>()) {
    std::string msg;
    if (auto m = env->find("errorMsg"); m != env->end() && m->is_string()) msg = strutil::Trim(m->get<std::string>());
    return std::unexpected(errors::New("customer profile response reports success=false: " + msg));
  }
  std::vector<std::string> out;
  const std::string data = strutil::Trim(jsonstrict::RawMember(response, "data"));
  if (data.empty() || data == "null") return out;
  // The return above has dealt with a missing member, so this lookup finds one and doesn't insert
  // a null.
  const auto& list = (*env)["data"];
  if (!list.is_array()) {
    return std::unexpected(toolAnswerShapeError(
        fmt::format("parse customer profile data: data is {} {} where a list is expected",
                    list.is_object() ? "an" : "a", list.type_name())));
  }
  if (list.empty()) return out;
  // Every element is checked although the items come from the first one, so a malformed entry
  // further on fails the response as well.
  for (const auto& e : list) {
    if (!e.is_object()) {
      return std::unexpected(toolAnswerShapeError("parse customer profile data: an element is not an object"));
    }
  }
  // Relies on the list not being empty, which was settled above. Elements after the first are not
  // searched for the dimension.
  const std::string first(jsonstrict::RawElements(data).front());
  const std::string member = strutil::Trim(jsonstrict::RawMember(first, dimension));
  if (member.empty() || member == "null") return out;
  if (member.front() != '[') {
    return std::unexpected(toolAnswerShapeError(fmt::format("parse customer profile dimension {}: not a list", dimension)));
  }
  // Copied into strings because the views point into `member`, which is gone when the function
  // returns.
  for (std::string_view e : jsonstrict::RawElements(member)) out.emplace_back(e);
  return out;
}

std::expected<std::int64_t, errors::Error> InspectCustomerProfileResponse(std::string_view response,
                                                                         std::string_view dimension) {
  auto items = customerProfileResponseItems(response, dimension);
  if (!items) return std::unexpected(items.error());
  // Counts the entries before they are validated, so the number can be higher than the items a
  // summary keeps. Three entries, one of them without a usable label, count as 3 here and as 2
  // there.
  return static_cast<std::int64_t>(items->size());
}

std::string customerProfileIdentityLabel(std::string_view label) {
  // Case and outer spaces don't matter for the match, so " Wholesale " is translated. An unknown
  // label is returned trimmed but in its own case.
  const std::string key = strutil::Lower(strutil::Trim(label));
  if (key == "wholesale") return "批发商";
  if (key == "manufacturer") return "制造商";
  if (key == "online_retailer") return "线上零售商";
  if (key == "offline_retailer") return "线下零售商";
  return strutil::Trim(label);
}

// Turns one raw row into an item, or gives nullopt when its label or its main number is unusable.
// That number is the share for country, byr_identity and source, and pv for shop_keyword.
std::optional<CustomerProfileItem> normalizeCustomerProfileItem(std::string_view dimension, const RawRow& row) {
  // Gives a view into the row's own text, or an empty view for an absent key, so it holds only as
  // long as the row does.
  auto raw = [&](const char* key) -> std::string_view {
    auto it = row.find(key);
    return it == row.end() ? std::string_view() : std::string_view(it->second);
  };
  CustomerProfileItem item;
  if (dimension == "country" || dimension == "byr_identity" || dimension == "source") {
    // The row member has the dimension's name, except for byr_identity, which is spelled
    // byrIdentity.
    const char* field = dimension == "country" ? "country" : (dimension == "byr_identity" ? "byrIdentity" : "source");
    const std::string label = firstRawText(row, {field});
    auto share = rawSignedFiniteNumber(raw("visitorRate"));
    // The share is a fraction with both ends allowed: 0, 0.35 and 1 pass, while 35 and -0.1 drop
    // the row.
    if (label.empty() || !share || *share < 0 || *share > 1) return std::nullopt;
    item.raw_label = label;
    item.display_label = dimension == "country"        ? customerProfileCountryLabel(label)
                         : dimension == "byr_identity" ? customerProfileIdentityLabel(label)
                                                       : label;
    item.share = share;
    return item;
  }
  if (dimension == "shop_keyword") {
    item.query_raw = firstRawText(row, {"queryRaw"});
    item.query_normalized = firstRawText(row, {"query"});
    const std::string label = !item.query_raw.empty() ? item.query_raw : item.query_normalized;
    item.pv = rawFiniteNumber(raw("pv"));
    // Of the numbers, pv alone is required, as it is the sort key of this dimension. The three
    // read below may be missing without costing the row.
    if (label.empty() || !item.pv) return std::nullopt;
    item.raw_label = item.display_label = label;
    item.shop_uv = rawFiniteNumber(raw("shopUv"));
    item.pv_crc = rawSignedFiniteNumber(raw("pvCrc"));
    item.visit_product_count = rawFiniteNumber(raw("visitProdCnt"));
    return item;
  }
  return std::nullopt;
}

// Joins the planned requests with their results and writes one row per request in plan order, so a
// request that never finished still shows up. The second value counts the rows by status.
std::expected<std::pair<CustomerProfileEvidence, std::map<std::string, std::int64_t>>, errors::Error>
BuildCustomerProfileEvidence(std::string_view, std::string_view window, std::string_view terminal_type,
                             const std::vector<CustomerProfileFetchStore>&,
                             const std::vector<CustomerProfileFetchSpec>& requests,
                             const std::vector<CustomerProfileFetchResult>& results) {
  CustomerProfileEvidence e;
  e.request_scope["nd"] = std::string(window);
  e.request_scope["terminal_type"] = std::string(terminal_type);
  // All three statuses start at 0, so a status that doesn't occur is still reported.
  std::map<std::string, std::int64_t> counts = {{"success_with_data", 0}, {"success_empty", 0}, {"failed", 0}};
  std::map<std::int64_t, const CustomerProfileFetchResult*> bySequence;
  // Stores pointers into `results`, which are used within this call alone. If two results carry
  // the same sequence number, the later one counts.
  for (const auto& r : results) bySequence[r.spec.sequence] = &r;
  for (const auto& spec : requests) {
    CustomerProfileEvidenceRow row{spec.role, spec.domain, spec.domain_id, spec.object_key, spec.identity_mode,
                                   spec.dimension, "", 0, "", ""};
    auto it = bySequence.find(spec.sequence);
    if (it == bySequence.end()) {
      // No result at all is a failure with 0 attempts, which tells it apart from a request that
      // was tried and failed.
      row.status = "failed";
      row.error = "request_not_completed";
    } else {
      const CustomerProfileFetchResult& r = *it->second;
      row.attempts = r.attempts;
      if (r.success) {
        row.status = r.item_count > 0 ? "success_with_data" : "success_empty";
        // The file is named for successful requests only, the same rows for which the summary
        // later opens one.
        row.raw_file = spec.response_file;
      } else {
        row.status = "failed";
        // A blank error is replaced, so that a failed row has a reason to show.
        row.error = strutil::Trim(r.error).empty() ? std::string("request_failed") : r.error;
      }
    }
    ++counts[row.status];
    e.requests.push_back(std::move(row));
  }
  if (e.requests.size() != requests.size()) {
    return std::unexpected(errors::New("customer profile evidence request count mismatch"));
  }
  return std::pair{std::move(e), std::move(counts)};
}

// Validates and ranks the items of one response. Rows that can't be used are dropped with a
// warning, and the result lists the rest with the largest first.
std::expected<CustomerProfileDimensionItems, errors::Error> summarizeCustomerProfileDimension(
    std::string_view response, std::string_view dimension, std::vector<std::string>* warnings) {
  auto entries = customerProfileResponseItems(response, dimension);
  if (!entries) return std::unexpected(entries.error());
  CustomerProfileDimensionItems out;
  int n = 0;
  for (const std::string& raw : *entries) {
    // Counts dropped rows too, so row_2_invalid means the second entry of the response, not the
    // second bad one.
    ++n;
    const std::string t = strutil::Trim(raw);
    std::optional<CustomerProfileItem> item;
    // Text that isn't an object skips the row reader and is reported as invalid like a row with
    // bad values.
    if (!t.empty() && t.front() == '{') item = normalizeCustomerProfileItem(dimension, rawRowOf(t));
    if (!item) {
      out.warnings.push_back(fmt::format("row_{}_invalid", n));
      continue;
    }
    out.items.push_back(std::move(*item));
  }
  // Entries without a single usable one are an error, while a response without entries is a valid
  // empty result.
  if (!entries->empty() && out.items.empty()) {
    // The warnings are handed over here because `out` is lost when an error is returned, and they
    // say which rows were at fault.
    if (warnings) *warnings = out.warnings;
    return std::unexpected(errors::New(fmt::format("customer profile dimension {} has no valid rows", dimension)));
  }
  const bool byPV = dimension == "shop_keyword";
  // Equal values keep the order of the response: shares 0.2, 0.5, 0.2 come out as 0.5, then the
  // first 0.2, then the second.
  std::stable_sort(out.items.begin(), out.items.end(), [byPV](const CustomerProfileItem& a,
      const CustomerProfileItem& b) {
    const double x = byPV ? a.pv.value_or(0) : a.share.value_or(0);
    const double y = byPV ? b.pv.value_or(0) : b.share.value_or(0);
    return x > y;
  });
  if (warnings) *warnings = out.warnings;
  return out;
}

// Reads an evidence file and the response files it names. A malformed evidence file or row ends
// the call with an error. A response that can't be read or summarised marks just its own dimension
// as failed and adds a warning, so one bad file doesn't cost the other stores.
std::expected<CustomerProfileSummary, errors::Error> SummarizeCustomerProfileEvidence(const ctx::Context& context,
                                                                                    const std::string& path) {
  CustomerProfileSummary s;
  auto expanded = expandPath(path);
  if (!expanded) return std::unexpected(expanded.error());
  auto bytes = readFileContext(context, *expanded);
  if (!bytes) return std::unexpected(bytes.error());
  struct EvidenceRow {
    std::string role, domain, object_key, identity_mode, dimension, status, raw_file, error;
  };
  std::vector<EvidenceRow> rows;
  std::string schema;
  Value scope;
  try {
    // Goes first because Value::parse throws on malformed text, and that exception is not among
    // those caught below.
    auto doc = jsonstrict::Decode(*bytes);
    if (!doc) return std::unexpected(errors::New("parse customer profile evidence: " + doc.error().message));
    Value v = Value::parse(*bytes);
    if (!v.is_object()) throw ProfileTypeError{"evidence"};
    schema = textOf(v, "schema_version");
    // An absent or null scope is accepted; window and terminal type then keep the summary's
    // defaults.
    if (auto it = v.find("request_scope"); it != v.end() && !it->is_null()) {
      if (!it->is_object()) throw ProfileTypeError{"request_scope"};
      scope = *it;
    }
    const Value empty = Value::array();
    for (const Value& r : listOf(v, "requests", empty)) {
      if (!r.is_object()) throw ProfileTypeError{"requests"};
      // The fields are copied out first and judged later, in the loop over `rows`. The attempts
      // read after this is a type check whose value is dropped.
      rows.push_back({textOf(r, "role"), textOf(r, "domain"), textOf(r, "object_key"), textOf(r, "identity_mode"),
                      textOf(r, "dimension"), textOf(r, "status"), textOf(r, "raw_file"), textOf(r, "error")});
      (void)intOf(r, "attempts");
    }
  } catch (const ProfileTypeError& e) {
    return std::unexpected(errors::New("parse customer profile evidence: wrong type for field " + e.field));
  }
  if (schema != "customer_profile_evidence/v1" || rows.empty()) {
    return std::unexpected(errors::New("customer profile evidence is missing requests"));
  }
  if (std::string w = stringFromMap(scope, "nd"); !w.empty()) s.window = w;
  if (std::string t = stringFromMap(scope, "terminal_type"); !t.empty()) s.terminal_type = t;
  s.status_path = *expanded;
  // Holds positions in s.stores and not pointers, since a push_back may move the stores.
  std::map<std::string, std::size_t> storeByKey;
  for (const EvidenceRow& row : rows) {
    if (row.role != "competitor" && row.role != "own_store") {
      return std::unexpected(errors::New("invalid customer profile role " + strutil::Quote(row.role)));
    }
    const std::string domain = domainFromShopValue(row.domain);
    const std::string key = fetchObjectKey(row.role, domain, row.object_key);
    // An empty domain is allowed for the bound own store alone, which its role, object key and
    // identity mode must all confirm.
    if (key.empty() || (domain.empty() && !isBoundOwnStore(row.role, row.object_key, row.identity_mode))) {
      return std::unexpected(errors::New("invalid customer profile domain " + strutil::Quote(row.domain)));
    }
    if (!knownDimension(row.dimension)) {
      return std::unexpected(errors::New("invalid customer profile dimension " + strutil::Quote(row.dimension)));
    }
    if (!knownProfileStatus(row.status)) {
      return std::unexpected(errors::New("invalid customer profile status " + strutil::Quote(row.status)));
    }
    // The size before the push is the position a new store will get. For a key already present,
    // emplace changes nothing and returns the old position.
    auto [it, fresh] = storeByKey.emplace(key, s.stores.size());
    if (fresh) s.stores.push_back({row.role, domain, row.object_key, row.identity_mode, {}});
    CustomerProfileStoreSummary& store = s.stores[it->second];
    // One key can't stand for a competitor in one row and the own store in another.
    if (store.role != row.role) return std::unexpected(errors::New("customer profile role drift for " + key));
    if (store.dimensions.contains(row.dimension)) {
      return std::unexpected(errors::New("duplicate customer profile dimension " + row.dimension + " for " + key));
    }
    CustomerProfileDimensionSummary d{row.status, 0, {}, {}, row.error};
    // The status in the evidence only decides whether a file is read; the file then settles the
    // result. A "success_empty" row whose file holds valid items becomes "success_with_data".
    if (row.status == "success_with_data" || row.status == "success_empty") {
      std::vector<std::string> rowWarnings;
      errors::Error failure;
      // The file name is resolved against the evidence file's path. The first of the three steps
      // to fail, resolving, reading or summarising, leaves its error in `failure`.
      auto resolved = resolveShopProductRawFile(s.status_path, row.raw_file);
      if (!resolved) {
        failure = resolved.error();
      } else if (auto raw = readFileContext(context, *resolved); !raw) {
        failure = raw.error();
      } else if (auto items = summarizeCustomerProfileDimension(*raw, row.dimension, &rowWarnings); !items) {
        failure = items.error();
      } else {
        // Counts valid items, so it can be lower than the count noted when the response was
        // fetched.
        d.total_items = static_cast<std::int64_t>(items->items.size());
        d.items = items->items;
        // With two items the bound is 2, which keeps the range from running past the end.
        d.top3.assign(d.items.begin(), d.items.begin() + std::min<std::size_t>(3, d.items.size()));
        d.status = d.items.empty() ? "success_empty" : "success_with_data";
      }
      // Passed on after a failure too, since the row warnings explain why no valid row was left.
      for (const std::string& w : rowWarnings) {
        s.warnings.push_back("customer_profile_warning:" + key + ":" + row.dimension + ":" + w);
      }
      if (failure) {
        d.status = "failed";
        d.error = failure.Text();
      }
    }
    // Covers failures recorded in the evidence as well as those met while reading the file.
    if (d.status == "failed") s.warnings.push_back("customer_profile_failed:" + key + ":" + row.dimension);
    store.dimensions[row.dimension] = std::move(d);
  }
  // Fills the gaps, so that every store ends up with all four dimensions. A gap becomes "failed"
  // with its own warning, which sets it apart from a request that was made and failed.
  for (auto& store : s.stores) {
    const std::string key = fetchObjectKey(store.role, store.domain, store.object_key);
    for (std::string_view dim : customerProfileDimensions()) {
      const std::string name(dim);
      if (store.dimensions.contains(name)) continue;
      store.dimensions[name] = {"failed", 0, {}, {}, "request_missing"};
      s.warnings.push_back("customer_profile_missing:" + key + ":" + name);
    }
  }
  // "competitor" sorts before "own_store", so competitors come first, ordered by domain.
  std::stable_sort(s.stores.begin(), s.stores.end(), [](const auto& a, const auto& b) {
    if (a.role != b.role) return a.role < b.role;
    return a.domain < b.domain;
  });
  // Makes the list independent of the order of the evidence rows.
  std::sort(s.warnings.begin(), s.warnings.end());
  return s;
}

// Reads a summary back from JSON. Field types and the schema version are checked here; roles,
// statuses and completeness are left to ValidateCustomerProfileSummaryCoverage.
std::expected<CustomerProfileSummary, errors::Error> DecodeCustomerProfileSummary(const Value& value) {
  if (value.is_null()) return std::unexpected(errors::New("customer profile summary is missing"));
  CustomerProfileSummary s;
  try {
    if (!value.is_object()) throw ProfileTypeError{"summary"};
    s.schema_version = textOf(value, "schema_version");
    s.window = textOf(value, "window");
    s.terminal_type = textOf(value, "terminal_type");
    s.status_path = textOf(value, "status_path");
    // Must outlive the loops below, as listOf may return a reference to it.
    const Value empty = Value::array();
    for (const Value& st : listOf(value, "stores", empty)) {
      if (!st.is_object()) throw ProfileTypeError{"stores"};
      CustomerProfileStoreSummary store{textOf(st, "role"), textOf(st, "domain"), textOf(st, "object_key"),
                                        textOf(st, "identity_mode"), {}};
      if (auto dims = st.find("dimensions"); dims != st.end() && !dims->is_null()) {
        if (!dims->is_object()) throw ProfileTypeError{"dimensions"};
        // Dimension names are taken as they come, so an unknown one is kept and not refused.
        for (const auto& [name, d] : dims->items()) {
          if (!d.is_object()) throw ProfileTypeError{"dimensions"};
          CustomerProfileDimensionSummary ds{textOf(d, "status"), intOf(d, "total_items"), {}, {}, textOf(d, "error")};
          for (const Value& i : listOf(d, "items", empty)) ds.items.push_back(decodeItem(i));
          for (const Value& i : listOf(d, "top3", empty)) ds.top3.push_back(decodeItem(i));
          store.dimensions[name] = std::move(ds);
        }
      }
      s.stores.push_back(std::move(store));
    }
    for (const Value& w : listOf(value, "warnings", empty)) {
      if (!w.is_string()) throw ProfileTypeError{"warnings"};
      s.warnings.push_back(w.get<std::string>());
    }
  } catch (const ProfileTypeError& e) {
    return std::unexpected(errors::New("decode customer profile summary: wrong type for field " + e.field));
  }
  // Checked after the fields, so a summary with a wrong field type is reported for that and not
  // for its version.
  if (s.schema_version != "customer_profile_summary/v1") {
    return std::unexpected(errors::New("unsupported customer profile schema_version " + strutil::Quote(
        s.schema_version)));
  }
  return s;
}

// Checks in both directions: a store in the summary must belong to the run, and a store of the run
// must be in the summary. The stores of the run come from the supplier rows, the store URLs and
// the own URL together.
std::expected<void, errors::Error> ValidateCustomerProfileSummaryCoverage(const Value& summary_value,
                                                                          const Value& supplier_input,
                                                                          const std::vector<std::string>& store_urls,
                                                                          std::string_view own_store_url) {
  auto summary = DecodeCustomerProfileSummary(summary_value);
  if (!summary) return std::unexpected(summary.error());
  std::map<std::string, std::string> expected;
  const Value* rows = extractSupplierRows(supplier_input);
  if ((rows == nullptr || rows->empty()) && store_urls.empty()) {
    return std::unexpected(errors::New("canonical supplier input is missing"));
  }
  int i = 0;
  // The conditional yields a temporary that the loop keeps alive, so a null pointer acts as an
  // empty list.
  for (const Value& row : rows ? *rows : Value::array()) {
    ++i;
    if (!row.is_object()) return std::unexpected(errors::New(fmt::format("supplier row {} is not an object", i)));
    auto store = normalizeVeltrixStore(firstString(row, kStoreURLKeys()));
    if (!store) {
      return std::unexpected(errors::Wrap(fmt::format("supplier row {}: {}", i, store.error().Text()), store.error()));
    }
    // A store named both in a row and in store_urls gives one entry, because both use the same
    // key. Repeats are fine here, whereas the fetch plan refuses them.
    expected[fetchObjectKey("competitor", store->host, "")] = "competitor";
  }
  for (std::size_t j = 0; j < store_urls.size(); ++j) {
    auto store = normalizeVeltrixStore(store_urls[j]);
    if (!store) {
      return std::unexpected(errors::Wrap(fmt::format("store URL {}: {}", j + 1, store.error().Text()), store.error()));
    }
    expected[fetchObjectKey("competitor", store->host, "")] = "competitor";
  }
  const bool ownGiven = !strutil::Trim(own_store_url).empty();
  if (ownGiven) {
    auto store = normalizeVeltrixStore(own_store_url);
    if (!store) return std::unexpected(errors::Wrap("own store: " + store.error().Text(), store.error()));
    expected[fetchObjectKey("own_store", store->host, "")] = "own_store";
  }
  std::set<std::string> met;
  for (const auto& st : summary->stores) {
    const std::string key = fetchObjectKey(st.role, domainFromShopValue(st.domain), st.object_key);
    // The bound own store is accepted when no own URL was given. It becomes expected on being met,
    // so a summary without it passes too.
    if (!ownGiven && isBoundOwnStore(st.role, st.object_key, st.identity_mode)) {
      expected[std::string(kBoundOwnStoreObjectKey)] = "own_store";
    }
    auto it = expected.find(key);
    if (key.empty() || it == expected.end()) {
      return std::unexpected(errors::New("unexpected customer profile store " + st.domain));
    }
    // The store belongs to the run but under another role, for instance a competitor listed as the
    // own store.
    if (it->second != st.role) {
      return std::unexpected(errors::New("customer profile role mismatch for " + st.domain + ": got " + st.role +
                                         " want " + it->second));
    }
    // The insert fails for a key already met, so two entries that come down to one store are
    // refused even if their domains are spelled differently.
    if (!met.insert(key).second) return std::unexpected(errors::New("duplicate customer profile store " + st.domain));
    // All four dimensions must be there, but "failed" is a valid status: this is a check that each
    // was accounted for, not that each has data.
    for (std::string_view dim : customerProfileDimensions()) {
      auto d = st.dimensions.find(std::string(dim));
      if (d == st.dimensions.end()) {
        return std::unexpected(errors::New(fmt::format("customer profile dimension {} is missing for {}", dim, key)));
      }
      if (!knownProfileStatus(d->second.status)) {
        return std::unexpected(errors::New(fmt::format("invalid customer profile status {} for {}/{}",
                                                       strutil::Quote(d->second.status), key, dim)));
      }
    }
  }
  // The other direction: a store of the run that no entry matched. The bound own store can't be
  // reported here, since it entered the map when it was met.
  for (const auto& [key, role] : expected) {
    if (!met.contains(key)) return std::unexpected(errors::New("customer profile store " + key + " is missing"));
  }
  return {};
}

}  // namespace sellbox::competitoranalysis
