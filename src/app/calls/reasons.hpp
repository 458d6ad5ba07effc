// The reason ids app/calls puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::calls::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kBatchNotFound[] = "batch_not_found";
inline constexpr char kPollToolMissing[] = "poll_tool_missing";
inline constexpr char kProductMissing[] = "product_missing";

}  // namespace sellbox::app::calls::reasons
