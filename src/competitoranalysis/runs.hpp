// The pieces the product, store and benchmark runs share.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/pages/session.hpp"
#include "competitoranalysis/shared/records.hpp"

namespace sellbox::competitoranalysis {

// Products.
[[nodiscard]] std::expected<std::vector<Product>, errors::Error> collectProducts(
    const ctx::Context& context, BrowserSession& session, std::vector<SourceRecord>& sources, const Product* own,
    const std::vector<ProductCandidate>& extra, const Config& config);
// Failure returns the error in place of the list, so no partial product list comes back through
// the return value. `sources` is the caller's own list, taken by mutable reference, while the
// stores are read-only input and must already be analysed.
[[nodiscard]] std::expected<std::vector<Product>, errors::Error> collectRepresentativeProducts(
    const ctx::Context& context, BrowserSession& session, const std::vector<StoreBenchmark>& stores,
    std::vector<SourceRecord>& sources, int per_store, const Config& config);
[[nodiscard]] std::pair<Product, bool> productFromCandidate(const ProductCandidate& candidate);
[[nodiscard]] Product unavailableProduct(const std::string& url, const ProductCandidate& candidate);
// Changes the product in place through the pointer; the candidate stays untouched.
void mergeProductCandidate(Product* product, const ProductCandidate& candidate);

// Suppliers and stores.
[[nodiscard]] std::expected<std::vector<SupplierCandidate>, errors::Error> discoverSuppliers(
    const ctx::Context& context, BrowserSession& session, std::vector<SourceRecord>& sources, const Config& config);
[[nodiscard]] std::vector<SupplierCandidate> userStoreCandidates(const std::vector<std::string>& urls, int count);
// Works on its own copy of the list, so a caller that passes a named vector still holds the
// unfiltered one and must use the return value. Moving the vector in saves the copy.
[[nodiscard]] std::vector<SupplierCandidate> excludeOwnStoreCandidates(std::vector<SupplierCandidate> candidates,
                                                                       const std::string& own_store_url);
// There is no error channel in the return type, so a failure has to be carried inside the
// StoreBenchmark itself. failedStore builds such a record from an error, the worker and the
// candidate.
[[nodiscard]] StoreBenchmark analyzeSupplier(const ctx::Context& context, BrowserSession& session,
                                             const std::string& worker_id, const CollectionPlan& plan,
                                             const Config& config, const SupplierCandidate& candidate);
[[nodiscard]] StoreBenchmark finalizeStoreAnalysis(StoreBenchmark store);
[[nodiscard]] StoreBenchmark failedStore(const errors::Error& err, const std::string& worker_id,
                                         const SupplierCandidate& candidate);

// The defaults mean no attempt and no recovery. Looking up a missing key with operator[] on the
// map below would create just such an entry, so use find to tell a store without an outcome from
// one with zero attempts.
struct StoreRecoveryOutcome {
  int Attempts = 0;
  bool Recovered = false;
};
// Takes the whole pool where analyzeSupplier takes one session, and may rewrite `stores` in place;
// the returned map carries the outcomes separately.
[[nodiscard]] std::map<std::string, StoreRecoveryOutcome> recoverBenchmarkStores(
    const ctx::Context& context, BrowserPool& pool, const std::vector<SupplierCandidate>& candidates,
    std::vector<StoreBenchmark>& stores, const CollectionPlan& plan, const Config& config);
// Both parameters have the same type, so swapped arguments compile without complaint and reverse
// the question: the new attempt comes first, the record held so far second.
[[nodiscard]] bool betterStoreAttempt(const StoreBenchmark& attempt, const StoreBenchmark& current);
void sortStores(std::vector<StoreBenchmark>& stores);
[[nodiscard]] SourceRecord storeDeepDiveSource(int attempts, bool recovered, const StoreBenchmark& store);
[[nodiscard]] std::vector<StoreBenchmark> placeholderStores(const std::vector<SupplierCandidate>& candidates);

// Self-contained discovery for the supplier-discovery commands.
struct DiscoveryResult {
  std::vector<SupplierCandidate> candidates;
  std::vector<SourceRecord> sources;
};
// The config is a private copy, so changes made to it during discovery do not reach the caller's
// members, though objects behind its shared pointers remain shared.
[[nodiscard]] std::expected<DiscoveryResult, errors::Error> DiscoverProductSupplierCandidates(
    const ctx::Context& context, Config config);
[[nodiscard]] std::expected<DiscoveryResult, errors::Error> DiscoverKeywordSuppliers(const ctx::Context& context,
                                                                                     Config config);
// The frozen selection (selected_supplier_candidates/v1) as JSON text.
[[nodiscard]] std::expected<std::string, errors::Error> BuildKeywordSupplierSelection(
    const std::vector<SupplierCandidate>& suppliers, int requested, const std::string& own_store_url);

}  // namespace sellbox::competitoranalysis
