// Test support for the collect engine and command: a runner that answers
// each call from a scripted function of the request parameters, and a
// catalog command to page through.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::collecttest {

using JV = jsonstrict::Value;

// Answers every call with reply(params, call index); an error ends the call.
class ScriptedRunner final : public executor::Runner {
 public:
  using Reply = std::function<std::expected<JV, errors::Error>(const JV& params, int call)>;
  explicit ScriptedRunner(Reply reply) : reply_(std::move(reply)) {}

  executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
    JV params = invocation.Params ? *invocation.Params : JV();
    requests.push_back(params);
    executor::Result result = executor::ResultFor(invocation);
    auto reply = reply_(params, static_cast<int>(requests.size()) - 1);
    if (!reply) return std::unexpected(executor::RunFailure{reply.error(), result});
    if (!reply->is_null()) result.Payload = *reply;
    return result;
  }

  std::vector<JV> requests;

 private:
  Reply reply_;
};

// {"id": first}, {"id": first + 1}, ... as a list of `count` objects.
inline JV numberedItems(int first, int count) {
  JV items = JV::array();
  for (int i = 0; i < count; ++i) items.push_back({{"id", first + i}});
  return items;
}

inline ir::Product collectProduct() {
  ir::Product product;
  product.ID = "ulvo";
  product.Command = "ulvo";
  return product;
}

// ulvo ads list, with the named top-level input properties.
inline ir::Tool collectTool(const std::vector<std::string>& inputProperties = {}) {
  ir::Tool tool;
  tool.RPCName = "list_ads";
  tool.CLIName = "list";
  tool.Group = "ads";
  if (!inputProperties.empty()) {
    ir::Schema schema;
    schema.Type = "object";
    for (const std::string& name : inputProperties) schema.Properties[name].Type = "string";
    tool.InputSchema = schema;
  }
  return tool;
}

}  // namespace sellbox::app::collecttest
