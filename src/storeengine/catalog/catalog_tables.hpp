// The 18 fixed capability entries of the store-analytics datasets, in the
// order they are built; the capability table adds its variant entries
// after them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "storeengine/catalog/capabilities.hpp"

namespace sellbox::storeengine {

using LocalStoreAnalyticsCapabilityEntry = std::pair<std::string, LocalStoreAnalyticsDatasetCapability>;

// A new list of the 18 fixed entries (dataset id, capability) on each call.
[[nodiscard]] std::vector<LocalStoreAnalyticsCapabilityEntry> buildLocalStoreAnalyticsFixedCapabilities();

}  // namespace sellbox::storeengine
