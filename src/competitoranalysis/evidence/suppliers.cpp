// Prepared suppliers: the one to five supplier stores of a run in canonical form (store identity, names, products,
// copied values, metrics block) with the refused rows and why, from any supplier file or from a frozen selection
// joined with one saved tool response per store; each response must name the store it is joined to.
#include "competitoranalysis/evidence/suppliers.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <set>

#include "competitoranalysis/evidence/json_out.hpp"
#include "competitoranalysis/evidence/record_fields.hpp"
#include "competitoranalysis/evidence/supplier_metrics.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/platform.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using OJ = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// The key lists are made on first use and never destroyed, so no start or
// exit pays for them.
const Keys& kNameKeys() {
  static const auto* value = new Keys{"supplier_name", "company_name", "companyName", "name", "supplier", "compCnName"};
  return *value;
}
// One list serves the selected row, the tool response and the row being normalised, so a spelling
// added here changes the join, the identity check and the final store address together.
const Keys& kStoreKeys() {
  static const auto* value = new Keys{"store_url", "supplier_url", "company_url", "url", "minisiteUrl", "homepage"};
  return *value;
}
const Keys& kCompanyKeys() {
  static const auto* value = new Keys{"company_id", "companyId", "admin_member_id", "adminMbrId"};
  return *value;
}
const Keys& kProductKeys() {
  static const auto* value = new Keys{"main_products", "mainProducts", "products", "category", "mainProdSlr"};
  return *value;
}

// One row of the table that drives encoding, decoding and normalising of the plainly copied
// values: the name written out, the spellings accepted on input, and the PreparedSupplier member
// that holds the value. A new entry is picked up by all three loops without further code.
struct CopiedField {
  const char* name;
  Keys keys;
  Value PreparedSupplier::*member;
};
// The order counts twice. toJSON writes the fields in this order, and the backfill table in
// prepareSuppliersWithDomainResponsesPayload takes its key lists by position, 0 for location up to
// 5 for badges. Add new entries at the end: one inserted at the front would make the backfill look
// for a location under the wrong spellings.
const std::vector<CopiedField>& copiedFields() {
  static const std::vector<CopiedField> fields = {
      {"location", {"location", "country", "region", "compProvinceName", "compCountryName"},
          &PreparedSupplier::location},
      {"business_type", {"business_type", "businessType", "compBizTypeDesc"}, &PreparedSupplier::business_type},
      {"review_count", {"review_count", "reviewCount", "compReviewCnt"}, &PreparedSupplier::review_count},
      {"store_score", {"store_score", "storeScore", "compScore"}, &PreparedSupplier::store_score},
      {"star_level", {"star_level", "starLevel"}, &PreparedSupplier::star_level},
      {"badges", {"badges", "certifications", "supplierBadges"}, &PreparedSupplier::badges},
  };
  return fields;
}

// A row without any product key passes a null Value on, so absent and present products go through
// the same normalisation and callers can simply test the result for emptiness.
std::vector<std::string> productsOf(const Value& row) {
  const Value* v = firstSupplierValue(row, kProductKeys());
  return normalizeSupplierProducts(v ? *v : Value());
}


}  // namespace

// OJ keeps insertion order, so the order of these assignments is the layout of the written record.
// decodeSupplierPreparationResult reads the same names back, so a key renamed here has to be
// renamed there.
OJ toJSON(const PreparedSupplier& s) {
  OJ o = OJ::object();
  o["supplier_name"] = s.supplier_name;
  o["store_url"] = s.store_url;
  o["domain"] = s.domain;
  o["domain_id"] = s.domain_id;
  o["company_id"] = s.company_id;
  o["main_products"] = s.main_products;
  o["selection_reason"] = s.selection_reason;
  // source_rank is a Value, a different JSON type from OJ, and is converted explicitly. It may
  // hold whatever type the input row gave, not just an integer.
  o["source_rank"] = OJ(s.source_rank);
  o["source"] = s.source;
  putIfPresent(o, "data_compass_metrics", s.data_compass_metrics);
  for (const CopiedField& f : copiedFields()) putIfPresent(o, f.name, s.*f.member);
  return o;
}

