// The supplier candidate summary (one file from up to four category rankings of the supplier-selection tool) and
// the supplier selection frozen from it, with the ranking metrics it is scored by. Workflow receipts bind both
// files by SHA-256, so equal inputs must give equal bytes: every list has a fixed order.
#include "competitoranalysis/evidence/supplier_candidates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "competitoranalysis/evidence/json_out.hpp"
#include "competitoranalysis/evidence/record_fields.hpp"
#include "competitoranalysis/evidence/supplier_metrics.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using OJ = nlohmann::ordered_json;
using Row = SupplierCandidateSummaryRow;

// The values a candidate keeps as the tool gave them (null when absent), in
// file order, each with its place in a prepared supplier.
struct CopiedValue {
  // The member pointers let one loop address the same value in both structs, so the decoding,
  // writing, compacting and merging of rows need no line per value.
  const char* name;
  Value Row::*row;
  Value PreparedSupplier::*prepared;
};
// Array order is the order of these keys in a written row, because ordered_json keeps insertion
// order; moving an entry changes the bytes and with them the SHA-256. A new value needs a field in
// both structs, an entry here and a larger array size.
constexpr std::array<CopiedValue, 6> kCopiedValues = {{
    {"location", &Row::location, &PreparedSupplier::location},
    {"business_type", &Row::business_type, &PreparedSupplier::business_type},
    {"review_count", &Row::review_count, &PreparedSupplier::review_count},
    {"store_score", &Row::store_score, &PreparedSupplier::store_score},
    {"star_level", &Row::star_level, &PreparedSupplier::star_level},
    {"badges", &Row::badges, &PreparedSupplier::badges},
}};

// Decodes one supplier of a summary or a selection, as both files store rows in the same shape. It
// reports a wrong type by throwing, so both callers run it inside readRecord.
SupplierCandidateSummaryRow decodeRow(const Value& v) {
  objectOrThrow(v, "suppliers");
  SupplierCandidateSummaryRow r;
  r.supplier_name = textField(v, "supplier_name");
  r.store_url = textField(v, "store_url");
  r.domain = textField(v, "domain");
  r.domain_id = textField(v, "domain_id");
  r.company_id = textField(v, "company_id");
  // Absent or null leaves main_products unset, while an empty list is kept as an empty list.
  // toJSON writes the two differently, null against [], so the distinction survives reading a file
  // and writing it again.
  if (v.contains("main_products") && !v["main_products"].is_null()) r.main_products = textListField(v, "main_products");
  for (const CopiedValue& c : kCopiedValues) r.*c.row = anyField(v, c.name);
  r.source = textField(v, "source");
  if (auto it = v.find("source_rankings"); it != v.end() && !it->is_null()) {
    objectOrThrow(*it, "source_rankings");
    for (const auto& [k, pos] : it->items()) {
      // Without this test a text rank would surface as the JSON library's own type error instead
      // of a RecordTypeError that names the field.
      if (!pos.is_number()) throw RecordTypeError{"source_rankings"};
      r.source_rankings[k] = pos.get<std::int64_t>();
    }
  }
  r.selection_reason = textField(v, "selection_reason");
  return r;
}

// Both statuses mean that a response file exists to be read. Which of the two finally holds is
// decided again from the rows in that file, not from the status handed in.
bool usableStatus(std::string_view s) { return s == "success_with_data" || s == "success_empty"; }

// The record in `path`: a fault reading, parsing or decoding it names `what`.
template <class Record>
std::expected<Record, errors::Error> readCandidateRecord(const ctx::Context& context, const std::string& path,
                                                         const std::string& what,
                                                         std::expected<Record, errors::Error> (*decode)(const Value&)) {
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(errors::Wrap("read " + what + ": " + bytes.error().Text(), bytes.error()));
  // Checked again after the read so that a run that has ended does not go on to parse. This error
  // is passed on as it is, without the `what` text the other faults carry.
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  Value doc;
  try {
    // Parsing reports bad JSON by exception; the catch turns it into an error value, as callers of
    // this reader expect faults in the returned result.
    doc = Value::parse(*bytes);
  } catch (const std::exception& e) {
    return std::unexpected(errors::New("decode " + what + ": " + e.what()));
  }
  auto decoded = decode(doc);
  if (!decoded) return std::unexpected(errors::Wrap("decode " + what + ": " + decoded.error().Text(), decoded.error()));
  return decoded;
}

}  // namespace

// Copies the map value by value through cloneSupplierMetric. Anything that is not an object, null
// included, gives an empty object, so the caller can go on to add keys.
Value cloneStringAnyMap(const Value& map) {
  Value out = Value::object();
  if (!map.is_object()) return out;
  for (const auto& [k, v] : map.items()) out[k] = cloneSupplierMetric(v);
  return out;
}

// Keys are written in the order of these statements, and that order is part of the file's bytes.
// company_id and selection_reason are left out when empty, while the other text fields are written
// even when empty, so a reader can tell a row without a reason from one with it.
OJ toJSON(const SupplierCandidateSummaryRow& r) {
  OJ o = OJ::object();
  o["supplier_name"] = r.supplier_name;
  o["store_url"] = r.store_url;
  o["domain"] = r.domain;
  o["domain_id"] = r.domain_id;
  if (!r.company_id.empty()) o["company_id"] = r.company_id;
  // Unset products are written as null, so the key is present in each row.
  o["main_products"] = r.main_products ? OJ(*r.main_products) : OJ(nullptr);
  for (const CopiedValue& c : kCopiedValues) putIfPresent(o, c.name, r.*c.row);
  o["source"] = r.source;
  OJ ranks = OJ::object();
  for (const auto& [k, p] : r.source_rankings) ranks[k] = p;
  o["source_rankings"] = std::move(ranks);
  if (!r.selection_reason.empty()) o["selection_reason"] = r.selection_reason;
  return o;
}

