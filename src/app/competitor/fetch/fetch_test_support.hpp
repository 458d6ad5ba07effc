// What the fetch tests share: catalogs of the selection service's tools
// (the category tool with its live schema), and a runner that answers from a script, counts its calls and
// records how many ran at once.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"
#include "strutil/concurrency_gauge.hpp"

namespace sellbox::app::competitor::fetchtest {

struct Reply {
  enum Kind { kText, kFail, kNoBytes } kind = kText;
  std::string text;
  errors::Error error;  // a kFail's structured failure; plain `text` when empty
};
inline Reply Text(std::string s) { return {Reply::kText, std::move(s), {}}; }
inline Reply Fail(std::string s) { return {Reply::kFail, std::move(s), {}}; }
inline Reply Fail(errors::Error e) { return {Reply::kFail, "", std::move(e)}; }
inline Reply NoBytes() { return {Reply::kNoBytes, "", {}}; }

// A product-group tool of the selection service taking `params` as strings.
inline ir::Tool serviceTool(const char* cliName, const char* rpcName, std::initializer_list<const char*> params,
                            bool mutating = false) {
  ir::Tool t;
  t.Group = "product";
  t.CLIName = cliName;
  t.RPCName = rpcName;
  t.Sensitive = mutating;
  ir::Schema schema;
  schema.Type = "object";
  for (const char* name : params) {
    ir::Property p;
    p.Type = "string";
    schema.Properties[name] = p;
  }
  t.InputSchema = schema;
  return t;
}

// The selection service's product holding `tool`, alone in its catalog.
inline ir::Product productOf(ir::Tool tool) {
  ir::Product p;
  p.ID = "product-selection-server";
  p.Command = "ulvo";
  p.Tools.push_back(std::move(tool));
  return p;
}
inline ir::Catalog catalogOf(ir::Tool tool) {
  ir::Catalog c;
  c.Products.push_back(productOf(std::move(tool)));
  return c;
}

inline ir::Tool tool(bool mutating = false) {
  ir::Tool t =
      serviceTool("data-compass-category-infer", "data_compass_category_infer", {"categoryDesc"}, mutating);
  t.InputSchema->Required = {"categoryDesc"};
  return t;
}
inline ir::Product product(bool mutating = false) { return productOf(tool(mutating)); }
inline ir::Catalog catalog(bool mutating = false) { return catalogOf(tool(mutating)); }

// Answers the script in order (the last entry repeats); with `echo`, every
// call answers {"success":true,"data":<categoryDesc>}.
class FakeRunner final : public executor::Runner {
 public:
  std::vector<Reply> script;
  bool echo = false;
  std::chrono::milliseconds delay{0};
  strutil::ConcurrencyGauge gauge;

  executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
    gauge.enter();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    Reply reply;
    nlohmann::ordered_json params = invocation.Params ? *invocation.Params : nlohmann::ordered_json::object();
    {
      std::lock_guard lock(mu_);
      calls_.push_back(params);
      if (!echo && !script.empty()) reply = script[std::min(calls_.size(), script.size()) - 1];
    }
    gauge.leave();
    if (echo) reply = Text(nlohmann::ordered_json{{"success", true}, {"data", params.value("categoryDesc", "")}}.dump());
    if (reply.kind == Reply::kFail) return std::unexpected(executor::RunFailure{reply.error ? reply.error : errors::New(reply.text), {}});
    executor::Result result = executor::ResultFor(invocation);
    if (reply.kind == Reply::kText) result.RawResponse = reply.text;
    return result;
  }

  int callCount() {
    std::lock_guard lock(mu_);
    return static_cast<int>(calls_.size());
  }
  std::vector<nlohmann::ordered_json> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::ordered_json> calls_;
};

}  // namespace sellbox::app::competitor::fetchtest