OJ toJSON(const SupplierPreparationResult& r) {
  OJ o = OJ::object();
  o["schema_version"] = r.schema_version;
  o["source"] = r.source;
  o["expected_count"] = r.expected_count;
  o["accepted_count"] = r.accepted_count;
  o["rejected"] = OJ::array();
  // Each inner pair starts with a string, so nlohmann::json builds an object from the braces, for
  // example {"row": 2, "reason": "duplicate_domain"}, and not a nested array.
  for (const auto& x : r.rejected) o["rejected"].push_back(OJ{{"row", x.row}, {"reason", x.reason}});
  o["suppliers"] = OJ::array();
  for (const auto& s : r.suppliers) o["suppliers"].push_back(toJSON(s));
  // The key is left out when there are no joins, as for a result prepared from a plain supplier
  // file. Within a join the backfilled and conflicting lists are likewise left out when empty,
  // while metric_fields is written even as an empty list.
  if (!r.domain_joins.empty()) {
    OJ joins = OJ::array();
    for (const auto& j : r.domain_joins) {
      OJ e = OJ::object();
      e["domain"] = j.domain;
      e["domain_id"] = j.domain_id;
      e["response_path"] = j.response_path;
      e["status"] = j.status;
      e["metric_fields"] = j.metric_fields;
      if (!j.backfilled_fields.empty()) e["backfilled_fields"] = j.backfilled_fields;
      if (!j.conflicting_fields.empty()) e["conflicting_fields"] = j.conflicting_fields;
      joins.push_back(std::move(e));
    }
    o["domain_joins"] = std::move(joins);
  }
  putIfPresent(o, "own_store", r.own_store);
  return o;
}

// Reads back what toJSON wrote. The body runs inside readRecord because a value of the wrong type
// is reported by throwing from deep within the field readers. The two counts are taken as written
// and are not compared with the lengths of the lists.
std::expected<SupplierPreparationResult, errors::Error> decodeSupplierPreparationResult(const Value& v) {
  return readRecord([&] {
    objectOrThrow(v, "supplier preparation result");
    SupplierPreparationResult r;
    r.schema_version = textField(v, "schema_version");
    r.source = textField(v, "source");
    r.expected_count = intField(v, "expected_count");
    r.accepted_count = intField(v, "accepted_count");
    eachElement(v, "rejected", [&](const Value& e) {
      objectOrThrow(e, "rejected");
      r.rejected.push_back({intField(e, "row"), textField(e, "reason")});
    });
    // A missing or null list leaves the suppliers empty; any other value that is not an array is a
    // type error.
    if (auto it = v.find("suppliers"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) throw RecordTypeError{"suppliers"};
      for (const Value& e : *it) {
        objectOrThrow(e, "suppliers");
        PreparedSupplier s;
        s.supplier_name = textField(e, "supplier_name");
        s.store_url = textField(e, "store_url");
        s.domain = textField(e, "domain");
        s.domain_id = textField(e, "domain_id");
        s.company_id = textField(e, "company_id");
        s.main_products = textListField(e, "main_products");
        s.selection_reason = textField(e, "selection_reason");
        s.source_rank = anyField(e, "source_rank");
        s.source = textField(e, "source");
        s.data_compass_metrics = anyField(e, "data_compass_metrics");
        for (const CopiedField& f : copiedFields()) s.*f.member = anyField(e, f.name);
        r.suppliers.push_back(std::move(s));
      }
    }
    eachElement(v, "domain_joins", [&](const Value& e) {
      objectOrThrow(e, "domain_joins");
      // The braces fill the join by position: domain, domain_id, response_path, status, then the
      // metric, backfilled and conflicting lists. Neighbours share a type, so a swapped pair would
      // still compile and put values in the wrong member.
      r.domain_joins.push_back({textField(e, "domain"), textField(e, "domain_id"), textField(e, "response_path"),
                                textField(e, "status"), textListField(e, "metric_fields"),
                                textListField(e, "backfilled_fields"), textListField(e, "conflicting_fields")});
    });
    r.own_store = anyField(v, "own_store");
    return r;
  });
}

