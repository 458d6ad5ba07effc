// The seller store a workflow run's fetches are bound to: its identity
// digest, frozen by the first fetch into the receipts that later fetches
// check against the store bound now.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/competitor/shared/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "tarvostorage/fwd.hpp"

namespace sellbox::app::competitor {

// "sha256:" and the hex digest naming the seller's currently bound store:
// its business account id, or else its connector account.
[[nodiscard]] std::expected<std::string, errors::Error> boundStoreIdentityRef(const ctx::Context& context);
// The same for an account binding already resolved.
[[nodiscard]] std::expected<std::string, errors::Error> boundStoreIdentityRefFor(
    const tarvostorage::AccountBinding& binding);

inline constexpr std::string_view kBoundStoreUnavailable = "unavailable";
inline constexpr std::string_view kBoundStoreUnavailableStatus = "bound_store_identity_unavailable";

// Fills binding.BoundStoreIdentityRef: frozen from `receiptFile` in the
// output directory when one is named (a later change of store is an error),
// else the current store. Returns "" or "bound_store_identity_unavailable"
// when the store cannot be resolved now or was not resolvable when frozen.
[[nodiscard]] std::expected<std::string, errors::Error> bindCompetitorBoundOwnStoreFromReceipt(
    const ctx::Context& context, const std::string& outputDir, FetchBinding& binding,
    std::string_view receiptFile, std::string_view label);
// With `fromShopProductReceipt`, frozen from shop_product_fetch_receipt.json
// ("shop-product collection"); without, the current store.
[[nodiscard]] std::expected<std::string, errors::Error> bindCompetitorBoundOwnStore(const ctx::Context& context,
                                                                                    const std::string& outputDir,
                                                                                    FetchBinding& binding,
                                                                                    bool fromShopProductReceipt);

}  // namespace sellbox::app::competitor
