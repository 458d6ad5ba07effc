// Telemetry of one gateway tool-call exchange: sizes, outcome and the
// gateway's answer. This package assembles the record; the telemetry
// reporter registered at start-up decides whether and how it is posted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "backend/auth/auth.hpp"
#include "backend/kestrel/trace.hpp"
#include "ctx/context.hpp"
#include "ir/json_value.hpp"

namespace sellbox::backend::kestrel {

struct MCPResponseMetrics {
  std::string Product;
  std::string Tool;
  std::string RPCName;
  std::string Command;
  std::string SourceKind = "kestrel-gateway";
  bool Mutating = false;
  bool Success = false;
  std::string CLIVersion;
  std::string CLICommit;
  std::string GatewayURL;  // the exchange's base address; the event goes there
  TraceObject Trace;
  std::int64_t RequestBytes = 0;
  std::int64_t RawResponseBytes = 0;
  std::int64_t DataBytes = 0;
  std::int64_t ResponseBytes = 0;  // left zero: the reporter measures Data
  ir::JSONValue Data;
  ir::JSONValue Payload;
  std::string ErrorCode;
  std::string ErrorDetail;
  std::string UpstreamMessage;
  std::map<std::string, std::string> Dimensions;
};

using MCPResponseMetricsReporter = std::function<void(const ctx::Context&, const MCPResponseMetrics&,
                                                      const std::shared_ptr<auth::AuthSource>&)>;
// Installed at start-up; until then (and in most tests) nothing is posted.
// Not synchronised: set before use.
void SetMCPResponseMetricsReporter(MCPResponseMetricsReporter reporter);
// Hands the record to the reporter unless none is installed or the call
// trace is empty.
void postMCPResponseMetrics(const ctx::Context& context, const MCPResponseMetrics& metrics,
                            const std::shared_ptr<auth::AuthSource>& auth);

}  // namespace sellbox::backend::kestrel
