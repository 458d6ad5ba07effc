// The reason ids app/calls puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::calls::reasons {

using errors::reasons::kCliUnclassifiedError;
using errors::reasons::kConfirmationRequired;
using errors::reasons::kInvalidArgumentCount;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kInvalidSchemaPath;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kPaginationIncomplete;

inline constexpr char kBatchNotFound[] = "batch_not_found";
inline constexpr char kPollToolMissing[] = "poll_tool_missing";
inline constexpr char kProductMissing[] = "product_missing";

}  // namespace sellbox::app::calls::reasons
