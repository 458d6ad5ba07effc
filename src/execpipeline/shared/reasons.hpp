// The reason ids execpipeline puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::execpipeline::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kCliIoError[] = "cli_io_error";
inline constexpr char kExcelCellLimit[] = "excel_cell_limit";
inline constexpr char kFlowStateCorrupted[] = "flow_state_corrupted";
inline constexpr char kMaterialPackFailed[] = "material_pack_failed";
inline constexpr char kMcpToolNotFound[] = "mcp_tool_not_found";
// A state file of the optimisation flow that exists but cannot be used.
inline constexpr char kOptimizeStateDamaged[] = "optimize_state_damaged";

}  // namespace sellbox::execpipeline::reasons