// Turns one raw row into a PreparedSupplier or a rejection reason. Callers must test rejection
// first, since an early return leaves the supplier partly filled. The name is tested before the
// store address, so a row lacking both is reported as missing_supplier_name.
NormalizedSupplierRow normalizePreparedSupplier(const Value& row, std::string_view default_source,
                                                std::int64_t position) {
  NormalizedSupplierRow out;
  PreparedSupplier& s = out.supplier;
  s.supplier_name = firstString(row, kNameKeys());
  if (s.supplier_name.empty()) {
    out.rejection = "missing_supplier_name";
    return out;
  }
  auto store = normalizeVeltrixStore(firstString(row, kStoreKeys()));
  if (!store) {
    // The text of the address error becomes the reason shown for the row, so a change to that
    // wording also changes the rejected list in the output.
    out.rejection = store.error().Text();
    return out;
  }
  s.store_url = store->url;
  s.domain = store->host;
  s.domain_id = store->label;
  s.company_id = firstString(row, kCompanyKeys());
  s.main_products = productsOf(row);
  s.selection_reason = firstString(row, {"selection_reason", "selectionReason"});
  // A rank given by the row wins, in whatever JSON type it has; otherwise the row's position
  // stands in. The value is cloned because the pointer leads into the row, which may be a
  // short-lived copy made by prepareSuppliersPayload.
  if (const Value* rank = firstSupplierValue(row, {"source_rank", "rank", "position"})) {
    s.source_rank = cloneSupplierMetric(*rank);
  } else {
    s.source_rank = position;
  }
  s.source = firstString(row, {"source"});
  if (s.source.empty()) s.source = std::string(default_source);
  for (const CopiedField& f : copiedFields()) {
    if (const Value* v = firstSupplierValue(row, f.keys)) s.*f.member = cloneSupplierMetric(*v);
  }
  s.data_compass_metrics = buildSupplierDataCompassMetrics(row);
  return out;
}

// Compares position by position after trimming and lower-casing. {"Lamps ", "Chairs"} equals
// {"lamps", "chairs"}, but not {"chairs", "lamps"}: a different order or a repeated entry counts
// as a difference.
bool equalSupplierProducts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (strutil::LowerUTF8(strutil::Trim(a[i])) != strutil::LowerUTF8(strutil::Trim(b[i]))) return false;
  }
  return true;
}

// Finds the one key that probably took the place of the expected one, for use in an error message.
// {"metadata": {}, "stores": []} gives "stores". With two candidates, with none, or when the
// expected key is there, even over an empty list, the result is "".
std::string unexpectedRootKeyFromValue(const Value& payload, std::string_view expected) {
  if (!payload.is_object() || payload.contains(std::string(expected))) return "";
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) {
    if (k != "schema_version" && k != "request_scope" && k != "metadata") keys.push_back(k);
  }
  return keys.size() == 1 ? keys.front() : "";
}

// An empty or non-object request_scope is passed over, so {"request_scope": {}, "request":
// {"days": 30}} yields the second object. The result is a copy, and null means that no scope was
// found.
Value supplierPayloadRequestScope(const Value& payload) {
  if (!payload.is_object()) return nullptr;
  for (const char* k : {"request_scope", "request"}) {
    auto it = payload.find(k);
    if (it != payload.end() && it->is_object() && !it->empty()) return *it;
  }
  return nullptr;
}