// Writes the summary with a fixed key order. Lists go out in the order they hold, so sorting
// suppliers, requests and warnings is the job of SummarizeSupplierCandidateFiles, not of this
// writer.
OJ toJSON(const SupplierCandidateSummary& s) {
  OJ o = OJ::object();
  o["schema_version"] = s.schema_version;
  o["delivery_status"] = s.delivery_status;
  o["fallback_state"] = s.fallback_state;
  o["next_action"] = s.next_action;
  // A scope that is not an object is written as {}, so the file has an object here even for a
  // summary that was built without a scope.
  o["request_scope"] = OJ(s.request_scope.is_object() ? s.request_scope : Value::object());
  o["requests"] = OJ::array();
  for (const auto& r : s.requests) {
    OJ e = OJ::object();
    e["order_by"] = r.order_by;
    e["status"] = r.status;
    e["attempts"] = r.attempts;
    e["request_file"] = r.request_file;
    // A request that got no response has no file to name, and one that succeeded has no error, so
    // each key appears only when it has text.
    if (!r.response_file.empty()) e["response_file"] = r.response_file;
    e["candidate_count"] = r.candidate_count;
    if (!r.error.empty()) e["error"] = r.error;
    o["requests"].push_back(std::move(e));
  }
  o["candidate_count"] = s.candidate_count;
  o["suppliers"] = OJ::array();
  for (const auto& row : s.suppliers) o["suppliers"].push_back(toJSON(row));
  o["warnings"] = s.warnings;
  return o;
}

// Optional fields are left out when empty or zero, so a selection that lacks them has no trace of
// them in its bytes. requested_count is the exception among the counts: it is written even when
// zero, because ReadSupplierCandidateSelectionContext compares it with the number of suppliers.
OJ toJSON(const SupplierCandidateSelection& s) {
  OJ o = OJ::object();
  o["schema_version"] = s.schema_version;
  if (!s.run_id.empty()) o["run_id"] = s.run_id;
  if (!s.purpose.empty()) o["purpose"] = s.purpose;
  o["selection_metric"] = s.selection_metric;
  o["requested_count"] = s.requested_count;
  if (s.target_count != 0) o["target_count"] = s.target_count;
  if (s.selected_count != 0) o["selected_count"] = s.selected_count;
  if (!s.selection_status.empty()) o["selection_status"] = s.selection_status;
  if (!s.selection_source.empty()) o["selection_source"] = s.selection_source;
  if (!s.selection_method.empty()) o["selection_method"] = s.selection_method;
  if (!s.applied_criteria.empty()) o["applied_criteria"] = s.applied_criteria;
  if (!s.unavailable_criteria.empty()) o["unavailable_criteria"] = s.unavailable_criteria;
  if (!s.missing_reason_indexes.empty()) o["missing_reason_indexes"] = s.missing_reason_indexes;
  o["suppliers"] = OJ::array();
  for (const auto& row : s.suppliers) o["suppliers"].push_back(toJSON(row));
  return o;
}

// Turns parsed JSON into a summary. It checks types only; the schema version is compared by the
// function that uses the summary, and the counts are taken as the file states them.
std::expected<SupplierCandidateSummary, errors::Error> decodeSupplierCandidateSummary(const Value& v) {
  return readRecord([&] {
    objectOrThrow(v, "summary");
    SupplierCandidateSummary s;
    s.schema_version = textField(v, "schema_version");
    s.delivery_status = textField(v, "delivery_status");
    s.fallback_state = textField(v, "fallback_state");
    s.next_action = textField(v, "next_action");
    // An absent or null scope leaves the field as the struct initialises it, but a scope of
    // another type is a fault.
    if (auto it = v.find("request_scope"); it != v.end() && !it->is_null()) s.request_scope = objectOrThrow(*it,
        "request_scope");
    eachElement(v, "requests", [&](const Value& r) {
      objectOrThrow(r, "requests");
      // The braces fill the request by position, so these reads must stay in the order in which
      // the struct declares its fields.
      s.requests.push_back({textField(r, "order_by"), textField(r, "status"), intField(r, "attempts"),
                            textField(r, "request_file"), textField(r, "response_file"),
                            intField(r, "candidate_count"), textField(r, "error")});
    });
    s.candidate_count = intField(v, "candidate_count");
    eachElement(v, "suppliers", [&](const Value& r) { s.suppliers.push_back(decodeRow(r)); });
    s.warnings = textListField(v, "warnings");
    return s;
  });
}

