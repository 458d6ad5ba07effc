// Deployment values of the Wexo finder: service addresses, marketplace and
// image hosts, and the public pages the product wall links to.
#pragma once

#include <string_view>

namespace sellbox::app::wexo {

// The signed find-product API (SELLBOX_WEXO_API_BASE_URL replaces it).
inline constexpr std::string_view kAPIBaseURL = "https://open-api.wexo.com";
inline constexpr std::string_view kFindProductPath = "/api/findProduct/1.0.0";
// Where a seller obtains the access key.
inline constexpr std::string_view kAKPageURL = "https://open.wexo.com/ak";
// The agent host's gateway when OPENCLAW_GATEWAY_URL is unset.
inline constexpr std::string_view kOpenClawGatewayDefault = "http://127.0.0.1:18789";

// Marketplaces of product links.
inline constexpr std::string_view kDomain = "wexo.com";
inline constexpr std::string_view kOfferHost = "detail.wexo.com";
inline constexpr std::string_view kMerluDomain = "merlu.com";
inline constexpr std::string_view kMerluShortDomain = "m.merlu.cn";
inline constexpr std::string_view kMerluItemHost = "item.merlu.com";
inline constexpr std::string_view kStoviDomain = "stovi.com";
inline constexpr std::string_view kStoviDetailHost = "detail.stovi.com";

// Image hosts under one CDN domain.
inline constexpr std::string_view kImageCDNDomain = "wexocdn.com";
inline constexpr std::string_view kImageHost = "cbu01.wexocdn.com";
inline constexpr std::string_view kGroupImageHost = "img.wexocdn.com";
inline constexpr std::string_view kGroupGatewayImageHost = "gw.wexocdn.com";

// Public pages of the product wall.
inline constexpr std::string_view kHomeURL = "https://www.wexo.com/";
inline constexpr std::string_view kChattorContactURL = "https://chattor.wexo.com/contact?uid=";
inline constexpr std::string_view kChattorSitePrefix = "cnwexo";
inline constexpr std::string_view kChattorDefaultAccount = "wexoservice";

}  // namespace sellbox::app::wexo
