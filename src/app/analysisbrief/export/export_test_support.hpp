// Fixtures of the export tests; not part of the library.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "ir/model.hpp"
#include "jsonstrict/json.hpp"
#include "storedata/executor.hpp"

namespace sellbox::app::analysisbrief::exporttest {

// An answer of answer(params), the call's parameters (an empty object for
// none): a value is the payload, and its dump the raw body; an error fails
// the call.
inline executor::testing::ScriptedRunner::Answer answerByParams(
    std::function<std::expected<jsonstrict::Value, errors::Error>(const jsonstrict::Value& params)> answer) {
  return [answer = std::move(answer)](const executor::Invocation& invocation,
                                      std::size_t) -> executor::RunResult {
    auto reply = answer(executor::testing::paramsOf(invocation));
    if (!reply) return executor::testing::failure(invocation, reply.error());
    std::string raw = reply->dump();
    return executor::testing::payloadReply(invocation, std::move(*reply), std::move(raw));
  };
}

// An executor of `catalog` over `runner` on a background context, with no
// command and no metrics.
inline storedata::AnalysisBriefExecutor executorOver(const ir::Catalog& catalog,
                                                     std::shared_ptr<executor::Runner> runner) {
  storedata::AnalysisBriefExecutor e;
  e.cat = &catalog;
  e.runner = std::move(runner);
  e.ctx = ctx::Context::Background();
  return e;
}

}  // namespace sellbox::app::analysisbrief::exporttest
