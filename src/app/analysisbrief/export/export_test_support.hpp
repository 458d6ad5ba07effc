// Fixtures of the export tests; not part of the library.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"
#include "jsonstrict/json.hpp"
#include "storedata/executor.hpp"

namespace sellbox::app::analysisbrief::exporttest {

// Records the parameters of every call (an empty object for none) and
// answers it with answer(params); an error fails the call.
class RecordingRunner : public executor::Runner {
 public:
  executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
    executor::Result result = executor::ResultFor(invocation);
    const jsonstrict::Value params = invocation.Params ? *invocation.Params : jsonstrict::Value::object();
    {
      std::lock_guard lock(mu);
      calls.push_back(params);
    }
    auto reply = answer(params);
    if (!reply) return std::unexpected(executor::RunFailure{reply.error(), result});
    result.Payload = *reply;
    result.RawResponse = reply->dump();
    return result;
  }

  std::mutex mu;  // guards calls; tests may take it for their own records
  std::vector<jsonstrict::Value> calls;

 protected:
  virtual std::expected<jsonstrict::Value, errors::Error> answer(const jsonstrict::Value& params) = 0;
};

// An executor of `catalog` over `runner` on a background context, with no
// command and no metrics.
inline storedata::analysisBriefExecutor executorOver(const ir::Catalog& catalog,
                                                     std::shared_ptr<executor::Runner> runner) {
  storedata::analysisBriefExecutor e;
  e.cat = &catalog;
  e.runner = std::move(runner);
  e.ctx = ctx::Context::Background();
  return e;
}

}  // namespace sellbox::app::analysisbrief::exporttest
