// The fixed names the flow's receipts and batch state are bound to, and the
// status words they record.
#pragma once

#include <string_view>

namespace sellbox::app::ulvoqmv {

inline constexpr std::string_view kQMVToolkit = "veltrix-qmv";
inline constexpr std::string_view kQMVToolkitService = "ulvo-qmv-product-agent";
inline constexpr std::string_view kQMVProfile = "qmv";
inline constexpr std::string_view kQMVEnvironment = "kestrel";

// Fetch progress of a route.
inline constexpr std::string_view kRoutePending = "pending";
inline constexpr std::string_view kRouteDone = "done";
inline constexpr std::string_view kRouteError = "error";
// Publish progress of a route.
inline constexpr std::string_view kPublishBlocked = "blocked";
inline constexpr std::string_view kPublishPartial = "partial";
inline constexpr std::string_view kPublishAmbiguous = "ambiguous";
inline constexpr std::string_view kPublishSucceeded = "succeeded";
inline constexpr std::string_view kPublishBusinessFailed = "business_failed";

}  // namespace sellbox::app::ulvoqmv