// The counterpart of toJSON for a selection. Like the summary decoder it checks types only; the
// schema version and the supplier count are checked by ReadSupplierCandidateSelectionContext.
std::expected<SupplierCandidateSelection, errors::Error> decodeSupplierCandidateSelection(const Value& v) {
  return readRecord([&] {
    objectOrThrow(v, "selection");
    SupplierCandidateSelection s;
    s.schema_version = textField(v, "schema_version");
    s.run_id = textField(v, "run_id");
    s.purpose = textField(v, "purpose");
    s.selection_metric = textField(v, "selection_metric");
    s.requested_count = intField(v, "requested_count");
    s.target_count = intField(v, "target_count");
    s.selected_count = intField(v, "selected_count");
    s.selection_status = textField(v, "selection_status");
    s.selection_source = textField(v, "selection_source");
    s.selection_method = textField(v, "selection_method");
    s.applied_criteria = textListField(v, "applied_criteria");
    s.unavailable_criteria = textListField(v, "unavailable_criteria");
    eachElement(v, "missing_reason_indexes", [&](const Value& e) {
      // Indexes must be whole numbers: 2 is accepted and 2.0 is refused, whereas a rank in
      // source_rankings may be any JSON number.
      if (!e.is_number_integer() && !e.is_number_unsigned()) throw RecordTypeError{"missing_reason_indexes"};
      s.missing_reason_indexes.push_back(e.get<std::int64_t>());
    });
    eachElement(v, "suppliers", [&](const Value& r) { s.suppliers.push_back(decodeRow(r)); });
    return s;
  });
}

// Reduces a prepared supplier to the row kept in the summary. `rank` is the 1-based place in the
// ranking named by `order_by` and becomes the row's first entry in source_rankings;
// mergeSupplierCandidate adds the places from other rankings later.
SupplierCandidateSummaryRow compactSupplierCandidate(std::string_view order_by, std::int64_t rank,
                                                     const PreparedSupplier& s) {
  SupplierCandidateSummaryRow r;
  r.supplier_name = s.supplier_name;
  r.store_url = s.store_url;
  r.domain = s.domain;
  r.domain_id = s.domain_id;
  r.company_id = s.company_id;
  // An empty product list stays unset, so the summary shows null for a supplier whose products the
  // tool did not give.
  if (!s.main_products.empty()) r.main_products = s.main_products;
  for (const CopiedValue& c : kCopiedValues) r.*c.row = cloneSupplierMetric(s.*c.prepared);
  r.source = "data_compass_supplier_selection";
  r.source_rankings[std::string(order_by)] = rank;
  return r;
}

// Folds `b`, a later sighting of the same domain, into the stored row `a`. What `a` already has
// stays; `b` only fills gaps and adds its rank. As requests are read in ranking order, the
// earliest ranking that lists a supplier therefore decides its name and products, whatever order
// the requests came in.
void mergeSupplierCandidate(std::string_view order_by, std::int64_t rank, std::vector<std::string>& warnings,
                            SupplierCandidateSummaryRow& a, const SupplierCandidateSummaryRow& b) {
  a.source_rankings[std::string(order_by)] = rank;
  // Two different names for one domain are reported and the first is kept. With "Acme" stored and
  // "Acme Ltd" arriving, the row stays "Acme" and one identity_conflict warning is added. An empty
  // name on either side is a gap, not a conflict.
  if (!a.supplier_name.empty() && !b.supplier_name.empty() && a.supplier_name != b.supplier_name) {
    warnings.push_back("identity_conflict:" + a.domain + ":supplier_name");
  } else if (a.supplier_name.empty()) {
    a.supplier_name = b.supplier_name;
  }
  if (a.store_url.empty()) a.store_url = b.store_url;
  if (a.company_id.empty()) a.company_id = b.company_id;
  const bool aHas = a.main_products && !a.main_products->empty();
  const bool bHas = b.main_products && !b.main_products->empty();
  // Unset and empty lists both count as having no products here. Two filled lists are compared
  // element by element, so the same products in another order are reported as a conflict too.
  if (!aHas) {
    if (b.main_products) a.main_products = b.main_products;
  } else if (bHas && *a.main_products != *b.main_products) {
    warnings.push_back("identity_conflict:" + a.domain + ":main_products");
  }
  for (const CopiedValue& c : kCopiedValues) {
    // Only null is a gap: a stored 0 or empty text is kept. Two differing values raise no warning,
    // and the stored one stays.
    if ((a.*c.row).is_null()) a.*c.row = cloneSupplierMetric(b.*c.row);
  }
}

