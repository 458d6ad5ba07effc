// The reason ids execpipeline puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::execpipeline::reasons {

using errors::reasons::kCliInternalError;
using errors::reasons::kCliWaitCancelled;
using errors::reasons::kGatewayError;
using errors::reasons::kMaterialAnalysisFailed;
using errors::reasons::kProviderBinaryMissing;

inline constexpr char kCliIoError[] = "cli_io_error";
inline constexpr char kExcelCellLimit[] = "excel_cell_limit";
inline constexpr char kFlowStateCorrupted[] = "flow_state_corrupted";
inline constexpr char kMaterialPackFailed[] = "material_pack_failed";
inline constexpr char kMcpToolNotFound[] = "mcp_tool_not_found";

}  // namespace sellbox::execpipeline::reasons
