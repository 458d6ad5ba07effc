// The reason ids app/ulvoqmv puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::ulvoqmv::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kQmvPublishBusinessFailed[] = "qmv_publish_business_failed";
inline constexpr char kQmvPublishOutcomeAmbiguous[] = "qmv_publish_outcome_ambiguous";

}  // namespace sellbox::app::ulvoqmv::reasons
