/*
 * Tests the optimizeflow commands from argument vector to flow parameters without running a
 * pipeline. The helper run() builds a fresh root for each call, installs a recording callback in
 * place of the real runner, and returns the error, step names and parameters in one value. One
 * test compares those records with a table of expected results, and the other checks that parsing
 * stops before the callback when the product flag is absent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/frame/root_test_support.hpp"
#include "app/optimizeflow/optimizeflow.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::optimizeflow {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// When parsing fails the callback is not called, so steps stays empty and params stays null. The
// tests use the empty steps as proof that nothing ran.
struct Captured {
  errors::Error err;
  Strings steps;
  Json params;
};

// Parses `args` under a root with the persistent duration flags and
// captures what the subcommand would run.
Captured run(Strings args) {
  Captured got;
  cobracmd::Command root;
  root.Use = "sellbox";
  // The flags need storage that lives until the parse is done. The tests read the durations back
  // from params, not from these two locals.
  std::chrono::nanoseconds poll{0}, wait{0};
  root.PersistentFlags().DurationVar(&poll, "poll-interval", "", {}, "");
  root.PersistentFlags().DurationVar(&wait, "wait-timeout", "", {}, "");
  // The callback returns success without running a step, so an error in the result comes from
  // parsing or from building the flow.
  root.AddCommand(newProductOptimizeCommand(
      [&](cobracmd::Command&, const execpipeline::CommandFlow& flow, const Json& params) -> std::expected<void, errors::Error> {
        for (const auto& s : flow.Steps) got.steps.push_back(s.Name);
        got.params = params;
        return {};
      }));
  got.err = frametest::runCaptured(root, args).error;
  return got;
}

TEST(OptimizeflowCommands, FlagsBecomeFlowParameters) {
  struct Case {
    Strings args;
    Strings steps;
    Json params;
  };
  // The rows pin conversions and defaults. Product id 0123 stays text and keeps its zero, and the
  // stray word "extra" leaves no trace. Repeated --image-index values "1,3" and "5" join into [1,
  // 3, 5]. A 90s poll interval is written as 1m30s, while an unset one and -5s both give 20s.
  const Case cases[] = {
      {{"optimizeflow", "diagnose", "--productId", "0123", "extra"},
       {"fetch-score", "extract-candidates", "build-diagnose-output"},
       {{"productId", "0123"}, {"scope", "general"}}},
      {{"optimizeflow", "prepare", "--productId", "5", "--select", "1,3", "--command", "removeWatermark",
        "--image-index", "1,3", "--image-index", "5", "--allow", "title"},
       {"resolve-items", "fetch-context", "validate-assemble", "write-params", "submit-task"},
       {{"productId", "5"}, {"select", "1,3"}, {"command", "removeWatermark"}, {"reason", ""}, {"allow", "title"},
        {"imageIndexes", {1, 3, 5}}}},
      {{"optimizeflow", "prepare", "--productId", "5"},
       {"resolve-items", "fetch-context", "validate-assemble", "write-params", "submit-task"},
       {{"productId", "5"}, {"select", ""}, {"command", ""}, {"reason", ""}, {"allow", ""},
        {"imageIndexes", Json::array()}}},
      {{"optimizeflow", "apply", "--productId", "5"},
       {"poll-until-terminal", "load-compile-inputs", "compile-and-write", "apply-draft-groups"},
       {{"productId", "5"}, {"requestKey", ""}, {"resultFile", ""}, {"dryRun", false}, {"pollInterval", "20s"},
        {"waitTimeout", "10m0s"}}},
      {{"--poll-interval", "90s", "--wait-timeout", "30m", "optimizeflow", "apply", "--productId", "5",
        "--requestKey", "rk", "--result-file", "r.json"},
       {"poll-until-terminal", "load-compile-inputs", "compile-and-write", "apply-draft-groups"},
       {{"productId", "5"}, {"requestKey", "rk"}, {"resultFile", "r.json"}, {"dryRun", false},
        {"pollInterval", "1m30s"},
        {"waitTimeout", "30m0s"}}},
      {{"optimizeflow", "apply", "--productId", "5", "--dry-run"},
       {"poll-until-terminal", "load-compile-inputs", "compile-and-write", "apply-draft-groups"},
       {{"productId", "5"}, {"requestKey", ""}, {"resultFile", ""}, {"dryRun", true}, {"pollInterval", "20s"},
        {"waitTimeout", "10m0s"}}},
      {{"--poll-interval", "-5s", "optimizeflow", "apply", "--productId", "5"},
       {"poll-until-terminal", "load-compile-inputs", "compile-and-write", "apply-draft-groups"},
       {{"productId", "5"}, {"requestKey", ""}, {"resultFile", ""}, {"dryRun", false}, {"pollInterval", "20s"},
        {"waitTimeout", "10m0s"}}},
  };
  for (const auto& c : cases) {
    auto got = run(c.args);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.steps, c.steps);
    // Objects of ordered_json compare in insertion order, so a parameter that moves to another
    // position fails here even when its value is unchanged.
    EXPECT_EQ(got.params, c.params) << got.params.dump();
  }
}

TEST(OptimizeflowCommands, ProductIDIsRequiredByTheParser) {
  // ASSERT_TRUE ends the whole test at the first subcommand that accepts the missing flag, and the
  // streamed name tells which one it was.
  for (const char* sub : {"diagnose", "prepare", "apply"}) {
    auto got = run({"optimizeflow", sub});
    ASSERT_TRUE(got.err) << sub;
    EXPECT_TRUE(got.steps.empty());
    EXPECT_NE(got.err.Text().find("productId"), std::string::npos) << got.err.Text();
  }
}

}  // namespace
}  // namespace sellbox::app::optimizeflow
