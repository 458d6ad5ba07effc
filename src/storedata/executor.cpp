#include "storedata/executor.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "catalogrun/catalog_command.hpp"
#include "errors/display.hpp"
#include "jsonstrict/values.hpp"
#include "cli/tool_run.hpp"
#include "executor/runner.hpp"
#include "executor/write_answer.hpp"
#include "ir/command.hpp"
#include "ir/model.hpp"
#include "storedata/reasons.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::storedata {
namespace {

constexpr std::size_t kAbcoreErrorTextLimit = 1000;

bool abcoreIsFalse(const jsonstrict::Value* value) { return value != nullptr && value->is_boolean() && !value->get<bool>(); }


}  // namespace

void AnalysisBriefMetrics::record(std::string_view path, std::string_view commandPath, std::string_view command,
                                  std::string_view product, std::string_view tool, std::int64_t rawResponseBytes,
                                  std::int64_t responseBytes, std::int64_t payloadBytes, bool success) {
  jsonstrict::Value step = jsonstrict::Value::object();
  step["path"] = std::string(strutil::TrimSpace(path));
  step["commandPath"] = std::string(strutil::TrimSpace(commandPath));
  step["command"] = std::string(strutil::TrimSpace(command));
  step["product"] = std::string(strutil::TrimSpace(product));
  step["tool"] = std::string(strutil::TrimSpace(tool));
  step["success"] = success;
  step["rawResponseBytes"] = rawResponseBytes;
  step["responseBytes"] = responseBytes;
  step["payloadBytes"] = payloadBytes;
  std::lock_guard lock(mu_);
  data_.mcpCallCount += 1;
  data_.mcpRawResponseBytes += rawResponseBytes;
  data_.mcpResponseBytes += responseBytes;
  data_.mcpPayloadBytes += payloadBytes;
  data_.steps.push_back(std::move(step));
}

void AnalysisBriefMetrics::setFullResult(std::string path, std::int64_t fileBytes) {
  std::lock_guard lock(mu_);
  data_.fullResultPath = std::move(path);
  data_.fullResultFileBytes = fileBytes;
}

AnalysisBriefMetricsSnapshot AnalysisBriefMetrics::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

AnalysisBriefMetricsSnapshot snapshotAnalysisBriefMetrics(const AnalysisBriefMetrics* metrics) {
  if (metrics == nullptr) return {};
  return metrics->snapshot();
}

bool analysisBriefPayloadSucceeded(const jsonstrict::Value& payload) {
  if (!payload.is_object()) return false;
  if (abcoreIsFalse(jsonstrict::Member(payload, "success"))) return false;
  if (const auto* data = jsonstrict::Member(payload, "data"); data != nullptr && data->is_object()) {
    if (abcoreIsFalse(jsonstrict::Member(*data, "success"))) return false;
  }
  return !payload.contains("error");
}

std::string analysisBriefErrorText(const jsonstrict::Value& payload) {
  if (payload.is_object()) {
    if (const auto* err = jsonstrict::Member(payload, "error")) return jsonstrict::defaultTextForm(*err);
    if (const auto* data = jsonstrict::Member(payload, "data"); data != nullptr && data->is_object()) {
      if (const auto* err = jsonstrict::Member(*data, "error")) return jsonstrict::defaultTextForm(*err);
    }
  }
  // Redacted before the cut, which could otherwise keep part of a secret.
  return errors::QuoteUpstream(jsonstrict::Encode(payload), static_cast<int>(kAbcoreErrorTextLimit));
}

std::string analysisBriefFailureText(const errors::Error& err) {
  std::string text = err.Text();
  const executor::ServiceAnswer read = executor::ReadCallFailure(err);
  if (read.Declined() && !read.Words.empty() && text.find(read.Words) == std::string::npos) {
    text += ": " + read.Words;
  }
  return text;
}