// A bad row does not fail the call: it goes to rejected with its reason and the loop moves on.
// Errors are kept for an expected count outside 1 to 5 and for an ended context. The accepted
// count may differ from the expected one; both are reported and the comparison is left to the
// caller.
std::expected<SupplierPreparationResult, errors::Error> prepareSuppliersPayload(
    const ctx::Context& context, const Value& payload, std::int64_t expected_count, std::string_view source,
    const std::vector<SupplierDomainJoin>& joins) {
  SupplierPreparationResult r;
  r.source = strutil::Trim(source);
  if (r.source.empty()) r.source = "unknown";
  r.expected_count = expected_count;
  r.domain_joins = joins;
  if (expected_count < 1 || expected_count > 5) {
    return std::unexpected(errors::New("expected count must be between 1 and 5 for " +
                                       std::string(kVeltrixBrandName) + " competitor stores"));
  }
  const Value* rows = extractSupplierRows(payload);
  const Value scope = supplierPayloadRequestScope(payload);
  std::set<std::string> hosts;
  std::int64_t n = 0;
  // The conditional yields a temporary, either a copy of the list or an empty array, and the
  // range-for keeps it alive until the loop ends. A payload without rows therefore gives a result
  // with no suppliers rather than an error.
  for (const Value& raw : rows ? *rows : Value::array()) {
    // Counted before any check, so positions start at 1 and include refused rows. If row 1 is
    // refused, row 2 still gets 2 as its default source_rank, and the numbers in rejected match
    // the input list.
    ++n;
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    if (!raw.is_object()) {
      r.rejected.push_back({n, "row_not_object"});
      continue;
    }
    // A row's own request_scope wins over the payload's. The row is copied only when a scope has
    // to be added, and scoped is declared outside the branch so that the pointer stays valid
    // during normalisation.
    const Value* row = &raw;
    Value scoped;
    if (!raw.contains("request_scope") && !scope.is_null()) {
      scoped = raw;
      scoped["request_scope"] = scope;
      row = &scoped;
    }
    NormalizedSupplierRow norm = normalizePreparedSupplier(*row, r.source, n);
    if (!norm.rejection.empty()) {
      r.rejected.push_back({n, norm.rejection});
      continue;
    }
    // The host is recorded only once a row has passed normalisation, so a refused row does not
    // block a later good one. Of three rows for one host, the first without a name, row 1 is
    // missing_supplier_name, row 2 is accepted and row 3 is duplicate_domain.
    if (!hosts.insert(norm.supplier.domain).second) {
      r.rejected.push_back({n, "duplicate_domain"});
      continue;
    }
    r.suppliers.push_back(std::move(norm.supplier));
  }
  r.accepted_count = static_cast<std::int64_t>(r.suppliers.size());
  return r;
}

// Checks that a response row belongs to the store it is about to be joined to. A store address,
// when given, decides alone and the id is not consulted. The id is the fallback, compared with the
// label in lower case. A row with neither is refused, since its figures could belong to another
// store.
std::expected<void, errors::Error> validateDomainResponseIdentity(const Value& row, std::string_view host,
                                                                 std::string_view label) {
  const std::string store = firstString(row, kStoreKeys());
  if (!store.empty()) {
    auto got = normalizeVeltrixStore(store);
    if (!got) {
      return std::unexpected(errors::Wrap(
          "domain response for " + std::string(host) + " has invalid store identity: " + got.error().Text(),
              got.error()));
    }
    if (got->host != host) {
      return std::unexpected(errors::New("domain response mismatch: got " + got->host + ", want " + std::string(host)));
    }
    return {};
  }
  const std::string id = strutil::Lower(strutil::Trim(firstString(row, {"domain_id", "domainId", "adminMbrId"})));
  if (!id.empty()) {
    if (id != strutil::Lower(label)) {
      return std::unexpected(
          errors::New("domain response mismatch: got domainId " + id + ", want " + strutil::Lower(label)));
    }
    return {};
  }
  return std::unexpected(errors::New("domain response for " + std::string(host) + " has no verifiable store identity"));
}

