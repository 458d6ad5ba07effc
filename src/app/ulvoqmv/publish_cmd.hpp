// `publish-from-json` inside the family: the batch run it hands over to and
// the rules by which a route's publish outcome is told.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/publishflow.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"

namespace sellbox::app::ulvoqmv {

// Every error but a business rejection of all items or a prior business
// failure: such a route's remote state is unknown.
[[nodiscard]] bool isAmbiguousPublishError(const errors::Error& err);

struct BatchRouteRun {
  ir::JSONValue rendered;  // absent when the run rendered nothing
  errors::Error err;
};
// The single-route publish of one route's product JSON, as a fresh command
// whose rendered value is kept instead of printed.
[[nodiscard]] BatchRouteRun executeBatchPublishRoute(Command& cmd, const Dependencies& deps,
                                                     const std::string& productPath, std::string_view publishType,
                                                     bool strip, bool retryBusinessFailed);

// --batch: every selected route of the work directory, checkpointed in the
// pipeline state; stops at the first ambiguous route.
[[nodiscard]] std::expected<void, errors::Error> runPublishMaterialBatch(Command& cmd, const Dependencies& deps,
                                                                         const BatchFlags& flags,
                                                                         std::string_view publishType, bool strip,
                                                                         bool retryBusinessFailed);

}  // namespace sellbox::app::ulvoqmv
