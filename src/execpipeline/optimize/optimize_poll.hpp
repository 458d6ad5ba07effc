// poll-until-terminal, the first step of the apply flow: finds the task's
// request key, polls query_product_diagnosis_optimize_result through an
// ordinary async batch (~/.sellbox/tasks, so an interrupted run resumes the
// same task) and stores the task's result as result.json.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "asynctask/poller.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"
#include "ir/json_value.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::execpipeline {

// Reads productId, resultFile, requestKey, pollInterval and waitTimeout;
// sets the flow value request_key. Takes the product's lock for the rest of
// the flow. Ends without error when the result is at hand (result.json
// written now or before, or --result-file given); halts with the outcome
// object (status failed or timeout) otherwise. Fails only when the batch
// state cannot be created or result.json cannot be written.
[[nodiscard]] std::expected<void, errors::Error> stepOptimizePollUntilTerminal(const ctx::Context& context,
                                                                             FlowState& state);

// The requestKey member of submit.json (a string trimmed, a number's text);
// empty when there is none or the file cannot be read.
[[nodiscard]] std::string optimizeStoredRequestKey(std::string_view productId);

// "optimize-<productId>-<first 8 hex digits of SHA-256(requestKey)>".
[[nodiscard]] std::string optimizePollBatchID(std::string_view productId, std::string_view requestKey);

// The parameter as a positive duration ("20s", "10m0s", "1h30m"); `fallback`
// when it is empty, does not parse or is not positive.
[[nodiscard]] std::chrono::nanoseconds durationParam(const ir::JSONValue& params, std::string_view key,
                                                     std::chrono::nanoseconds fallback);

// Both reply shapes read through data.status: `data` opened with
// decodeEnvelopeData (plain numbers); an object with `status` but no `data`
// wrapped as {data: object}; anything else unchanged.
[[nodiscard]] nlohmann::ordered_json normalizeOptimizePollPayload(const nlohmann::ordered_json& value);

// A string whose trimmed content decodes as JSON gives the decoded value
// (with NumberMode::Exact the first value, numbers as exact text; with
// Native exactly one value, numbers as doubles); every other value comes back
// as it is.
[[nodiscard]] nlohmann::ordered_json decodeEnvelopeData(const nlohmann::ordered_json& value,
                                                        jsonstrict::NumberMode numbers);

// The task's result in the terminal reply: data.result, else the top-level
// result (the first present and non-null). Errors: "轮询终态返回为空",
// "轮询终态返回解析失败: ...", "轮询终态返回不是 JSON 对象",
// "轮询终态返回中未找到 data.result".
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> extractOptimizeResult(std::string_view lastReply);

// The first non-blank failReason, errorMsg, message or msg (in data, then at
// the top), else a text built from the last seen status.
[[nodiscard]] std::string optimizePollFailReason(std::string_view lastReply, std::string_view status);

// nullopt for a blank reply; the decoded reply (exact numbers) when it is
// JSON; else the raw text as a string.
[[nodiscard]] std::optional<nlohmann::ordered_json> optimizeRawRespValue(std::string_view lastReply);

// Seams of the wait, replaced by tests: the directory of the async batches
// (asynctask::DefaultStateDir) and the clock of the poll loop.
std::function<std::string()>& optimizePollBatchDir();
asynctask::Clock& optimizePollClock();

}  // namespace sellbox::execpipeline