// Joins each selected row with its saved response, then passes the merged rows to
// prepareSuppliersPayload. This stage is strict where that one is lenient: a non-object row, a bad
// address, a duplicate host or an unusable response ends the whole call, because a frozen
// selection must not lose a store unnoticed.
std::expected<SupplierPreparationResult, errors::Error> prepareSuppliersWithDomainResponsesPayload(
    const ctx::Context& context, const Value& payload, const std::string& responses_dir,
    std::int64_t expected_count, std::string_view source, const std::set<std::string>& failed) {
  const Value* rows = extractSupplierRows(payload);
  if (rows == nullptr || rows->empty()) {
    if (std::string key = unexpectedRootKeyFromValue(payload, "suppliers"); !key.empty()) {
      return std::unexpected(errors::New("selected supplier input expected root key \"suppliers\", found " +
          strutil::Quote(key)));
    }
    return std::unexpected(errors::New("selected supplier input contains no supplier rows"));
  }
  const Value scope = supplierPayloadRequestScope(payload);
  std::set<std::string> hosts;
  Value copies = Value::array();
  std::vector<SupplierDomainJoin> joins;
  // A selected row without the metrics it may carry, with the scope.
  const auto withoutMetrics = [&scope](const Value& row) {
    // Metric series already in the selection are dropped under both spellings, along with the
    // finished block, so that the figures in the result come from the joined response. Without
    // this, older series would show up for a store whose fetch failed.
    Value copy = row;
    copy.erase("data_compass_metrics");
    for (const SupplierMetricSpec& spec : supplierMetricSpecs()) {
      copy.erase(std::string(spec.responseKey));
      copy.erase(std::string(spec.canonicalKey));
    }
    if (!copy.contains("request_scope") && !scope.is_null()) copy["request_scope"] = scope;
    return copy;
  };
  std::int64_t n = 0;
  for (const Value& raw : *rows) {
    ++n;
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    if (!raw.is_object()) {
      return std::unexpected(errors::New("selected supplier row " + std::to_string(n) + " is not an object"));
    }
    auto store = normalizeVeltrixStore(firstString(raw, kStoreKeys()));
    if (!store) {
      return std::unexpected(
          errors::Wrap("selected supplier row " + std::to_string(n) + ": " + store.error().Text(), store.error()));
    }
    const std::string& host = store->host;
    if (!hosts.insert(host).second) return std::unexpected(errors::New("duplicate selected supplier domain " + host));
    // The file name is built from the store label: label "abc" is looked up as
    // supplier-domain-abc.json in the responses directory.
    const std::string path = pathutils::JoinPath(responses_dir, "supplier-domain-" + store->label + ".json");
    // The set holds store labels, not hosts. It is tested before the file lookup, so a file that
    // happens to exist for a failed store is not read.
    if (failed.contains(store->label)) {
      // Its fetch failed: the store stays in the selection, without metrics.
      Value copy = withoutMetrics(raw);
      // A store named only by its address has no answer to take its name
      // from: the address names it.
      if (firstSupplierValue(copy, kNameKeys()) == nullptr) copy["supplier_name"] = host;
      copies.push_back(std::move(copy));
      joins.push_back(SupplierDomainJoin{host, store->label, "", "failed", {}, {}, {}});
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // An absent file gets its own message, apart from other stat failures such as a denied
      // directory. Every store not listed in failed must have a file.
      if (errno == ENOENT) return std::unexpected(errors::New("missing domain response for " + host + ": " + path));
      auto e = errors::FromErrno("stat", path, errno);
      return std::unexpected(errors::Wrap("inspect domain response for " + host + ": " + e.Text(), e));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(errors::New("domain response for " + host + " is not a regular file: " + path));
    }
    auto response = readJSONAnyContext(context, path);
    if (!response) {
      return std::unexpected(errors::Wrap("read domain response for " + host + ": " + response.error().Text(),
          response.error()));
    }
    // respRows points into response, which has to stay in scope while the row is used. No rows is
    // a valid answer and leaves the join "empty"; more than one is an error, as nothing tells
    // which row to take.
    const Value* respRows = extractSupplierRows(*response);
    const std::size_t count = respRows ? respRows->size() : 0;
    if (count > 1) {
      return std::unexpected(
          errors::New("domain response for " + host + " contains " + std::to_string(count) + " supplier rows"));
    }
    Value copy = withoutMetrics(raw);
    // The status stays "empty" until the response contributes a non-empty series or a backfilled
    // field. A response that passes the identity check but only disagrees on products therefore
    // remains "empty", with main_products listed as conflicting.
    SupplierDomainJoin join{host, store->label, path, "empty", {}, {}, {}};
    if (count == 1) {
      const Value& resp = respRows->front();
      if (!resp.is_object()) {
        return std::unexpected(errors::New("domain response for " + host + " contains a non-object supplier row"));
      }
      if (auto ok = validateDomainResponseIdentity(resp, host, store->label); !ok) return std::unexpected(ok.error());
      // Name, company and the copied values are filled in just for rows that came from an explicit
      // address, which may carry little else. Rows from other sources keep their gaps here; their
      // products are still compared below.
      if (firstString(raw, {"source"}) == "explicit_url") {
        // Values are stored under the canonical field name. Each key list contains that name,
        // which is how normalizePreparedSupplier finds them again; a list without it would lose
        // the backfilled value.
        static const std::vector<std::pair<const char*, Keys>> backfill = {
            {"supplier_name", kNameKeys()},
            {"company_id", kCompanyKeys()},
            {"location", copiedFields()[0].keys},
            {"business_type", copiedFields()[1].keys},
            {"review_count", copiedFields()[2].keys},
            {"store_score", copiedFields()[3].keys},
            {"star_level", copiedFields()[4].keys},
            {"badges", copiedFields()[5].keys},
        };
        for (const auto& [field, keys] : backfill) {
          // A value the selection already has is kept, and a differing one in the response is not
          // recorded as a conflict.
          if (firstSupplierValue(copy, keys) != nullptr) continue;
          const Value* v = firstSupplierValue(resp, keys);
          if (v == nullptr) continue;
          copy[field] = cloneSupplierMetric(*v);
          join.backfilled_fields.emplace_back(field);
        }
      }
      for (const SupplierMetricSpec& spec : supplierMetricSpecs()) {
        auto it = resp.find(std::string(spec.responseKey));
        if (it == resp.end()) continue;
        // The series is copied whatever its type, but counts in metric_fields only as a non-empty
        // array. {"uvDetailIndex": []} is carried over and still leaves metric_fields empty.
        copy[std::string(spec.responseKey)] = *it;
        if (it->is_array() && !it->empty()) join.metric_fields.emplace_back(spec.responseKey);
      }
      const std::vector<std::string> mine = productsOf(copy);
      const std::vector<std::string> theirs = productsOf(resp);
      // The selection's products take precedence. They are filled from the response when empty;
      // when both sides have products that differ, the selection's stay and the field is marked as
      // conflicting.
      if (mine.empty() && !theirs.empty()) {
        copy["main_products"] = theirs;
        join.backfilled_fields.emplace_back("main_products");
      } else if (!mine.empty() && !theirs.empty() && !equalSupplierProducts(mine, theirs)) {
        join.conflicting_fields.emplace_back("main_products");
      }
      if (!join.metric_fields.empty() || !join.backfilled_fields.empty()) join.status = "joined";
    }
    copies.push_back(std::move(copy));
    joins.push_back(std::move(join));
  }
  Value joined = Value::object();
  joined["suppliers"] = std::move(copies);
  if (!scope.is_null()) joined["request_scope"] = scope;
  // The merged list has the same length and order as the selection, so row positions still match
  // it. Rows can still be refused here: a store with an empty response and no name ends up in
  // rejected while its join stays listed. The range of expected_count is also checked here, after
  // the responses have been read.
  return prepareSuppliersPayload(context, joined, expected_count, source, joins);
}