// Builds the summary in one pass: it sorts the requests, reads each usable response, merges the
// rows by domain, then derives the delivery and fallback states. Failed requests are tolerated and
// only lower the delivery status, but a response that is marked usable and can't be read fails the
// whole call.
std::expected<SupplierCandidateSummary, errors::Error> SummarizeSupplierCandidateFiles(
    const ctx::Context& context, const Value& request_scope, const std::vector<SupplierCandidateFetchRequest>& requests,
    const std::vector<std::string>& ranking_order) {
  SupplierCandidateSummary s;
  s.request_scope = cloneStringAnyMap(request_scope);
  s.requests = requests;
  // The place of a key in ranking_order, used only for sorting. A key that is not in the list gets
  // 0 and so sorts level with the first ranking.
  auto position = [&](const std::string& key) -> std::size_t {
    auto it = std::find(ranking_order.begin(), ranking_order.end(), key);
    return it == ranking_order.end() ? 0 : static_cast<std::size_t>(it - ranking_order.begin());
  };
  // The sort is stable, so requests with equal places keep the order in which they were given. It
  // must run before the loop below, because the read order decides which row the others are merged
  // into.
  std::stable_sort(s.requests.begin(), s.requests.end(),
                   [&](const auto& x, const auto& y) { return position(x.order_by) < position(y.order_by); });
  // Keyed by domain, which both finds repeated suppliers and gives the suppliers their output
  // order, independent of which ranking listed them first.
  std::map<std::string, SupplierCandidateSummaryRow> rows;
  std::size_t read = 0;
  for (SupplierCandidateFetchRequest& req : s.requests) {
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    // A skipped request is not added to `read`, which later makes the summary partial.
    if (!usableStatus(req.status)) continue;
    auto doc = readJSONAnyContext(context, req.response_file);
    if (!doc) {
      return std::unexpected(errors::Wrap(
          "read supplier candidate response " + req.response_file + ": " + doc.error().Text(), doc.error()));
    }
    const Value* list = extractSupplierRows(*doc);
    // Counts the rows as delivered, before any are rejected, so it can exceed the number of
    // suppliers that the ranking adds. It replaces whatever count the request came with.
    req.candidate_count = list ? static_cast<std::int64_t>(list->size()) : 0;
    ++read;
    if (req.candidate_count == 0) {
      req.status = "success_empty";
      s.warnings.push_back("confirmed_empty_ranking:" + req.order_by);
      continue;
    }
    req.status = "success_with_data";
    std::int64_t n = 0;
    for (const Value& row : *list) {
      // Raised before the checks, so a rejected row still uses up its place. If row 1 is rejected,
      // the next supplier has rank 2, its true position in the ranking.
      ++n;
      if (!row.is_object()) {
        s.warnings.push_back(fmt::format("{}:row_{}_not_object", req.order_by, n));
        continue;
      }
      // Rejected rows leave only a warning with the ranking, the row number and the reason, for
      // example "uv_detail:row_3_not_object" for a row that is no object.
      NormalizedSupplierRow norm = normalizePreparedSupplier(row, "data_compass_supplier_selection", n);
      if (!norm.rejection.empty()) {
        s.warnings.push_back(fmt::format("{}:row_{}_{}", req.order_by, n, norm.rejection));
        continue;
      }
      SupplierCandidateSummaryRow compact = compactSupplierCandidate(req.order_by, n, norm.supplier);
      auto it = rows.find(compact.domain);
      if (it == rows.end()) {
        rows.emplace(compact.domain, std::move(compact));
      } else {
        mergeSupplierCandidate(req.order_by, n, s.warnings, it->second, compact);
      }
    }
  }
  // Not one response was read, which includes an empty request list. That differs from rankings
  // that were read and held nothing: here the result is "partial", not "success_empty", since
  // emptiness was not confirmed.
  if (read == 0) {
    s.candidate_count = 0;
    s.delivery_status = "partial";
    s.fallback_state = "requires_controlled_fallback";
    s.next_action =
        "All compact supplier rankings were unavailable. Continue only through the documented parent-category, "
        "product-supplier-search, then isolated keyword-discovery fallbacks; do not retry the same leaf ranking or "
        "handwrite suppliers.";
    s.warnings.push_back("all_supplier_candidate_rankings_unavailable");
    std::sort(s.warnings.begin(), s.warnings.end());
    return s;
  }
  // Walking the map yields the rows sorted by domain. They are moved out, so the map must not be
  // used after this.
  for (auto& [domain, row] : rows) s.suppliers.push_back(std::move(row));
  s.candidate_count = static_cast<std::int64_t>(s.suppliers.size());
  std::sort(s.warnings.begin(), s.warnings.end());
  // With three of four requests read the result is "partial" even if suppliers were found. If all
  // were read, it is "complete" with suppliers and "success_empty" without, also when rows existed
  // but each was rejected.
  if (read < s.requests.size()) {
    s.delivery_status = "partial";
  } else {
    s.delivery_status = s.suppliers.empty() ? "success_empty" : "complete";
  }
  // The fallback state looks only at whether suppliers exist, not at the delivery status, so a
  // partial summary with one supplier still reports candidates_available.
  if (!s.suppliers.empty()) {
    s.fallback_state = "candidates_available";
    s.next_action = "Select only relevant rows from suppliers and preserve each complete compact row.";
  } else {
    s.fallback_state = "requires_controlled_fallback";
    s.next_action =
        "Use only the documented parent-category, product-supplier-search, then isolated keyword-discovery "
        "fallbacks. If they still yield fewer relevant candidates than requested, stop with no_qualified_candidates; "
        "do not handwrite or reuse suppliers.";
  }
  return s;
}

// Gives the lower-case terms of a category, widened for audio goods. The set removes duplicates
// and sorts, so the list written into the summary has a fixed order.
std::vector<std::string> parentCategoryControlledAliases(std::string_view leaf_category) {
  std::set<std::string> terms;
  for (const std::string& t : keywordTerms(leaf_category)) {
    std::string k = strutil::Lower(strutil::Trim(t));
    if (!k.empty()) terms.insert(k);
  }
  static const std::vector<std::string> family = {"earphone", "earphones", "headphone", "headphones",
                                                  "earbud",   "earbuds",   "tws"};
  bool audio = false;
  // One term of the family is enough. A category with only "tws" gets all seven family terms plus
  // "wireless" and "bluetooth"; a category without any of them keeps just its own terms.
  for (const std::string& f : family) audio = audio || terms.contains(f);
  if (audio) {
    for (const std::string& f : family) terms.insert(f);
    terms.insert("wireless");
    terms.insert("bluetooth");
  }
  return {terms.begin(), terms.end()};
}

