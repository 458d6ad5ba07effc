#include "app/chatanalysis/shared/executor.hpp"

#include <nlohmann/json.hpp>

#include "catalogrun/catalog_command.hpp"
#include "cli/tool_run.hpp"
#include "ir/model.hpp"

namespace sellbox::app::chatanalysis {

void WorkflowMetrics::record(WorkflowStep step) {
  std::lock_guard lock(mu_);
  data_.mcpCallCount += 1;
  data_.mcpRawResponseBytes += step.rawResponseBytes;
  data_.mcpResponseBytes += step.responseBytes;
  data_.mcpPayloadBytes += step.payloadBytes;
  data_.steps.push_back(std::move(step));
}

WorkflowMetrics::Snapshot& WorkflowMetrics::Snapshot::add(const Snapshot& other) {
  mcpCallCount += other.mcpCallCount;
  mcpRawResponseBytes += other.mcpRawResponseBytes;
  mcpResponseBytes += other.mcpResponseBytes;
  mcpPayloadBytes += other.mcpPayloadBytes;
  steps.insert(steps.end(), other.steps.begin(), other.steps.end());
  return *this;
}

WorkflowMetrics::Snapshot WorkflowMetrics::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

namespace {

// The tool a command path names (the runner's fallback included) and the
// context its call runs in: the executor's own, else the command's.
struct ResolvedTool {
  executor::CatalogCommandMatch match;
  ctx::Context context;
};

std::expected<ResolvedTool, errors::Error> resolveTool(const Executor& ex, std::string_view commandPath) {
  if (ex.cat == nullptr || ex.runner == nullptr) {
    return std::unexpected(errors::New("chat-analysis executor has no catalog or runner"));
  }
  auto match = catalogrun::resolveCatalogCommand(*ex.cat, ex.runner.get(), commandPath);
  if (!match) return std::unexpected(match.error());
  return ResolvedTool{std::move(*match), ex.callContext()};
}

}  // namespace

ctx::Context Executor::callContext() const {
  if (ctx) return *ctx;
  if (cmd != nullptr) return cli::CommandContext();
  return {};
}

std::expected<jsonstrict::Value, errors::Error> Executor::runTool(
    std::string_view commandPath, const jsonstrict::Value& params,
    std::optional<writeclaim::SentUnderClaim> ticket) const {
  bool successMarked = false;
  return runToolAnswer(commandPath, params, successMarked, std::move(ticket));
}

std::expected<jsonstrict::Value, errors::Error> Executor::runToolAnswer(
    std::string_view commandPath, const jsonstrict::Value& params, bool& successMarked,
    std::optional<writeclaim::SentUnderClaim> ticket) const {
  successMarked = false;
  auto tool = resolveTool(*this, commandPath);
  if (!tool) return std::unexpected(tool.error());
  auto run = catalogrun::runCatalogCommandWithMetrics(tool->context, *runner, params, tool->match.Product,
                                                      tool->match.Tool, std::move(ticket));
  if (!run) return std::unexpected(run.error());
  if (metrics != nullptr) {
    metrics->record({run->CommandPath, run->ProductLabel, run->ToolLabel, run->RawResponseBytes, run->ResponseBytes,
                     run->PayloadBytes});
  }
  successMarked = run->BusinessSuccessMarked;
  if (!run->Payload.has_value()) return jsonstrict::Value();
  return std::move(*run->Payload);
}

std::expected<writeclaim::Write, errors::Error> Executor::requestWriteOf(
    std::string_view commandPath, const jsonstrict::Value& params) const {
  auto tool = resolveTool(*this, commandPath);
  if (!tool) return std::unexpected(tool.error());
  return catalogrun::catalogRequestWrite(tool->context, *runner, params, tool->match.Product, tool->match.Tool);
}

std::expected<writeclaim::Outgoing, errors::Error> Executor::outgoingOf(std::string_view commandPath,
                                                                                  const jsonstrict::Value& params,
                                                                                  writeclaim::Write name) const {
  auto tool = resolveTool(*this, commandPath);
  if (!tool) return std::unexpected(tool.error());
  return catalogrun::catalogOutgoing(tool->context, *runner, params, tool->match.Product, tool->match.Tool,
                                     std::move(name));
}

}  // namespace sellbox::app::chatanalysis
