// The buyer-behaviour summary: per store the sample of ranked shop products
// read from the raw responses the evidence names, with traffic and inquiry
// sums, price and minimum-order bands, top categories and Top items.
#pragma once

#include <nlohmann/json_fwd.hpp>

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

// valid_count is the number of records that carried the metric and is the divisor of the average,
// which stays 0 when there are none.
struct ShopProductMetricSummary {
  double sum = 0;
  std::int64_t valid_count = 0;
  double average = 0;
};
// The counts cover priced records only, so together they can be fewer than the sample. The status
// is "available", "partial" or "unavailable", and the note is empty only for "available".
struct ShopProductPriceAnalysis {
  std::string status;
  std::int64_t resolved_product_count = 0, unresolved_product_count = 0;
  std::string customer_note;
};
struct ShopProductBucketSummary {
  std::string bucket;
  std::int64_t count = 0;
};
// One group of records with the same unit. customer_label is filled only when the unit is
// resolved, and customer_visible follows the same condition.
struct ShopProductUnitPriceSummary {
  std::string unit_code, unit_label_en, unit_label_zh, customer_label;
  bool unit_resolved = false, customer_visible = false;
  std::vector<ShopProductBucketSummary> buckets;
};
struct ShopProductCategorySummary {
  std::string category_id, category_name;
  std::int64_t count = 0;
};
// The sample part is filled by buildShopProductStoreSummary; request details, Top items and the
// representative product are set afterwards from the evidence row.
struct ShopProductStoreSummary {
  std::string role, domain, object_key, identity_mode, statistics_type, stat_date, status;
  // Counts products after duplicates across files were merged, not rows read.
  std::int64_t sample_size = 0;
  std::map<std::string, ShopProductMetricSummary> metrics;
  ShopProductPriceAnalysis price_analysis;
  std::vector<ShopProductUnitPriceSummary> price_by_unit;
  std::vector<ShopProductBucketSummary> moq_buckets;
  std::vector<ShopProductCategorySummary> top_categories;
  // Taken from the evidence row, not from the raw responses; empty means that the row gave no
  // count.
  std::optional<std::int64_t> unfiltered_record_count;
  // Unreadable files are included in the source count, so the files actually used are the
  // difference of the two.
  std::int64_t source_file_count = 0, unreadable_files = 0;
  std::vector<ShopProductTopItem> top_products;
  std::optional<ShopProductTopItem> representative_product;
};
struct ShopProductSummary {
  std::string schema_version = "buyer_behavior_summary/v3";
  std::string status_path;
  std::vector<ShopProductStoreSummary> stores;
  std::vector<std::string> warnings;
};
[[nodiscard]] nlohmann::ordered_json toJSON(const ShopProductSummary& summary);

// One product as read from a raw row. The key starts with "id:" or "url:" and decides which
// records are merged.
struct ShopProductSampleRecord {
  std::string key, category_id, category_name, unit_code, unit_label, unit_label_en, unit_label_zh;
  bool unit_resolved = false;
  double price = 0;
  // Has to be checked before price is used, since 0 can be a real price; has_moq does the same for
  // moq.
  bool has_price = false;
  double moq = 0;
  bool has_moq = false;
  // Keyed by the summary's metric names, with entries only for values that could be read.
  std::map<std::string, double> metrics;
};

[[nodiscard]] std::optional<double> rawFirstNonNegativeDecimal(const RawRow& row, const std::vector<std::string>& keys);

struct ShopProductSample {
  std::vector<ShopProductSampleRecord> records;
  // The record count stated by the response itself, which may exceed the number of records parsed.
  // The store summary does not use it.
  std::optional<std::int64_t> total;
};
[[nodiscard]] std::expected<ShopProductSample, errors::Error> parseShopProductSampleFile(const ctx::Context& context,
                                                                                       const std::string& path);
[[nodiscard]] ShopProductStoreSummary buildShopProductStoreSummary(std::string_view role, std::string_view domain,
                                                                   std::int64_t source_file_count,
                                                                   std::int64_t unreadable_files,
                                                                   const std::vector<ShopProductSampleRecord>& records);
// Returns the warnings beside the store because file trouble does not make it fail; the caller
// adds both to the summary.
[[nodiscard]] std::pair<ShopProductStoreSummary, std::vector<std::string>> summarizeShopProductStore(
    const ctx::Context& context, const std::string& evidence_path, std::string_view role, std::string_view domain,
    const std::vector<std::string>& raw_files, std::optional<std::int64_t> record_count);
[[nodiscard]] std::optional<std::string> resolvedPriceUnitLabel(const ShopProductSampleRecord& record);

// On success the stores are sorted by role and domain and the warnings by text. On error no
// partial summary is returned.
[[nodiscard]] std::expected<ShopProductSummary, errors::Error> SummarizeShopProductEvidence(const ctx::Context& context,
                                                                                          const std::string& path);

}  // namespace sellbox::competitoranalysis