// Passes no joins, so the written result has no domain_joins key.
std::expected<SupplierPreparationResult, errors::Error> PrepareSuppliers(const ctx::Context& context,
                                                                        std::string_view path,
                                                                        std::int64_t expected_count,
                                                                        std::string_view source) {
  auto payload = readJSONAnyContext(context, path);
  if (!payload) {
    return std::unexpected(
        errors::Wrap("read supplier input " + std::string(path) + ": " + payload.error().Text(), payload.error()));
  }
  return prepareSuppliersPayload(context, *payload, expected_count, source, {});
}

// Passes no failed stores, so every selected row needs its response file.
std::expected<SupplierPreparationResult, errors::Error> PrepareSuppliersWithDomainResponses(
    const ctx::Context& context, std::string_view selected_path, const std::string& responses_dir,
    std::int64_t expected_count, std::string_view source) {
  auto payload = readJSONAnyContext(context, selected_path);
  if (!payload) {
    return std::unexpected(errors::Wrap(
        "read selected supplier input " + std::string(selected_path) + ": " + payload.error().Text(), payload.error()));
  }
  return prepareSuppliersWithDomainResponsesPayload(context, *payload, responses_dir, expected_count, source);
}

std::expected<SupplierPreparationResult, errors::Error> PrepareSupplierSelectionWithDomainResponses(
    const ctx::Context& context, const std::string& responses_dir, std::int64_t expected_count,
    std::string_view source, const nlohmann::ordered_json& selection, const std::set<std::string>& failed) {
  Value payload;
  try {
    // The ordered selection is turned into a Value by way of its text. Both steps can throw, dump
    // on invalid UTF-8 for instance, so both stand inside the try. Key order is lost, which does
    // no harm because fields are looked up by name; the order of the rows is kept.
    payload = Value::parse(selection.dump());
  } catch (const std::exception& e) {
    return std::unexpected(errors::New(std::string("decode selected supplier subset: ") + e.what()));
  }
  return prepareSuppliersWithDomainResponsesPayload(context, payload, responses_dir, expected_count, source, failed);
}

}  // namespace sellbox::competitoranalysis
