// The published contract of what each focused-query profile can answer:
// source class, time grain, canonical metrics and dimensions, and the
// semantic limits a report must respect. The same list decides whether a
// request's required metrics and dimensions can be supplied at all; a request
// asking for more fails closed rather than being answered with look-alikes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::businessdata {

struct QueryRequest;

inline constexpr std::string_view businessDataQueryCapabilitiesSchema = "business-data-query-capabilities/v1";
inline constexpr std::string_view businessDataSourceClassParity = "fetch_all_parity";
inline constexpr std::string_view businessDataSourceClassExtended = "extended_local_source";
inline constexpr std::size_t businessDataMaxCapabilityValues = 30;

struct QueryCapability {
  std::string Profile;
  std::string SourceClass;
  std::string Grain;
  std::vector<std::string> Metrics;
  std::vector<std::string> Dimensions;
  std::vector<std::string> Limitations;  // JSON key left out when empty

  bool operator==(const QueryCapability&) const = default;
};

struct QueryCapabilities {
  std::string Schema;
  std::vector<QueryCapability> Capabilities;  // ascending by profile
};

// Built afresh on every call; the content is fixed.
[[nodiscard]] QueryCapabilities queryCapabilitiesList();

// The row of the trimmed profile id, or nothing.
[[nodiscard]] std::optional<QueryCapability> queryCapabilityFor(std::string_view profile);

// What `capabilities` prints for its --profile value: the whole document for
// a blank value, else the one row on its own; an unknown profile fails.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> queryCapabilitiesDocument(
    std::string_view profile);

// Reads only the request's profile, required metrics and required
// dimensions: each list holds at most 30 unique non-blank values that the
// profile's row lists.
[[nodiscard]] std::expected<void, errors::Error> validateBusinessDataQueryCapabilityRequest(
    const QueryRequest& request);

// JSON forms, keys in document order.
[[nodiscard]] jsonstrict::Value queryCapabilityJSON(const QueryCapability& capability);
[[nodiscard]] jsonstrict::Value queryCapabilitiesJSON(const QueryCapabilities& list);

}  // namespace sellbox::app::businessdata
