// Shop products of the competitor stores: the frozen T-2 business date, the
// fetch plan of one ranked Top-20 request per store, the inspection of a tool
// response, the evidence document of the outcomes, its validation against a
// collect run, and the ranked Top items read from the raw responses.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

using Value = nlohmann::json;

// A tool row: member name to the undecoded JSON text of its value.
using RawRow = std::map<std::string, std::string, std::less<>>;
// The members of an object text already checked to be valid JSON.
[[nodiscard]] RawRow rawRowOf(std::string_view text);

// The quoted text decoded and trimmed, or the trimmed raw text; nullopt for
// a blank, null, "" or an undecodable string.
[[nodiscard]] std::optional<std::string> rawScalarText(std::string_view raw);
// A finite number given as a number or a numeric string.
[[nodiscard]] std::optional<double> rawSignedFiniteNumber(std::string_view raw);
// The same, not negative.
[[nodiscard]] std::optional<double> rawFiniteNumber(std::string_view raw);
[[nodiscard]] std::string firstRawText(const RawRow& row, const std::vector<std::string>& keys);
[[nodiscard]] std::string normalizeShopProductURL(std::string_view text);
[[nodiscard]] std::optional<std::int64_t> rawNonNegativeInt(std::string_view raw);
[[nodiscard]] std::optional<std::int64_t> rawNonNegativeInt64(std::string_view raw);

[[nodiscard]] std::expected<std::string, errors::Error> FrozenShopProductDate(
    std::chrono::system_clock::time_point now);
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> MonitorShopProductDateCandidates(
    std::chrono::system_clock::time_point now);

struct ShopProductFetchStore {
  std::string role, domain, domain_id, object_key, identity_mode;
};
struct ShopProductFetchSpec {
  std::int64_t sequence = 0;
  std::string role, domain, domain_id, object_key, identity_mode;
  std::string kind = "ranked20";
  Value params;  // keys ascending
  std::string request_file, response_file;
};
struct ShopProductFetchPlan {
  std::string schema_version = "shop_product_fetch_plan/v1";
  std::string stat_date;
  std::vector<ShopProductFetchStore> stores;
  std::vector<ShopProductFetchSpec> requests;
};
struct ShopProductFetchResult {
  ShopProductFetchSpec Spec;
  bool Success = false;
  std::int64_t Attempts = 0;
  std::optional<std::int64_t> RecordCount;
  std::int64_t ItemCount = 0, ValidItemCount = 0;
  std::string Error;
};
[[nodiscard]] nlohmann::ordered_json toJSON(const ShopProductFetchPlan& plan);
[[nodiscard]] nlohmann::ordered_json toJSON(const ShopProductFetchSpec& spec);
// Under the field names themselves, as the fetch receipt keeps them.
[[nodiscard]] nlohmann::ordered_json toJSON(const ShopProductFetchResult& result);

