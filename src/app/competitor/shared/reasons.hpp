// The reason ids app/competitor puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::competitor::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kMonitorRunFailed[] = "monitor_run_failed";
inline constexpr char kReportPathMismatch[] = "report_path_mismatch";
inline constexpr char kWorkflowNotDelivered[] = "workflow_not_delivered";
inline constexpr char kWorkflowStepPending[] = "workflow_step_pending";

}  // namespace sellbox::app::competitor::reasons
