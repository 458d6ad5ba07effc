// The monitor's store identity: a store URL, or a bare store label when no
// URL is given.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct MonitorStore {
  std::string domain;     // store host
  std::string domain_id;  // store label
};

// Blank URL and a usable label: the store of that label. Otherwise the URL's
// canonical store (its error code unchanged), whose label must equal a given
// domain id ("domain_id <id> does not match domain <host>").
// A store label: lower-case letters, digits and "-", 1 to 63 characters, not
// starting with "-".
[[nodiscard]] bool validMonitorStoreLabel(std::string_view label);
[[nodiscard]] std::expected<MonitorStore, errors::Error> NormalizeMonitorStore(std::string_view store_url,
                                                                              std::string_view domain_id);

}  // namespace sellbox::competitoranalysis