// Removes no supplier, despite the name. It only records in request_scope which category and
// aliases apply, with the policy "disclosure_only", and replaces evidence from an earlier call.
// The summary is taken by value, so a caller who passes a copy keeps its own unchanged.
SupplierCandidateSummary FilterSupplierCandidateSummaryByRelevance(std::string_view leaf_category,
                                                                   SupplierCandidateSummary summary) {
  const std::string leaf = strutil::Trim(leaf_category);
  if (!summary.request_scope.is_object()) summary.request_scope = Value::object();
  Value evidence = Value::object();
  evidence["policy"] = "disclosure_only";
  evidence["leaf_category"] = leaf;
  evidence["controlled_aliases"] = parentCategoryControlledAliases(leaf);
  evidence["candidate_count"] = static_cast<std::int64_t>(summary.suppliers.size());
  summary.request_scope["parent_relevance_evidence"] = std::move(evidence);
  summary.candidate_count = static_cast<std::int64_t>(summary.suppliers.size());
  return summary;
}

// --- selection ---

const std::vector<SupplierRankingSpec>& supplierRankingSpecs() {
  // Metric is the name callers select by, Key matches a request's order_by and the keys of
  // source_rankings, and Label goes into messages and reasons. The order matters: normalised
  // metric lists follow it, and it decides the order in which ranks appear in a selection reason.
  static const std::vector<SupplierRankingSpec> specs = {
      {"gmv", "rec_ord_amt", "GMV"},
      {"order", "prepay_ord_cnt", "订单"},
      {"inquiry", "ab_cnt", "询盘"},
      {"visitor", "uv_detail", "访客"},
  };
  return specs;
}

// Finds one ranking by its metric name, ignoring case and surrounding spaces. "balanced" is no
// ranking and is refused here, so callers must handle it first.
std::expected<SupplierRankingSpec, errors::Error> supplierSelectionMetric(std::string_view name) {
  const std::string n = strutil::Lower(strutil::Trim(name));
  for (const auto& spec : supplierRankingSpecs()) {
    if (spec.Metric == n) return spec;
  }
  return std::unexpected(errors::New("unsupported supplier selection metric " + strutil::Quote(n)));
}

// Brings a metric list to one spelling, so that equal choices give equal files: " Visitor, gmv,GMV
// " becomes "gmv,visitor". "balanced" is accepted only on its own; "balanced,gmv" fails because
// supplierSelectionMetric does not know it. Normalising a result again changes nothing.
std::expected<std::string, errors::Error> NormalizeSupplierSelectionMetric(std::string_view text) {
  const std::string t = strutil::Lower(strutil::Trim(text));
  if (t == "balanced") return t;
  std::set<std::string> names;
  for (const std::string& raw : strutil::Split(t, ",")) {
    const std::string item = strutil::Trim(raw);
    // An empty item, as in "gmv, ,order", is an error rather than being skipped.
    if (item.empty()) return std::unexpected(errors::New("unsupported supplier selection metric " + strutil::Quote(t)));
    auto spec = supplierSelectionMetric(item);
    if (!spec) return std::unexpected(spec.error());
    names.insert(spec->Metric);
  }
  std::vector<std::string> ordered;
  // Taking the names in table order removes the order in which the caller typed them.
  for (const auto& spec : supplierRankingSpecs()) {
    if (names.contains(spec.Metric)) ordered.push_back(spec.Metric);
  }
  return strutil::Join(ordered, ",");
}

// Returns the first request for a ranking key, or null when there is none. The pointer refers into
// `requests` and is valid only as long as that vector is alive and unchanged.
const SupplierCandidateFetchRequest* supplierCandidateRequest(
    const std::vector<SupplierCandidateFetchRequest>& requests,
                                                              std::string_view key) {
  for (const auto& r : requests) {
    if (strutil::EqualFold(strutil::Trim(r.order_by), key)) return &r;
  }
  return nullptr;
}

namespace {

bool parentStage(const SupplierCandidateSummary& s) {
  // The contains test must come first: indexing a const JSON object with a key it lacks is
  // undefined.
  if (!s.request_scope.is_object() || !s.request_scope.contains("discovery_stage")) return false;
  return strutil::EqualFold(strutil::Trim(formatValue(s.request_scope["discovery_stage"])), "parent");
}

// The row's rank under this key, with 0 for unlisted. Ranks begin at 1, so callers test for values
// above 0.
std::int64_t positionIn(const SupplierCandidateSummaryRow& row, const std::string& key) {
  auto it = row.source_rankings.find(key);
  return it == row.source_rankings.end() ? 0 : it->second;
}

// `listed` counts the rankings that hold the row and `best` is its smallest rank, 0 if it has
// none. `row` points into the summary, which must outlive this record.
struct ScoredRow {
  const SupplierCandidateSummaryRow* row;
  std::int64_t score = 0, listed = 0, best = 0;
};

// Adds 1000 / rank over the rankings in use, with integer division: ranks 1 and 4 give 1000 + 250
// = 1250, and rank 3 alone gives 333. The floor of 1 matters beyond rank 1000, where the division
// gives 0 and a listed row would score like an unlisted one.
ScoredRow scoreOf(const SupplierCandidateSummaryRow& row, const std::vector<SupplierRankingSpec>& used) {
  ScoredRow s{&row};
  for (const auto& spec : used) {
    const std::int64_t p = positionIn(row, spec.Key);
    if (p <= 0) continue;
    s.score += std::max<std::int64_t>(1, 1000 / p);
    ++s.listed;
    s.best = s.best == 0 ? p : std::min(s.best, p);
  }
  return s;
}

}  // namespace

