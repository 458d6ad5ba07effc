// The reason ids app/competitor puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::competitor::reasons {

using errors::reasons::kArtifactIntegrityMismatch;
using errors::reasons::kArtifactNotFound;
using errors::reasons::kCliInternalError;
using errors::reasons::kCollectionFailed;
using errors::reasons::kEnvironmentNotReady;
using errors::reasons::kInvalidData;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kNetworkRegionBlocked;
using errors::reasons::kOutputWouldOverwriteInput;
using errors::reasons::kPathInvalid;
using errors::reasons::kReportMarkdownInvalid;
using errors::reasons::kScopeMismatch;
using errors::reasons::kSourceContractInvalid;
using errors::reasons::kSourceContractUnavailable;
using errors::reasons::kTimeout;
using errors::reasons::kWorkflowNoProgress;
using errors::reasons::kWriteOutputFailed;

inline constexpr char kMonitorRunFailed[] = "monitor_run_failed";
inline constexpr char kReportPathMismatch[] = "report_path_mismatch";

}  // namespace sellbox::app::competitor::reasons
