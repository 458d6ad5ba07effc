// Rule-based reading of collected page evidence: homepage deep dive, product
// visual analysis, the store score and the seller's recommendations.
#pragma once

#include <string>
#include <vector>

#include "competitoranalysis/shared/records.hpp"

namespace sellbox::competitoranalysis {

// The profile comes in as const, so the returned reading is not put into its HomepageDeepDive
// member; the caller has to store it there if later steps are to see it.
[[nodiscard]] HomepageDeepDive inferHomepageDeepDive(const StoreProfile& profile);
// Returned by value like the homepage reading: product.VisualAnalysis stays as it was until the
// caller assigns it.
[[nodiscard]] VisualAnalysis inferProductVisualAnalysis(const Product& product);
[[nodiscard]] BenchmarkScore scoreStore(const std::vector<StoreProduct>& products, const StoreProfile& profile,
                                        const SupplierCandidate& candidate);
[[nodiscard]] std::vector<Recommendation> compareOwnProduct(const std::vector<Product>& products,
                                                            const Product* own, const std::string& focus);
[[nodiscard]] std::vector<Recommendation> buildProductRecommendations(const std::vector<Product>& products,
                                                                      const Product* own, const std::string& focus);
[[nodiscard]] std::vector<Recommendation> buildStoreRecommendations(const std::vector<StoreBenchmark>& stores,
                                                                    const StoreBenchmark* own,
                                                                    const std::string& focus);
// Takes the products but no own product, unlike buildProductRecommendations, so just the store
// side can be set against a record of the seller's own.
[[nodiscard]] std::vector<Recommendation> buildCombinedStoreRecommendations(
    const std::vector<StoreBenchmark>& stores, const StoreBenchmark* own, const std::vector<Product>& products,
    const std::string& focus);

}  // namespace sellbox::competitoranalysis