// Decides which rankings a selection may use. Each one asked for must have returned data,
// otherwise the call fails. The one exception is "balanced" on a parent-category summary, which
// goes on with those rankings that have data, as long as there is at least one.
std::expected<std::vector<SupplierRankingSpec>, errors::Error> supplierSelectionRankings(
    std::string_view metric, const SupplierCandidateSummary& summary) {
  auto normalized = NormalizeSupplierSelectionMetric(metric);
  if (!normalized) return std::unexpected(normalized.error());
  std::vector<SupplierRankingSpec> candidates;
  if (*normalized == "balanced") {
    candidates = supplierRankingSpecs();
  } else {
    // The lookup can be dereferenced unchecked because the normalised names were taken from the
    // same table.
    for (const std::string& name : strutil::Split(*normalized, ",")) candidates.push_back(*supplierSelectionMetric(
        name));
  }
  std::vector<SupplierRankingSpec> used;
  if (*normalized == "balanced" && parentStage(summary)) {
    for (const auto& spec : candidates) {
      const auto* req = supplierCandidateRequest(summary.requests, spec.Key);
      if (req && req->status == "success_with_data") used.push_back(spec);
    }
    if (used.empty()) {
      return std::unexpected(errors::New(
          "selection_metric_unavailable: no parent-category ranking returned candidate data"));
    }
    return used;
  }
  for (const auto& spec : candidates) {
    const auto* req = supplierCandidateRequest(summary.requests, spec.Key);
    // "success_empty" fails as well, so outside the parent stage "balanced" needs data from all
    // four rankings. A ranking without a request is reported with the status "missing".
    if (!req || req->status != "success_with_data") {
      const std::string status = req ? strutil::Trim(req->status) : std::string("missing");
      return std::unexpected(errors::New("selection_metric_unavailable: " + spec.Label + " ranking status is " +
          status));
    }
  }
  return candidates;
}

// Lists the rank in each ranking used, for the selection reason. A row that is third by GMV and
// unlisted by visitors gives "GMV#3、访客未上榜".
std::string supplierRankingSummaryForRankings(const std::vector<SupplierRankingSpec>& rankings,
                                              const SupplierCandidateSummaryRow& row) {
  std::vector<std::string> parts;
  for (const auto& spec : rankings) {
    const std::int64_t p = positionIn(row, spec.Key);
    parts.push_back(p > 0 ? spec.Label + "#" + std::to_string(p) : spec.Label + "未上榜");
  }
  return strutil::Join(parts, "、");
}

// Reduces a store URL, host or id to one comparable key: lower case, without scheme or path. A
// bare id passes through with only case and outer spaces changed. Lower-casing comes first so that
// an upper-case scheme is recognised too.
std::string normalizeSupplierSelectionIdentity(std::string_view text) {
  std::string t = strutil::Lower(strutil::Trim(text));
  if (t.starts_with("https://")) {
    t.erase(0, 8);
  } else if (t.starts_with("http://")) {
    t.erase(0, 7);
  }
  if (t.ends_with("/")) t.pop_back();
  // Must follow the removal of the scheme, or the cut would fall at the slashes of the scheme
  // itself.
  if (auto slash = t.find('/'); slash != std::string::npos) t.resize(slash);
  return t;
}

