// Test support for the collect engine and the commands of this folder: a
// scripted runner's answer from a function of the request parameters, a
// catalog command to page through, and the fixture that runs one command
// under a root of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/frame/args_annotations.hpp"
#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/root_test_support.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "ir/model.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app::collecttest {

using JV = jsonstrict::Value;

// An answer of reply(params, call index) for the shared scripted runner:
// an error ends the call, null leaves the result without a payload.
using Reply = std::function<std::expected<JV, errors::Error>(const JV& params, int call)>;
inline executor::testing::ScriptedRunner::Answer replyWith(Reply reply) {
  return [reply = std::move(reply)](const executor::Invocation& invocation, std::size_t call) -> executor::RunResult {
    auto answer = reply(executor::testing::paramsOf(invocation), static_cast<int>(call));
    if (!answer) return executor::testing::failure(invocation, answer.error());
    if (answer->is_null()) return executor::ResultFor(invocation);
    return executor::testing::payloadReply(invocation, std::move(*answer));
  };
}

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

// A cache environment with no artifact directory override, in which one
// command runs under a fresh `sellbox` root that has --format; what it
// prints is kept for printedData.
class CommandTest : public cachetest::CacheEnvTest, protected frametest::RootRig {
 protected:
  void SetUp() override {
    CacheEnvTest::SetUp();
    artifactDir_.emplace("SELLBOX_ARTIFACT_DIR", nullptr);
  }
  void TearDown() override {
    artifactDir_.reset();
    CacheEnvTest::TearDown();
  }

  // Runs `args` after `path`, the command's own words.
  errors::Error runUnderRoot(std::unique_ptr<cobracmd::Command> cmd, std::vector<std::string> path,
                             const std::vector<std::string>& args) {
    path.insert(path.end(), args.begin(), args.end());
    return runUnder(std::move(cmd), path);
  }

  // The data of the printed envelope.
  JV printedData() {
    JV doc = JV::parse(out_.str(), nullptr, false);
    EXPECT_TRUE(doc.is_object()) << out_.str();
    return doc.is_object() ? doc["data"] : JV();
  }

  GlobalFlags flags_;
  std::optional<strutil::ScopedEnv> artifactDir_;
};

}  // namespace sellbox::app::collecttest
