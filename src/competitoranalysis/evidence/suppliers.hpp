// Prepared suppliers: the one to five supplier stores of a run in canonical
// form (store identity, names, products, copied values, metrics block), with
// the rows that were refused and why; built from any supplier file, or from
// a frozen selection joined with one saved tool response per store.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

using Value = nlohmann::json;

struct PreparedSupplier {
  std::string supplier_name, store_url, domain, domain_id, company_id;
  std::vector<std::string> main_products;
  std::string selection_reason;
  Value source_rank;
  std::string source;
  // Null when absent (then left out of the file).
  Value data_compass_metrics, location, business_type, review_count, store_score, star_level, badges;
};

struct SupplierRejection {
  std::int64_t row = 0;
  std::string reason;
};

struct SupplierDomainJoin {
  std::string domain, domain_id, response_path, status;
  std::vector<std::string> metric_fields, backfilled_fields, conflicting_fields;
};

struct SupplierPreparationResult {
  std::string schema_version = "1.0";
  std::string source;
  std::int64_t expected_count = 0, accepted_count = 0;
  std::vector<SupplierRejection> rejected;
  std::vector<PreparedSupplier> suppliers;
  std::vector<SupplierDomainJoin> domain_joins;
  Value own_store;  // the bound own store's metrics record, null when absent
};

[[nodiscard]] nlohmann::ordered_json toJSON(const PreparedSupplier& s);
[[nodiscard]] nlohmann::ordered_json toJSON(const SupplierPreparationResult& r);
// A prepared supplier file read back: absent or null members read as empty,
// a member of another JSON type fails naming it; unknown keys are ignored.
[[nodiscard]] std::expected<SupplierPreparationResult, errors::Error> decodeSupplierPreparationResult(const Value& v);

[[nodiscard]] std::expected<SupplierPreparationResult, errors::Error> PrepareSuppliers(const ctx::Context& context,
                                                                                      std::string_view path,
                                                                                      std::int64_t expected_count,
                                                                                      std::string_view source);
[[nodiscard]] std::expected<SupplierPreparationResult, errors::Error> PrepareSuppliersWithDomainResponses(
    const ctx::Context& context, std::string_view selected_path, const std::string& responses_dir,
    std::int64_t expected_count, std::string_view source);
// `selection` is any record encoded as a JSON object with a "suppliers" list.
// A store whose domain label is in `failed` has no response to read: it is
// kept without metrics, its join status "failed".
[[nodiscard]] std::expected<SupplierPreparationResult, errors::Error> PrepareSupplierSelectionWithDomainResponses(
    const ctx::Context& context, const std::string& responses_dir, std::int64_t expected_count,
    std::string_view source, const nlohmann::ordered_json& selection, const std::set<std::string>& failed = {});

[[nodiscard]] std::expected<SupplierPreparationResult, errors::Error> prepareSuppliersPayload(
    const ctx::Context& context, const Value& payload, std::int64_t expected_count, std::string_view source,
    const std::vector<SupplierDomainJoin>& joins);
[[nodiscard]] std::expected<SupplierPreparationResult, errors::Error> prepareSuppliersWithDomainResponsesPayload(
    const ctx::Context& context, const Value& payload, const std::string& responses_dir,
    std::int64_t expected_count, std::string_view source, const std::set<std::string>& failed = {});

struct NormalizedSupplierRow {
  PreparedSupplier supplier;
  std::string rejection;  // empty when accepted
};
[[nodiscard]] NormalizedSupplierRow normalizePreparedSupplier(const Value& row, std::string_view default_source,
                                                              std::int64_t position);
[[nodiscard]] bool equalSupplierProducts(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The one top-level key besides "schema_version", "request_scope" and
// "metadata" of an object lacking `expected`; else "".
[[nodiscard]] std::string unexpectedRootKeyFromValue(const Value& payload, std::string_view expected);
[[nodiscard]] Value supplierPayloadRequestScope(const Value& payload);
[[nodiscard]] std::expected<void, errors::Error> validateDomainResponseIdentity(const Value& row,
                                                                               std::string_view host,
                                                                               std::string_view label);

}  // namespace sellbox::competitoranalysis