// Reads a summary and picks suppliers from it, either the ones named in `explicit_domains`, in
// that order, or the best by rank. Arguments and rankings are checked before any row is
// considered, and the result is returned without being written.
std::expected<SupplierCandidateSelection, errors::Error> selectSupplierCandidatesContext(
    const ctx::Context& context, const std::string& summary_path, std::int64_t count, std::string_view metric,
    const std::vector<std::string>& explicit_domains, std::string_view own_store_url, bool allow_fewer) {
  auto decoded =
      readCandidateRecord(context, summary_path, "supplier candidate summary", decodeSupplierCandidateSummary);
  if (!decoded) return std::unexpected(decoded.error());
  const SupplierCandidateSummary& summary = *decoded;
  if (summary.schema_version != "supplier_candidate_summary/v1") {
    return std::unexpected(
        errors::New("unsupported supplier candidate summary schema_version " + strutil::Quote(summary.schema_version)));
  }
  if (summary.delivery_status == "success_empty" || summary.suppliers.empty()) {
    return std::unexpected(errors::New("no_qualified_candidates: supplier candidate summary is empty"));
  }
  // With allow_fewer, a count of 0 means no limit and there is no upper bound. Without it the
  // count must be from 1 to 5.
  if (allow_fewer && count < 0) {
    return std::unexpected(errors::New("supplier selection count must be zero or positive"));
  }
  if (!allow_fewer && (count < 1 || count > 5)) {
    return std::unexpected(errors::New("supplier selection count must be between 1 and 5"));
  }
  auto normalized = NormalizeSupplierSelectionMetric(metric);
  if (!normalized) return std::unexpected(normalized.error());
  auto used = supplierSelectionRankings(*normalized, summary);
  if (!used) return std::unexpected(used.error());
  const SupplierRankingSpec& primary = used->front();
  // True also for "balanced" when only one parent-category ranking had data; ordering and reason
  // then follow that ranking alone.
  const bool single = used->size() == 1;
  std::string own;
  if (!strutil::Trim(own_store_url).empty()) {
    auto o = normalizeVeltrixStore(own_store_url);
    if (!o) return std::unexpected(errors::Wrap("invalid own store URL: " + o.error().Text(), o.error()));
    own = o->host;
  }
  // Both sides of the own-store test go through the same normalisation. An empty key means that no
  // own store was given and switches the test off.
  const std::string ownKey = normalizeSupplierSelectionIdentity(own);
  // Looks only at the rankings in use: a supplier listed by GMV alone is not eligible when the
  // metric is "order".
  auto listedAnywhere = [&](const SupplierCandidateSummaryRow& row) {
    for (const auto& spec : *used) {
      if (positionIn(row, spec.Key) > 0) return true;
    }
    return false;
  };
  std::vector<const SupplierCandidateSummaryRow*> chosen;
  if (!explicit_domains.empty()) {
    // Named suppliers must match the count exactly, even when allow_fewer is set.
    if (static_cast<std::int64_t>(explicit_domains.size()) != count || count <= 0) {
      return std::unexpected(errors::New(fmt::format(
          "explicit supplier domain count {} does not match requested count {}",
                                                     explicit_domains.size(), count)));
    }
    // Each row can be found by domain, domain id or store URL. The values point into `summary`,
    // which lives until the end of the function; if two rows share a key, the later row holds it.
    std::map<std::string, const SupplierCandidateSummaryRow*> index;
    for (const auto& row : summary.suppliers) {
      for (const std::string* k : {&row.domain, &row.domain_id, &row.store_url}) {
        std::string key = normalizeSupplierSelectionIdentity(*k);
        if (!key.empty()) index[key] = &row;
      }
    }
    std::set<std::string> taken;
    for (const std::string& given : explicit_domains) {
      auto it = index.find(normalizeSupplierSelectionIdentity(given));
      if (it == index.end()) {
        return std::unexpected(errors::New("selected supplier " + strutil::Quote(given) +
            " is not present in supplier_candidate_summary.json"));
      }
      const SupplierCandidateSummaryRow& row = *it->second;
      if (!listedAnywhere(row)) {
        if (single) {
          return std::unexpected(errors::New("selected_candidate_not_in_primary_ranking: supplier " + strutil::Quote(
              given) + " is not present in the " + primary.Label + " ranking"));
        }
        return std::unexpected(errors::New("selected_candidate_not_in_rankings: supplier " + strutil::Quote(given) +
            " is absent from all four rankings"));
      }
      if (!ownKey.empty() && normalizeSupplierSelectionIdentity(row.domain) == ownKey) {
        return std::unexpected(errors::New("selected supplier " + strutil::Quote(given) +
            " resolves to the own store"));
      }
      // Tests the row's domain rather than the text given, so naming one supplier by its domain
      // and again by its id is caught as a duplicate.
      if (!taken.insert(row.domain).second) {
        return std::unexpected(errors::New("duplicate selected supplier domain " + row.domain));
      }
      chosen.push_back(&row);
    }
  } else {
    std::vector<ScoredRow> eligible;
    for (const auto& row : summary.suppliers) {
      if (!ownKey.empty() && normalizeSupplierSelectionIdentity(row.domain) == ownKey) continue;
      // Besides removing unsuitable rows, this keeps rank 0 out of the sort below, where an
      // unlisted row would otherwise come first.
      if (!listedAnywhere(row)) continue;
      eligible.push_back(scoreOf(row, *used));
    }
    if (single) {
      std::stable_sort(eligible.begin(), eligible.end(), [&](const ScoredRow& x, const ScoredRow& y) {
        const auto px = positionIn(*x.row, primary.Key), py = positionIn(*y.row, primary.Key);
        // The smaller rank wins; the domain settles ties, so the result does not depend on the
        // order of rows in the summary.
        if (px != py) return px < py;
        return x.row->domain < y.row->domain;
      });
    } else {
      std::stable_sort(eligible.begin(), eligible.end(), [](const ScoredRow& x, const ScoredRow& y) {
        // Higher score first, then more rankings, then the better single rank, then domain. Ranks
        // 2 and 2 score 500 + 500 = 1000, the same as rank 1 alone, and the row listed twice goes
        // first.
        if (x.score != y.score) return x.score > y.score;
        if (x.listed != y.listed) return x.listed > y.listed;
        if (x.best != y.best) return x.best < y.best;
        return x.row->domain < y.row->domain;
      });
    }
    // Cuts the sorted list to the count. With 3 eligible rows and a count of 5, allow_fewer keeps
    // the 3 and without it the call fails; with a count of 0 all stay. Under allow_fewer no
    // eligible rows gives an empty selection, not an error.
    if (count > 0 && static_cast<std::int64_t>(eligible.size()) >= count) {
      eligible.resize(static_cast<std::size_t>(count));
    } else if (!allow_fewer) {
      return std::unexpected(errors::New(fmt::format(
          "no_qualified_candidates: requested {} suppliers but the {} ranking contains only {} eligible candidates",
              count,
          single ? primary.Label : std::string("四榜联合候选集"), eligible.size())));
    }
    for (const auto& e : eligible) chosen.push_back(e.row);
  }
  const std::string prefix = parentStage(summary) ? "来自父类目四榜；" : "";
  std::string method;
  // Tested before "balanced", whose wording speaks of all four rankings; a parent-category
  // selection may rest on fewer, and then the text gives the number, such as 3/4.
  if (parentStage(summary) && used->size() < 4) {
    method = fmt::format("按父类目可用{}/{}榜等权倒数排名综合排序", used->size(), 4);
  } else if (*normalized == "balanced") {
    method = "按四榜等权倒数排名综合排序";
  } else {
    std::vector<std::string> labels;
    for (const auto& spec : *used) labels.push_back(spec.Label);
    method = "按" + strutil::Join(labels, "、") + "榜等权倒数排名综合排序";
  }
  SupplierCandidateSelection out;
  out.selection_metric = *normalized;
  for (const SupplierCandidateSummaryRow* row : chosen) {
    // Works on a copy, so the reason is written to the selection and the decoded summary stays as
    // read. The row keeps its ranks from rankings that were not used.
    SupplierCandidateSummaryRow r = *row;
    if (single) {
      r.selection_reason = fmt::format("{}按{}榜第{}名入选", prefix, primary.Label, positionIn(r, primary.Key));
    } else {
      // The score is computed again from the same rankings as in the sort, so the number shown is
      // the one that decided the order. Named suppliers get one too.
      r.selection_reason = fmt::format("{}{}入选（{}；综合分{}）", prefix, method,
                                       supplierRankingSummaryForRankings(*used, r), scoreOf(r, *used).score);
    }
    out.suppliers.push_back(std::move(r));
  }
  // Holds the number chosen, not the `count` argument: with 3 suppliers found for a count of 5 it
  // is 3. ReadSupplierCandidateSelectionContext requires this match.
  out.requested_count = static_cast<std::int64_t>(out.suppliers.size());
  return out;
}

