// The reason ids app/ulvoqmv puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::ulvoqmv::reasons {

using errors::reasons::kBackendBusinessError;
using errors::reasons::kBusinessError;
using errors::reasons::kConfirmationRequired;
using errors::reasons::kInvalidInputFile;
using errors::reasons::kInvalidJsonStructure;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kMaterialAnalysisFailed;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kQmvCatalogUnavailable;
using errors::reasons::kSourceBusinessFailure;

inline constexpr char kQmvPublishBusinessFailed[] = "qmv_publish_business_failed";
inline constexpr char kQmvPublishOutcomeAmbiguous[] = "qmv_publish_outcome_ambiguous";

}  // namespace sellbox::app::ulvoqmv::reasons
