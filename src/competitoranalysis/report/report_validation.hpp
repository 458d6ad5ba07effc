// The quality check of an authored competitor report against its snapshot:
// one record of coded diagnostics (blocking, advisory or warning) for the
// required sections and their order, table commentary, section content,
// homepage audits bound to the collected homepage evidence, listing audits
// of collected products, and the customer-facing terminology.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct ReportListingCoverage {
  std::vector<std::string> CoveredDomains;  // absent when none
  std::int64_t CoveredProducts = 0;
};

struct ProductReportValidation {
  bool OK = false;
  std::vector<std::string> Errors;
  std::vector<std::string> BlockingErrors;
  std::vector<std::string> Warnings;         // null when none
  std::vector<std::string> ExpectedDomains;  // null when none
  std::vector<std::string> CollectedDomains;
  std::vector<std::string> MissingSections;
  std::vector<std::string> MissingHomepageDomains;
  std::vector<std::string> MissingListingDomains;
  bool MissingDerivedAnalysis = false;
  std::int64_t TableCount = 0;
  ReportListingCoverage ListingCoverage;

  void advisory(std::string d) { Errors.push_back(std::move(d)); }
  void blocking(std::string d) {
    Errors.push_back(d);
    BlockingErrors.push_back(std::move(d));
  }
  void warning(std::string d) { Warnings.push_back(std::move(d)); }
  void raise(std::string d, bool block) { block ? blocking(std::move(d)) : advisory(std::move(d)); }
};
[[nodiscard]] nlohmann::ordered_json toJSON(const ProductReportValidation& v);

// Lower-cased, only Unicode letters and decimal digits kept.
[[nodiscard]] std::string normalizedReportIdentity(std::string_view text);
[[nodiscard]] std::vector<std::string> sortedSetValues(const std::set<std::string>& values);
void populateStructuredReportDiagnostics(ProductReportValidation& v);

[[nodiscard]] std::expected<ProductReportValidation, errors::Error> ValidateProductReport(
    const ctx::Context& context, const std::string& path, const AnalysisResult& result,
    const ShopProductEvidenceValidation& evidence);
[[nodiscard]] std::string tableAnalysisGap(const std::vector<std::string>& lines, int from);
[[nodiscard]] std::int64_t countReportCharacters(std::string_view text);
[[nodiscard]] bool containsAny(std::string_view text, const std::vector<std::string>& parts);
[[nodiscard]] std::vector<std::string> collectedStoreDomains(const AnalysisResult& result);

// Listing depth.
struct ListingProduct {
  std::string domain;
  std::string url;
  std::string title;
  std::map<std::string, bool> fields;
  std::map<std::string, std::vector<std::string>> evidence;
  bool detailed = false;
};
// Store domain to its products, domains in ascending order (products in the
// order they were added).
using ListingProductModel = std::map<std::string, std::vector<ListingProduct>>;
[[nodiscard]] ListingProductModel reportListingProducts(const AnalysisResult& result);
void checkListingDepth(std::string_view report, const std::vector<std::string>& expected, ProductReportValidation& v,
                       const AnalysisResult& result);
[[nodiscard]] std::string productAuditTable(std::string_view section, std::string_view url);
[[nodiscard]] std::vector<std::string> missingListingFields(std::string_view table,
                                                            const std::map<std::string, bool>& fields);
[[nodiscard]] std::vector<std::string> mismatchedListingEvidence(
    std::string_view table, const std::map<std::string, std::vector<std::string>>& evidence);
struct TableRowValue {
  std::string value;
  bool found = false;
};
[[nodiscard]] TableRowValue tableRowValue(std::string_view table, const std::vector<std::string>& labels);
[[nodiscard]] bool tableHasRowValue(std::string_view table, const std::vector<std::string>& labels);
[[nodiscard]] bool tableHasUsableRowValue(std::string_view table, const std::vector<std::string>& labels);
[[nodiscard]] bool reportUnavailableValue(std::string_view text);

}  // namespace sellbox::competitoranalysis