// `now` resolves "latest".
[[nodiscard]] std::expected<ShopProductFetchPlan, errors::Error> PlanShopProductFetchWithBoundOwnStore(
    const ctx::Context& context, std::string_view supplier_input_path, std::string_view own_store_url,
    std::string_view stat_date, bool include_bound_own_store,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct ShopProductInspection {
  std::int64_t item_count = 0, valid_item_count = 0;
  std::optional<std::int64_t> record_count;
  bool identity_seen = false;
};
// On an identity failure the counts are still filled in (`partial`).
[[nodiscard]] std::expected<ShopProductInspection, errors::Error> InspectShopProductResponse(
    std::string_view response, std::string_view domain, std::string_view domain_id,
    ShopProductInspection* partial = nullptr);

struct ShopProductEvidenceOutputRow {
  std::string role, domain, domain_id, object_key, identity_mode, status;
  std::optional<std::int64_t> record_count;
  std::string error;
  Value request_scope;
  std::vector<std::string> raw_files;
  std::string top_products_raw_file;
};
struct ShopProductEvidenceOutput {
  std::string schema_version = "shop_product_evidence/v1";
  Value request_scope;
  std::vector<ShopProductEvidenceOutputRow> requests;
};
[[nodiscard]] nlohmann::ordered_json toJSON(const ShopProductEvidenceOutput& evidence);
[[nodiscard]] std::string firstNonEmptyFetchError(std::string_view text);
[[nodiscard]] std::map<std::string, std::map<std::string, ShopProductFetchResult>> shopProductResultsByDomainKind(
    const std::vector<ShopProductFetchResult>& results);
[[nodiscard]] std::expected<std::pair<ShopProductEvidenceOutput, std::map<std::string, std::int64_t>>, errors::Error>
BuildShopProductEvidence(const ShopProductFetchPlan& plan, const std::vector<ShopProductFetchResult>& results);

// --- reading evidence back ---

struct ShopProductRequest {
  std::string role, domain, domain_id, object_key, identity_mode, status;
  std::int64_t pages = 0, record_count = 0;
  bool record_count_present = false;
  std::string error;
  Value request_scope;  // null when absent
  std::string sample_strategy;
  std::vector<std::string> sample_levels;
  std::string top_products_raw_file;
  std::vector<std::string> raw_files, premium_sample_raw_files;
};
struct DecodedShopProductEvidence {
  std::string schema_version;
  Value request_scope;
  std::vector<ShopProductRequest> requests;
};
[[nodiscard]] std::expected<DecodedShopProductEvidence, errors::Error> decodeShopProductEvidence(
    std::string_view bytes);
[[nodiscard]] std::string unexpectedRootKey(std::string_view bytes, std::string_view expected);
[[nodiscard]] std::string stringFromMap(const Value& map, std::string_view key);
[[nodiscard]] bool validShopProductStatus(std::string_view status);

struct ShopProductTopItem {
  std::string domain, product_id, product_name, product_url;
  std::int64_t draft_order_index = 0;
};
[[nodiscard]] nlohmann::ordered_json toJSON(const ShopProductTopItem& item);
[[nodiscard]] std::string shopProductItemKey(const ShopProductTopItem& item);
// Inside the evidence file's directory, links resolved, a regular file of at
// most 32 MiB; the real path.
[[nodiscard]] std::expected<std::string, errors::Error> resolveShopProductRawFile(const std::string& evidence_path,
                                                                                  std::string_view name);
[[nodiscard]] std::expected<std::vector<ShopProductTopItem>, errors::Error> parseShopProductRawFile(
    const ctx::Context& context, const std::string& path, std::string_view domain);
struct ShopProductTopItems {
  std::vector<ShopProductTopItem> items;
  std::vector<std::string> warnings;
};
[[nodiscard]] ShopProductTopItems loadShopProductTopItems(const ctx::Context& context, const std::string& evidence_path,
                                                          std::string_view domain,
                                                          const std::vector<std::string>& raw_files);

inline constexpr std::int64_t kMaxShopProductFileBytes = 33554432;

struct ExpectedShopProductDomains {
  std::vector<std::string> competitors;
  std::string own;
};
[[nodiscard]] ExpectedShopProductDomains expectedShopProductDomains(const AnalysisResult& result);

struct ShopProductEvidenceValidation {
  std::string status_path;
  std::int64_t request_count = 0;
  std::string snapshot_run_id;
  std::vector<std::string> expected_domains, actual_domains, warnings, degraded_domains;
  std::map<std::string, std::string> statuses;
  std::map<std::string, std::int64_t> top_product_counts;
  std::map<std::string, std::vector<ShopProductTopItem>> top_products;  // not written
};
[[nodiscard]] nlohmann::ordered_json toJSON(const ShopProductEvidenceValidation& v);
[[nodiscard]] std::expected<ShopProductEvidenceValidation, errors::Error> ValidateShopProductEvidence(
    const ctx::Context& context, const std::string& path, const AnalysisResult& result);
[[nodiscard]] std::expected<std::string, errors::Error> WriteProductModeShopProductEvidence(
    const ctx::Context& context, const std::string& path, const AnalysisResult& result);

}  // namespace sellbox::competitoranalysis
