// One request to the read-only source runtime: which dataset and adapter
// it serves, its parameters and, for a task poll, the task to poll.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/sources/payload_contract.hpp"
#include "ir/json_value.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsSourceRequest {
  std::string Dataset;
  LocalStoreAnalyticsSourceAdapter Adapter;
  ir::JSONValue Params{};  // an object
  // The task to poll (its Status is not used); absent for a plain call.
  std::optional<LocalStoreAnalyticsSourceTask> Poll{};
  std::int64_t Attempt = 0;
  std::int64_t PageSequence = 0;
  // The command and schema frozen for the adapter; a different one is
  // refused by the invoker.
  std::optional<LocalStoreAnalyticsSourceSelection> ExpectedSelection{};
};

}  // namespace sellbox::storeengine
