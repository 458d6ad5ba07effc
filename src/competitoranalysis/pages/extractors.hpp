// Page extractors: each drives one tab through a marketplace page, runs its
// page script and turns the result into the engine's records.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "competitoranalysis/pages/session.hpp"
#include "competitoranalysis/shared/records.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// The keyword goes into the query form-encoded, so a space becomes a plus: "led strip" gives
// SearchText=led+strip, followed by language=en.
[[nodiscard]] std::string veltrixProductSearchURL(const std::string& keyword);
[[nodiscard]] std::string veltrixSupplierSearchURL(const std::string& keyword);

[[nodiscard]] std::expected<std::vector<ProductCandidate>, errors::Error> searchVeltrixProducts(
    const ctx::Context& context, BrowserSession& session, const std::string& keyword, int count);
[[nodiscard]] std::expected<std::vector<SupplierCandidate>, errors::Error> searchVeltrixSuppliers(
    const ctx::Context& context, BrowserSession& session, const std::string& keyword, int count);
[[nodiscard]] std::expected<Product, errors::Error> extractProductDetail(const ctx::Context& context,
                                                                         BrowserSession& session,
                                                                         const std::string& product_url,
                                                                         int scroll_passes);
[[nodiscard]] std::expected<StoreProfile, errors::Error> extractStoreProfile(const ctx::Context& context,
                                                                             BrowserSession& session,
                                                                             const std::string& store_url,
                                                                             int scroll_passes);
// Compares the page a tab ended on with the store that was asked for. The index page and the m.
// host of the same store pass; the marketplace front page, a product page or another store's host
// is an error.
[[nodiscard]] std::expected<void, errors::Error> validateResolvedStorefrontURL(const std::string& requested,
                                                                               const std::string& resolved);
[[nodiscard]] std::expected<std::vector<StoreProduct>, errors::Error> extractStoreProducts(
    const ctx::Context& context, BrowserSession& session, const std::string& store_url, int count,
    const std::string& keyword);

// Returns the phrase with its label, cut before a price that follows, and passes over a label
// without a number.
[[nodiscard]] std::string extractMOQFromRawText(const std::string& raw);
// A phrase found in raw wins over value; a value without a quantity, such as "pieces", gives an
// empty string.
[[nodiscard]] std::string normalizedMOQ(const std::string& value, const std::string& raw);
// Turns down a clock time such as "12:30", seven characters and 301 characters; eight, as in
// "Lamp1234", pass.
[[nodiscard]] bool usableProductTitle(const std::string& text);
// When title is unusable, a usable line of raw replaces it, with its runs of spaces collapsed.
[[nodiscard]] std::string normalizedProductTitle(const std::string& title, const std::string& raw);

}  // namespace sellbox::competitoranalysis
