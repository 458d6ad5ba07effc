#include "app/chatanalysis/shared/executor.hpp"

#include <nlohmann/json.hpp>

#include "catalogrun/catalog_command.hpp"
#include "cli/tool_run.hpp"
#include "ir/model.hpp"

namespace sellbox::app::chatanalysis {

void ChatAnalysisWorkflowMetrics::record(ChatAnalysisWorkflowStep step) {
  std::lock_guard lock(mu_);
  data_.mcpCallCount += 1;
  data_.mcpRawResponseBytes += step.rawResponseBytes;
  data_.mcpResponseBytes += step.responseBytes;
  data_.mcpPayloadBytes += step.payloadBytes;
  data_.steps.push_back(std::move(step));
}

ChatAnalysisWorkflowMetrics::Snapshot ChatAnalysisWorkflowMetrics::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::expected<jsonstrict::Value, errors::Error> ChatAnalysisExecutor::runTool(std::string_view commandPath,
                                                                             const jsonstrict::Value& params) const {
  bool successMarked = false;
  return runToolAnswer(commandPath, params, successMarked);
}

std::expected<jsonstrict::Value, errors::Error> ChatAnalysisExecutor::runToolAnswer(std::string_view commandPath,
                                                                                   const jsonstrict::Value& params,
                                                                                   bool& successMarked) const {
  successMarked = false;
  if (cat == nullptr || runner == nullptr) {
    return std::unexpected(errors::New("chat-analysis executor has no catalog or runner"));
  }
  auto match = catalogrun::resolveCatalogCommand(*cat, runner.get(), commandPath);
  if (!match) return std::unexpected(match.error());
  ctx::Context context;
  if (ctx) {
    context = *ctx;
  } else if (cmd != nullptr) {
    context = cli::CommandContext();
  }
  auto run = catalogrun::runCatalogCommandWithMetrics(context, *runner, params, match->Product, match->Tool);
  if (!run) return std::unexpected(run.error());
  if (metrics != nullptr) {
    metrics->record({run->CommandPath, run->ProductLabel, run->ToolLabel, run->RawResponseBytes, run->ResponseBytes,
                     run->PayloadBytes});
  }
  successMarked = run->BusinessSuccessMarked;
  if (!run->Payload.has_value()) return jsonstrict::Value();
  return std::move(*run->Payload);
}

std::expected<writeclaim::Write, errors::Error> ChatAnalysisExecutor::requestWriteOf(
    std::string_view commandPath, const jsonstrict::Value& params) const {
  if (cat == nullptr || runner == nullptr) {
    return std::unexpected(errors::New("chat-analysis executor has no catalog or runner"));
  }
  auto match = catalogrun::resolveCatalogCommand(*cat, runner.get(), commandPath);
  if (!match) return std::unexpected(match.error());
  ctx::Context context;
  if (ctx) {
    context = *ctx;
  } else if (cmd != nullptr) {
    context = cli::CommandContext();
  }
  return catalogrun::catalogRequestWrite(context, *runner, params, match->Product, match->Tool);
}

}  // namespace sellbox::app::chatanalysis