// Makes a selection straight from store URLs, without a summary or rankings. The given order is
// kept, and one bad, repeated or own URL fails the whole call, so no partial selection is
// returned.
std::expected<SupplierCandidateSelection, errors::Error> BuildExplicitSupplierSelection(
    const std::vector<std::string>& store_urls, std::string_view own_store_url) {
  if (store_urls.empty()) return std::unexpected(errors::New("at least one explicit supplier URL is required"));
  std::string own;
  if (!strutil::Trim(own_store_url).empty()) {
    auto o = normalizeVeltrixStore(own_store_url);
    if (!o) return std::unexpected(errors::Wrap("invalid own store URL: " + o.error().Text(), o.error()));
    own = o->host;
  }
  SupplierCandidateSelection out;
  out.selection_metric = "explicit_url";
  std::set<std::string> seen;
  for (std::size_t i = 0; i < store_urls.size(); ++i) {
    // Counted from 1 for the messages and the selection reason.
    const std::size_t n = i + 1;
    auto store = normalizeVeltrixStore(store_urls[i]);
    if (!store) {
      return std::unexpected(errors::Wrap(fmt::format("explicit supplier URL {}: {}", n, store.error().Text()),
          store.error()));
    }
    if (!own.empty() && store->host == own) {
      return std::unexpected(errors::New(fmt::format("explicit supplier URL {} resolves to the own store {}", n, own)));
    }
    // Repeats are judged by the normalised host, so two spellings that lead to one host count as
    // the same store.
    if (!seen.insert(store->host).second) {
      return std::unexpected(errors::New(fmt::format("explicit supplier URL {} duplicates {}", n, store->host)));
    }
    SupplierCandidateSummaryRow row;
    row.store_url = store->url;
    row.domain = store->host;
    row.domain_id = store->label;
    // Set to an empty list on purpose: the written row then has [] where an unset value would give
    // null.
    row.main_products = std::vector<std::string>{};
    row.source = "explicit_url";
    row.selection_reason = fmt::format("用户按原始顺序指定的第{}家竞店", n);
    out.suppliers.push_back(std::move(row));
  }
  out.requested_count = static_cast<std::int64_t>(out.suppliers.size());
  return out;
}

// Reads a frozen selection and accepts it only with the expected schema version and a supplier
// count that agrees with its list.
std::expected<SupplierCandidateSelection, errors::Error> ReadSupplierCandidateSelectionContext(
    const ctx::Context& context, const std::string& path) {
  auto sel = readCandidateRecord(context, path, "selected supplier candidates", decodeSupplierCandidateSelection);
  if (!sel) return std::unexpected(sel.error());
  if (sel->schema_version != "selected_supplier_candidates/v1") {
    return std::unexpected(errors::New("unsupported selected supplier schema_version " + strutil::Quote(
        sel->schema_version)));
  }
  // Refuses an empty selection as well as a list that has gained or lost rows, for example
  // requested_count 3 with 2 suppliers. target_count and selected_count are not compared.
  if (sel->requested_count <= 0 || sel->requested_count != static_cast<std::int64_t>(sel->suppliers.size())) {
    return std::unexpected(errors::New(fmt::format("selected supplier count mismatch: requested={} actual={}",
                                                   sel->requested_count, sel->suppliers.size())));
  }
  return sel;
}

}  // namespace sellbox::competitoranalysis
