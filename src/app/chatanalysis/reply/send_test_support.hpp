// Test support for the tests of sending a reply: the catalog of the two tools
// a send calls (the chat token, then the send itself) and a runner that
// answers them.
#pragma once

#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"
#include "ir/test_support.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis::sendtest {

inline ir::Catalog SendToolsCatalog() {
  return ir::testing::ulvoCatalog(
      {ir::testing::objectTool("qk", "get-communication-chat-token", "get_communication_chat_token"),
       ir::testing::objectTool("qk", "send-msg", "send_msg")});
}

// Answers the token and send tools with fixed answers (a send fails with
// `sendError` when one is set), counts and keeps the calls, and appends each
// send to `sendLog` (when set) so processes that share nothing else can be
// counted.
class SendRunner final : public executor::Runner {
 public:
  executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
    executor::Result result = executor::ResultFor(invocation);
    calls.push_back({invocation.Tool.RPCName, invocation.Params ? *invocation.Params : jsonstrict::Value::object()});
    if (invocation.Tool.RPCName != "send_msg") {
      ++tokenCalls;
      result.Payload = tokenAnswer;
      return result;
    }
    ++sendCalls;
    if (!sendLog.empty()) std::ofstream(sendLog, std::ios::app) << ::getpid() << "\n";
    if (duringSend) duringSend();
    if (sendError) return std::unexpected(executor::RunFailure{sendError, result});
    result.Payload = sendAnswer;
    return result;
  }
  executor::RunResult RunWrite(const ctx::Context& context, executor::Invocation invocation,
                               writeclaim::SentUnderClaim) override {
    return Run(context, std::move(invocation));
  }
  jsonstrict::Value tokenAnswer = {{"data", {{"chatToken", "tok-1"}}}};
  jsonstrict::Value sendAnswer = {{"success", true}, {"data", {{"messageId", "m-1"}, {"businessId", "b-1"}}}};
  errors::Error sendError;
  std::string sendLog;
  std::function<void()> duringSend;
  std::vector<std::pair<std::string, jsonstrict::Value>> calls;
  int tokenCalls = 0;
  int sendCalls = 0;
};

}  // namespace sellbox::app::chatanalysis::sendtest