std::expected<jsonstrict::Value, errors::Error> AnalysisBriefExecutor::call(std::string_view path,
                                                                            const jsonstrict::Value& params) const {
  if (cat == nullptr || runner == nullptr) {
    return std::unexpected(errors::NewInternal("analysis brief executor has no catalog or runner"));
  }
  auto match = catalogrun::resolveCatalogCommand(*cat, runner.get(), path);
  if (!match) return std::unexpected(match.error());
  if (ir::IsMutatingCall(match->Tool, params)) {
    return std::unexpected(errors::NewValidation("analysis brief only supports read-only commands",
                                                 {errors::WithReason(reasons::kInvalidParameterValue),
                                                  errors::WithSubreason("mutating_command")}));
  }
  ctx::Context context = ctx::Context::Background();
  if (ctx) {
    context = *ctx;
  } else if (cmd != nullptr) {
    context = cli::CommandContext();
  }
  jsonstrict::Value paramsCopy = params.is_object() ? params : jsonstrict::Value::object();

  auto run = catalogrun::runCatalogCommandWithMetrics(context, *runner, paramsCopy, match->Product, match->Tool);
  if (!run) {
    if (metrics) {
      const ir::Product& product = match->Product;
      metrics->record(path, ir::ToolPath(product, match->Tool), ir::CommandString(product, match->Tool),
                      jsonstrict::firstNonEmptyString({product.DomainName, product.ID, product.Command, product.ServerKey}),
                      match->Tool.CLIName, 0, 0, 0, false);
    }
    return std::unexpected(run.error());
  }
  // An absent payload is judged as null: no object, so no success.
  jsonstrict::Value payload = run->Payload.has_value() ? std::move(*run->Payload) : jsonstrict::Value();
  // A refusal, a limit or an answer with no success to read (success "0"
  // and no data) is no source data: it fails the call with its words
  // rather than reach the rows.
  std::optional<errors::Error> unread;
  // The tool's answer is the data of the runner's envelope; an empty one
  // is left to the sources' own reading of what they lack.
  const jsonstrict::Value* answer = jsonstrict::Member(payload, "data");
  if (answer == nullptr || !answer->is_object()) answer = &payload;
  if (answer->is_object() && !answer->empty()) {
    if (executor::ServiceAnswer read = executor::ReadServiceAnswer(*answer, match->Product, match->Tool);
        !read.IsData()) {
      unread = std::move(read.Error);
    }
  }
  const bool success = !unread && analysisBriefPayloadSucceeded(payload);
  if (metrics) {
    metrics->record(path, run->CommandPath, run->CommandText, run->ProductLabel, run->ToolLabel,
                    run->RawResponseBytes, run->ResponseBytes, run->PayloadBytes, success);
  }
  if (unread) return std::unexpected(std::move(*unread));
  if (!success) return std::unexpected(errors::New(analysisBriefErrorText(payload)));
  return payload;
}

AnalysisBriefCallResults AnalysisBriefExecutor::callParallelWithLimit(const AnalysisBriefSourceCalls& calls,
                                                                      int limit) const {
  AnalysisBriefCallResults results;
  if (calls.empty()) return results;
  const int count = static_cast<int>(calls.size());
  if (limit <= 0 || limit > count) limit = count;

  // The map is sorted, so its order is the ascending name order. Free
  // workers take the next name one at a time.
  std::vector<const std::pair<const std::string, AnalysisBriefSourceCall>*> entries;
  entries.reserve(calls.size());
  for (const auto& entry : calls) entries.push_back(&entry);
  std::atomic<std::size_t> next{0};
  std::mutex mu;

  auto work = [&, self = *this]() {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= entries.size()) return;
      const auto& [name, source] = *entries[index];
      AnalysisBriefCallResult result;
      try {
        const jsonstrict::Value params =
            source.Params.has_value() ? *source.Params : jsonstrict::Value(jsonstrict::Value::object());
        auto got = self.call(source.Path, params);
        if (got) {
          result.value = std::move(*got);
        } else {
          result.err = got.error();
        }
      } catch (const std::exception& ex) {
        // A throwing call must not end the process from a worker thread.
        result.err = errors::NewInternal(std::string("analysis brief call failed: ") + ex.what());
      }
      std::lock_guard lock(mu);
      results[name] = std::move(result);
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(limit));
    for (int i = 0; i < limit; ++i) workers.emplace_back(work);
  }
  return results;
}

}  // namespace sellbox::storedata
