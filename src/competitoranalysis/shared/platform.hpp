// The marketplace's fixed addresses, shared by the collection engine and the
// competitor-analysis commands. The page paths and query keys bind; the hosts
// are this deployment's settings.
#pragma once

#include <string_view>

namespace sellbox::competitoranalysis {

// The marketplace's own web domain, and the same as a pattern literal.
inline constexpr std::string_view kVeltrixDomain = "veltrix.com";
inline constexpr std::string_view kVeltrixDomainPattern = R"(veltrix\.com)";
// The brand a store page title ends with ("Acme Ltd - Veltrix").
inline constexpr std::string_view kVeltrixBrandName = "Veltrix";
// Scheme and host of the keyword searches.
inline constexpr std::string_view kVeltrixSearchOrigin = "https://www.veltrix.com";
// The host the marketplace sends unknown or closed stores to.
inline constexpr std::string_view kVeltrixErrorHost = "error.veltrix.com";
// Merchant uploads are served from numbered image hosts under this domain,
// with paths under /kf/.
inline constexpr std::string_view kVeltrixImageCDNPattern = R"((?i)^https?://sc[0-9]*\.veltriximg\.com/kf/)";

}  // namespace sellbox::competitoranalysis
