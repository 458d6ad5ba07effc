// The supplier candidate summary (one deterministic file from up to four
// category rankings of the supplier-selection tool) and the supplier
// selection frozen from it. Workflow receipts bind both files by SHA-256, so
// equal inputs give equal bytes: every list has a fixed order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/evidence/suppliers.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// One fetch of one ranking. A failed fetch is kept with its status and error and an empty
// response_file, so the summary can still tell "failed" from "empty". The tests fill this struct
// by position, so the order of the fields matters to them.
struct SupplierCandidateFetchRequest {
  std::string order_by, status;
  std::int64_t attempts = 0;
  std::string request_file, response_file;  // response_file left out when empty
  // Rows found in the response, unusable ones included: three good rows, a bare number and a row
  // without a store URL give 5.
  std::int64_t candidate_count = 0;
  std::string error;  // left out when empty
};

struct SupplierCandidateSummaryRow {
  std::string supplier_name, store_url, domain, domain_id, company_id;
  // Null (nullopt) for a ranking row without products.
  std::optional<std::vector<std::string>> main_products;
  Value location, business_type, review_count, store_score, star_level, badges;  // null: left out
  std::string source;
  // From order_by key to the 1-based position in that ranking. A key is absent when the store is
  // not ranked there, and a position of 0 adds nothing to a balanced score.
  std::map<std::string, std::int64_t> source_rankings;
  std::string selection_reason;
};

struct SupplierCandidateSummary {
  std::string schema_version = "supplier_candidate_summary/v1";
  std::string delivery_status, fallback_state, next_action;
  Value request_scope = Value::object();
  std::vector<SupplierCandidateFetchRequest> requests;
  std::int64_t candidate_count = 0;
  std::vector<SupplierCandidateSummaryRow> suppliers;
  std::vector<std::string> warnings;
};

struct SupplierCandidateSelection {
  std::string schema_version = "selected_supplier_candidates/v1";
  std::string run_id, purpose, selection_metric;
  // When fewer suppliers are allowed than were asked for, requested_count is lowered to what was
  // found: 5 asked with 4 eligible gives 4. Reading a selection back fails when requested_count
  // differs from the length of suppliers.
  std::int64_t requested_count = 0, target_count = 0, selected_count = 0;
  std::string selection_status, selection_source, selection_method;
  std::vector<std::string> applied_criteria, unavailable_criteria;
  std::vector<std::int64_t> missing_reason_indexes;
  std::vector<SupplierCandidateSummaryRow> suppliers;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const SupplierCandidateSummaryRow& row);
[[nodiscard]] nlohmann::ordered_json toJSON(const SupplierCandidateSummary& summary);
[[nodiscard]] nlohmann::ordered_json toJSON(const SupplierCandidateSelection& selection);
[[nodiscard]] std::expected<SupplierCandidateSummary, errors::Error> decodeSupplierCandidateSummary(const Value& v);
[[nodiscard]] std::expected<SupplierCandidateSelection, errors::Error> decodeSupplierCandidateSelection(const Value& v);

// Every key of the map deep-copied; null gives an empty object.
[[nodiscard]] Value cloneStringAnyMap(const Value& map);

// Requests may come in any order; ranking_order decides how they are written. A failed ranking
// lowers delivery_status to "partial" without failing the call, while a response file that does
// not parse gives an error naming that file.
[[nodiscard]] std::expected<SupplierCandidateSummary, errors::Error> SummarizeSupplierCandidateFiles(
    const ctx::Context& context, const Value& request_scope, const std::vector<SupplierCandidateFetchRequest>& requests,
    const std::vector<std::string>& ranking_order);
// Takes the summary by value and returns it with parent_relevance_evidence added to request_scope.
// Rows are kept even when nothing in them matches the category, as the recorded policy
// "disclosure_only" says.
[[nodiscard]] SupplierCandidateSummary FilterSupplierCandidateSummaryByRelevance(std::string_view leaf_category,
                                                                                 SupplierCandidateSummary summary);
// Lower-case words of the category plus the whole phrase, sorted. Some categories also bring in
// related words: "TWS earbuds" yields headphone terms, "Wireless Chargers" just its own words.
[[nodiscard]] std::vector<std::string> parentCategoryControlledAliases(std::string_view leaf_category);
[[nodiscard]] SupplierCandidateSummaryRow compactSupplierCandidate(std::string_view order_by, std::int64_t rank,
                                                                   const PreparedSupplier& supplier);
// Adds the incoming position to the stored row. On a differing name or product list the stored
// value stays, and an identity_conflict warning records the domain and field.
void mergeSupplierCandidate(std::string_view order_by, std::int64_t rank, std::vector<std::string>& warnings,
                            SupplierCandidateSummaryRow& stored, const SupplierCandidateSummaryRow& incoming);

// --- selection ---

struct SupplierRankingSpec {
  std::string Metric, Key, Label;
};
[[nodiscard]] const std::vector<SupplierRankingSpec>& supplierRankingSpecs();
// Ignores case, spaces and repeats, and puts the metrics in a fixed order: " Visitor , GMV,gmv "
// becomes "gmv,visitor". "balanced" must stand alone, and an empty item such as the one after
// "gmv," is an error.
[[nodiscard]] std::expected<std::string, errors::Error> NormalizeSupplierSelectionMetric(std::string_view text);
[[nodiscard]] std::expected<SupplierRankingSpec, errors::Error> supplierSelectionMetric(std::string_view name);
[[nodiscard]] std::expected<std::vector<SupplierRankingSpec>, errors::Error> supplierSelectionRankings(
    std::string_view metric, const SupplierCandidateSummary& summary);
[[nodiscard]] const SupplierCandidateFetchRequest* supplierCandidateRequest(
    const std::vector<SupplierCandidateFetchRequest>& requests, std::string_view key);
[[nodiscard]] std::string supplierRankingSummaryForRankings(const std::vector<SupplierRankingSpec>& rankings,
                                                            const SupplierCandidateSummaryRow& row);
[[nodiscard]] std::string normalizeSupplierSelectionIdentity(std::string_view text);

// With explicit_domains the user's order is kept, their number must equal count, and each store
// must appear in the chosen ranking. Without them the best-ranked rows are taken and the own store
// is passed over; naming the own store explicitly is an error.
[[nodiscard]] std::expected<SupplierCandidateSelection, errors::Error> selectSupplierCandidatesContext(
    const ctx::Context& context, const std::string& summary_path, std::int64_t count, std::string_view metric,
    const std::vector<std::string>& explicit_domains, std::string_view own_store_url, bool allow_fewer);
// Needs no ranking data; the order of the URLs is the order of the selection. Two URLs that
// resolve to one store, such as its desktop and mobile hosts, are refused.
[[nodiscard]] std::expected<SupplierCandidateSelection, errors::Error> BuildExplicitSupplierSelection(
    const std::vector<std::string>& store_urls, std::string_view own_store_url);
[[nodiscard]] std::expected<SupplierCandidateSelection, errors::Error> ReadSupplierCandidateSelectionContext(
    const ctx::Context& context, const std::string& path);

}  // namespace sellbox::competitoranalysis
