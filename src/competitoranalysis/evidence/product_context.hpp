// The context of one exact product of a product-mode collect: which product
// it is, what its page showed, which store sells it, how complete each part
// is and where every value came from; later merged with the product's shop
// record of the store-analytics service.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"

namespace sellbox::competitoranalysis {

using Value = nlohmann::json;
struct Product;

struct AtomicProductContextProduct {
  std::string product_id, product_url, title, price, moq;
  Value category = Value::object();
  std::string main_image;
  Value behavior_index = Value::object();
};
struct AtomicProductContextSupplier {
  std::string store_name, store_url, domain, domain_id;
};
struct AtomicProductContextCoverage {
  std::string page = "failed", product_metrics = "failed", supplier_identity = "failed";
};
struct AtomicProductContext {
  std::string schema_version = "competitor_product_context/v1";
  std::string snapshot_run_id, input_fingerprint;
  AtomicProductContextProduct product;
  AtomicProductContextSupplier supplier;
  AtomicProductContextCoverage coverage;
  std::map<std::string, std::string> field_sources;  // the eight product fields
  std::vector<std::string> warnings;
};
[[nodiscard]] nlohmann::ordered_json toJSON(const AtomicProductContext& context);

// 6 to 32 digits, or "".
[[nodiscard]] std::string VeltrixProductIDFromURL(std::string_view url);
[[nodiscard]] AtomicProductContext BuildAtomicProductContext(const AnalysisResult& result);
[[nodiscard]] AtomicProductContext MergeAtomicProductMetrics(const Value& record, AtomicProductContext context);

[[nodiscard]] std::string atomicProductPageCoverage(const AnalysisResult& result, const Product& product);
[[nodiscard]] std::string atomicProductBehaviorStatus(const Value& record, const Value& behavior_index);
[[nodiscard]] bool atomicProductCategoryAvailable(const Value& value);
[[nodiscard]] std::string atomicProductText(const Value& value);

}  // namespace sellbox::competitoranalysis
