// Customer profiles of the competitor stores: the fetch plan of one request
// per store and dimension, the reading of a tool response, the normalised
// profile items, the evidence of the outcomes, and the summary with its
// coverage check against the stores of a run.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/evidence/shop_products.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// country, byr_identity, source, shop_keyword: the order of requests and checks.
[[nodiscard]] const std::array<std::string_view, 4>& customerProfileDimensions();

// Stores are compared by their bare domain, so two spellings of one URL count as the same store.
// An own store planned without a URL has object_key "own_store:bound", and its requests carry no
// domainId.
struct CustomerProfileFetchStore {
  std::string role, domain, domain_id, object_key, identity_mode;
};
// sequence starts at 0 and runs on across the stores, the own store coming last: five competitors
// and an own store give 0 to 23.
struct CustomerProfileFetchSpec {
  std::int64_t sequence = 0;
  std::string role, domain, domain_id, object_key, identity_mode, dimension;
  nlohmann::ordered_json params;
  // Both paths end in the same file name, request_file under mcp-requests/. Underscores of the
  // dimension turn into hyphens, as in customer-profile-a-byr-identity.json.
  std::string request_file, response_file;
};
struct CustomerProfileFetchPlan {
  std::string schema_version = "customer_profile_fetch_plan/v1";
  std::string window = "30d", terminal_type = "TOTAL";
  std::vector<CustomerProfileFetchStore> stores;
  std::vector<CustomerProfileFetchSpec> requests;
};
// A success with item_count 0 becomes the status success_empty. A request that has no result at
// all is recorded as failed with request_not_completed and 0 attempts.
struct CustomerProfileFetchResult {
  CustomerProfileFetchSpec spec;
  bool success = false;
  std::int64_t attempts = 0, item_count = 0;
  std::string error;
};
// raw_file is resolved against the directory of the evidence file; a path that leaves it, such as
// ../outside.json, fails that dimension only.
struct CustomerProfileEvidenceRow {
  std::string role, domain, domain_id, object_key, identity_mode, dimension, status;
  std::int64_t attempts = 0;
  std::string raw_file, error;
};
// The summary takes its window from nd and its terminal type from terminal_type in request_scope.
// A null or absent value leaves 30d and TOTAL in place.
struct CustomerProfileEvidence {
  std::string schema_version = "customer_profile_evidence/v1";
  nlohmann::ordered_json request_scope = nlohmann::ordered_json::object();
  std::vector<CustomerProfileEvidenceRow> requests;
};
// An empty optional means the row gave no usable number, which is not the same as zero.
struct CustomerProfileItem {
  std::string raw_label, display_label;
  std::optional<double> share;
  std::string query_raw, query_normalized;
  std::optional<double> pv, shop_uv, pv_crc, visit_product_count;
};
// total_items counts the valid rows only: three rows of which one lacks its rate give 2.
struct CustomerProfileDimensionSummary {
  std::string status;
  std::int64_t total_items = 0;
  std::vector<CustomerProfileItem> items, top3;
  std::string error;
};
// A dimension without an evidence row still gets an entry, with the error request_missing.
struct CustomerProfileStoreSummary {
  std::string role, domain, object_key, identity_mode;
  std::map<std::string, CustomerProfileDimensionSummary> dimensions;
};
struct CustomerProfileSummary {
  std::string schema_version = "customer_profile_summary/v1";
  std::string window = "30d", terminal_type = "TOTAL", status_path;
  std::vector<CustomerProfileStoreSummary> stores;
  std::vector<std::string> warnings;
};

// ordered_json writes keys in the order they were added, unlike plain json, which sorts them.
[[nodiscard]] nlohmann::ordered_json toJSON(const CustomerProfileFetchPlan& plan);
[[nodiscard]] nlohmann::ordered_json toJSON(const CustomerProfileFetchSpec& spec);
[[nodiscard]] nlohmann::ordered_json toJSON(const CustomerProfileFetchResult& result);
[[nodiscard]] nlohmann::ordered_json toJSON(const CustomerProfileEvidence& evidence);
[[nodiscard]] nlohmann::ordered_json toJSON(const CustomerProfileItem& item);
[[nodiscard]] nlohmann::ordered_json toJSON(const CustomerProfileSummary& summary);

// Accepts one to five competitors, as a bare array or under "suppliers". An empty own_store_url
// with include_bound_own_store set plans the bound own store.
[[nodiscard]] std::expected<CustomerProfileFetchPlan, errors::Error> PlanCustomerProfileFetchWithBoundOwnStore(
    const ctx::Context& context, std::string_view supplier_input_path, std::string_view own_store_url,
    bool include_bound_own_store);
// The raw entries of the dimension's row list.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> customerProfileResponseItems(
    std::string_view response, std::string_view dimension);
// The number of entries, valid or not.
[[nodiscard]] std::expected<std::int64_t, errors::Error> InspectCustomerProfileResponse(std::string_view response,
                                                                                       std::string_view dimension);
[[nodiscard]] std::optional<CustomerProfileItem> normalizeCustomerProfileItem(std::string_view dimension,
                                                                              const RawRow& row);
[[nodiscard]] std::string customerProfileIdentityLabel(std::string_view label);
// The map counts requests by status and keeps a status that did not occur, with the value 0.
[[nodiscard]] std::expected<std::pair<CustomerProfileEvidence, std::map<std::string, std::int64_t>>, errors::Error>
BuildCustomerProfileEvidence(std::string_view schema_version, std::string_view window, std::string_view terminal_type,
                             const std::vector<CustomerProfileFetchStore>& stores,
                             const std::vector<CustomerProfileFetchSpec>& requests,
                             const std::vector<CustomerProfileFetchResult>& results);

struct CustomerProfileDimensionItems {
  std::vector<CustomerProfileItem> items;
  std::vector<std::string> warnings;
};
// On failure the row warnings are still handed back through `warnings`.
[[nodiscard]] std::expected<CustomerProfileDimensionItems, errors::Error> summarizeCustomerProfileDimension(
    std::string_view response, std::string_view dimension, std::vector<std::string>* warnings = nullptr);
// A malformed evidence row fails the whole call, while a failed dimension is recorded in the
// summary and its warnings.
[[nodiscard]] std::expected<CustomerProfileSummary, errors::Error> SummarizeCustomerProfileEvidence(
    const ctx::Context& context, const std::string& path);
[[nodiscard]] std::expected<CustomerProfileSummary, errors::Error> DecodeCustomerProfileSummary(const Value& value);
// Fails on a store that is expected but absent and on one that is present but not expected.
[[nodiscard]] std::expected<void, errors::Error> ValidateCustomerProfileSummaryCoverage(
    const Value& summary, const Value& supplier_input, const std::vector<std::string>& store_urls,
    std::string_view own_store_url);

}  // namespace sellbox::competitoranalysis
