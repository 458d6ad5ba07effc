// Store identity on the marketplace: the one rule that turns any text naming
// a store (a page URL, a bare or mobile host, a host with port or trailing
// dot) into its canonical URL, host and label; the looser store-domain rule
// evidence files key their objects by; and the logged-in ("bound") own store.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct VeltrixStore {
  std::string url;    // "https://<label>.en.<domain>/"
  std::string host;   // "<label>.en.<domain>"
  std::string label;
};

// Fails with exactly one of the codes "missing_store_url",
// "invalid_store_url", "product_or_platform_url_not_store_domain",
// "invalid_veltrix_store_domain" as the whole message.
[[nodiscard]] std::expected<VeltrixStore, errors::Error> normalizeVeltrixStore(std::string_view text);
// The store host of a label: "<label>.en.<domain>".
[[nodiscard]] std::string storeHostForLabel(std::string_view label);

// The lower-cased host when it is a sub-domain of the marketplace other than
// its www host (a mobile host stays mobile); else "".
[[nodiscard]] std::string domainFromShopValue(std::string_view text);

inline constexpr std::string_view kBoundOwnStoreRole = "own_store";
inline constexpr std::string_view kBoundOwnStoreObjectKey = "own_store:bound";
inline constexpr std::string_view kBoundOwnStoreIdentityMode = "current_bound_store";

// The explicit key trimmed, else "<role>:<store domain>", else "".
[[nodiscard]] std::string fetchObjectKey(std::string_view role, std::string_view store_value,
                                         std::string_view object_key);
[[nodiscard]] bool isBoundOwnStore(std::string_view role, std::string_view object_key,
                                   std::string_view identity_mode);

}  // namespace sellbox::competitoranalysis
