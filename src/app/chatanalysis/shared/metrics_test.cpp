/*
 * Checks how a command result becomes telemetry dimensions, how single JSON values are read, and
 * how a command's text, path and mutating flag are derived. The functions are called directly on
 * decoded JSON and on a small command tree, so no event is posted. Many inputs have a deliberately
 * wrong type, to show that such values are dropped and not converted.
 */
#include "app/chatanalysis/shared/metrics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::app::chatanalysis::metrics_test {
namespace {

using MJ = jsonstrict::Value;
using jsonstrict::testing::MustDecodeExact;

TEST(ChatMetricsTest, DimensionsFromResult) {
  // The string "5" and the fraction 2.5 give no count, while 1.0 is whole and becomes 1. The
  // string "true" is no boolean, so background is missing from the expected object. Of the five
  // parts, the 7 is skipped, the padded " success " is trimmed and counted, and the empty object
  // is pending: four in total, two completed, one pending.
  const MJ result = MustDecodeExact(R"({
    "status": " running ", "sceneType": "AUTO_RECEPTION",
    "totalAccounts": 2, "totalMessages": "5", "totalFailedConversations": 1.0, "totalParts": 2.5,
    "totalPendingConversations": 4,
    "analysis_ready": true, "background": "true", "error_reason": " pending_conversations ",
    "failureRatio": 0.25, "manifest_status": {"totalParts": 3, "failedParts": "1", "pendingParts": 1},
    "output_file": "o.json", "compact_file": "  ", "strategyId": "", "next_command_args": ["a", "b"],
    "summary_file": false, "dryRun": false,
    "partFiles": ["p1", "p2"], "expectedMessageFiles": [],
    "parts": [{"status": "success"}, {"status": " success "}, {}, 7, {"status": "failed"}]
  })");
  const MJ dims = telemetryDimensions("workflow.chat-analysis.fetch-messages", result);
  const MJ want = MustDecodeExact(R"({
    "workflow": "chat-analysis", "command": "workflow.chat-analysis.fetch-messages",
    "status": "running", "sceneType": "AUTO_RECEPTION",
    "totalAccounts": 2, "totalFailedConversations": 1, "totalPendingConversations": 4,
    "analysisReady": true, "errorReason": "pending_conversations", "failureRatio": 0.25,
    "manifestTotalParts": 3, "manifestPendingParts": 1,
    "hasOutputFile": true, "hasSummaryFile": true, "hasNextCommandArgs": true, "dryRun": false,
    "partFileCount": 2,
    "manifestPartCount": 4, "manifestCompletedPartCount": 2, "manifestPendingPartCount": 1
  })");
  // Both sides are dumped and parsed again so that the comparison depends on neither key order nor
  // the way jsonstrict holds a number.
  EXPECT_EQ(nlohmann::json::parse(dims.dump()), nlohmann::json::parse(want.dump()));
  // No job or result file: the status is no job status.
  EXPECT_FALSE(dims.contains("jobStatus"));
  const MJ job = telemetryDimensions("p", MustDecodeExact(R"({"status":"running","job_file":"j"})"));
  EXPECT_EQ(job.value("jobStatus", ""), "running");
}

TEST(ChatMetricsTest, ValueTests) {
  // An empty optional means the reader must refuse the value.
  struct Case {
    MJ in;
    bool has;
    std::optional<std::int64_t> asInt;
    std::optional<double> asFloat;
  };
  const Case cases[] = {
      {MJ(), false, std::nullopt, std::nullopt},
      {MJ::object(), false, std::nullopt, std::nullopt},
      {MJ::array(), false, std::nullopt, std::nullopt},
      {MJ(" "), false, std::nullopt, std::nullopt},
      {MJ("7"), true, std::nullopt, std::nullopt},
      {MJ(false), true, std::nullopt, std::nullopt},
      {MJ(0), true, 0, 0.0},
      {MJ(3.0), true, 3, 3.0},
      {MJ(3.5), true, std::nullopt, 3.5},
      {jsonstrict::MakeNumberLiteral("4.0"), true, 4, 4.0},
      {jsonstrict::MakeNumberLiteral("4.5"), true, std::nullopt, 4.5},
  };
  // The same value goes through all three readers, which shows where they differ: 3.5 is present
  // and a float but no integer, and the string "7" is present but not numeric.
  for (const Case& c : cases) {
    EXPECT_EQ(telemetryHasValue(&c.in), c.has) << c.in.dump();
    EXPECT_EQ(telemetryInt(&c.in), c.asInt) << c.in.dump();
    EXPECT_EQ(telemetryFloat(&c.in), c.asFloat) << c.in.dump();
  }
  EXPECT_FALSE(telemetryHasValue(nullptr));
}

TEST(ChatMetricsTest, CommandTextPathAndMutating) {
  cobracmd::Command root;
  root.Use = "sellbox";
  const auto subcommand = [](const char* use) {
    auto command = std::make_unique<cobracmd::Command>();
    command->Use = use;
    return command;
  };
  cobracmd::Command& group = root.AddCommand(subcommand("workflow")).AddCommand(subcommand("chat-analysis"));
  // The pointers refer to commands inside the tree, so they are usable only while root lives.
  cobracmd::Command* fetchPtr = &group.AddCommand(subcommand("fetch-messages"));
  cobracmd::Command* retryPtr = &group.AddCommand(subcommand("retry"));
  cobracmd::Command* savePtr = &group.AddCommand(subcommand("reception-strategy")).AddCommand(subcommand("save"));

  const TelemetryCommand named = telemetryCommand(fetchPtr);
  EXPECT_EQ(named.text, "sellbox workflow chat-analysis fetch-messages");
  EXPECT_EQ(named.path, "workflow.chat-analysis.fetch-messages");
  EXPECT_EQ(telemetryCommand(nullptr).text, "sellbox workflow chat-analysis");
  cobracmd::Command lone;
  // With no parent and no product prefix, the prefix is added for the text and removed again for
  // the path.
  lone.Use = "get-date";
  EXPECT_EQ(telemetryCommand(&lone).path, "get-date");

  // These three rest on the path suffix alone and must run before any contract is attached below,
  // since a contract would override the suffix.
  EXPECT_FALSE(telemetryCommandMutating(fetchPtr, named.path));
  EXPECT_TRUE(telemetryCommandMutating(retryPtr, telemetryCommand(retryPtr).path));
  EXPECT_TRUE(telemetryCommandMutating(savePtr, telemetryCommand(savePtr).path));
  // A decodable contract decides over the path suffix.
  StaticCommandContract contract;
  contract.Mutating = false;
  attachStaticContract(retryPtr, contract);
  EXPECT_FALSE(telemetryCommandMutating(retryPtr, "workflow.chat-analysis.retry"));
  contract.Mutating = true;
  attachStaticContract(fetchPtr, contract);
  EXPECT_TRUE(telemetryCommandMutating(fetchPtr, named.path));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis::metrics_test
