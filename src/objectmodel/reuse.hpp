// A request to reuse the stored object of one logical key, and the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "objectcontract/logicalkey.hpp"

namespace sellbox::objectmodel {

struct ReuseRequest {
  objectcontract::LogicalKey LogicalKey;
  // The key's own identity, kind and scope with the exact window the stage
  // plan gives the key.
  objectcontract::ObjectCoverage RequiredCoverage;
  // Message keys only: the conversations the request projects. A present
  // empty list projects none (the dependency has no records), which is not
  // the same as no projection at all.
  std::optional<std::vector<std::string>> ExpectedConversationIDs;
};

using ReuseDisposition = std::string;
inline constexpr std::string_view ReuseHit = "Hit";
// The stored object changed while it was resolved; reading again may succeed.
inline constexpr std::string_view ReuseRetryRead = "RetryRead";
inline constexpr std::string_view ReuseNeedsFullRefetch = "NeedsFullRefetch";

struct ReuseResult {
  ReuseDisposition Disposition;
  // For "Hit": a private copy of the stored object bytes, their checksum and
  // the observation instant stored with them; otherwise empty.
  std::string CanonicalObject;
  std::string Checksum;
  std::string ObservedThrough;

  friend bool operator==(const ReuseResult&, const ReuseResult&) = default;
};

}  // namespace sellbox::objectmodel
