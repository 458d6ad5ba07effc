/*
 * Pins down the agent contract through its public functions: how the version and its switches
 * follow environment variables, where the v2 marker is written, and which receipts and executions
 * become JSON blocks. The environment cases hold a scoped variable while they call, as the version
 * is read at that moment. The receipt refusals start from one good value, break a single part and
 * compare the exact error text, so rewording an error breaks them.
 */
#include "agentcontract/contract.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "strutil/scoped_env.hpp"

namespace sellbox::agentcontract {
namespace {

using json = nlohmann::ordered_json;

TEST(Version, FromEnvAndSwitches) {
  // Blanks around the value and its case don't matter, but among non-blank values only the full
  // word selects version 2: " V2 " gives 2 while a bare "2" gives 1.
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, 2}, {"  ", 2}, {" V2 ", 2}, {"v1", 1}, {"2", 1}, {"v3", 1}};
  for (const auto& c : cases) {
    strutil::ScopedEnv g("SELLBOX_AGENT_OUTPUT_CONTRACT", c.value);
    EXPECT_EQ(FromEnv().value, c.want) << (c.value ? c.value : "(unset)");
  }
  {
    // The switches are separate: turning the errors off leaves the execution block on.
    strutil::ScopedEnv g("SELLBOX_AGENT_OUTPUT_V2_ERRORS", " Off ");
    EXPECT_FALSE(V2.ErrorsEnabled());
    EXPECT_TRUE(V2.ExecutionEnabled());
  }
  // Words outside the accepted false spellings leave the fields on.
  for (const char* notFalse : {"disabled", "f"}) {
    strutil::ScopedEnv g("SELLBOX_AGENT_OUTPUT_V2_ERRORS", notFalse);
    EXPECT_TRUE(V2.ErrorsEnabled()) << notFalse;
  }
  EXPECT_FALSE(V1.ErrorsEnabled());
  EXPECT_FALSE(V1.ExecutionEnabled());
}

TEST(ApplyMarker, ReplacesNonObjectMetaAndSkipsV1) {
  json payload = {{"meta", "text"}, {"x", 1}};
  ApplyMarker(&payload, V2);
  EXPECT_EQ(payload["meta"], json({{"agent_output_contract", "v2"}}));
  json untouched = {{"x", 1}};
  ApplyMarker(&untouched, V1);
  EXPECT_FALSE(untouched.contains("meta"));
  // Has no expectation: a null payload passes when the call returns at all.
  ApplyMarker(nullptr, V2);
}

// Passes every check, the canonical command being "sellbox" plus the executed path with its dots
// as spaces, so a refusal after one change comes from that change.
CompatibilityReceipt goodReceipt() {
  return {true, "ulvo.product.lst", "ulvo.product.list", "sellbox ulvo product list", {"alias_resolved"}, "live"};
}

TEST(CompatibilityPayload, ValidReceiptBuildsTheBlock) {
  auto block = CompatibilityPayload(goodReceipt());
  ASSERT_TRUE(block) << block.error().Text();
  EXPECT_EQ((*block)["canonical_command"], "sellbox ulvo product list");
  EXPECT_EQ((*block)["transformations"], json::array({"alias_resolved"}));
  EXPECT_EQ(block->size(), 6u);
}

TEST(CompatibilityPayload, EachCheckFailsWithItsText) {
  struct Case {
    const char* name;
    std::function<void(CompatibilityReceipt&)> mutate;
    const char* want;
  } cases[] = {
      {"not applied", [](auto& r) { r.Applied = false; }, "compatibility receipt was not applied"},
      {"double dot", [](auto& r) { r.ExecutedPath = "ulvo..list"; },
       "compatibility receipt contains an invalid command path"},
      {"leading dot", [](auto& r) { r.RequestedPath = ".ulvo"; }, "compatibility receipt contains an invalid command path"},
      {"long segment", [](auto& r) { r.RequestedPath = std::string(129, 'a'); },
       "compatibility receipt contains an invalid command path"},
      {"non-ascii", [](auto& r) { r.RequestedPath = "ulvo.产品"; },
       "compatibility receipt contains an invalid command path"},
      {"two spaces", [](auto& r) { r.CanonicalCommand = "sellbox ulvo  product list"; },
       "compatibility receipt canonical command does not match executed path"},
      {"no transformation", [](auto& r) { r.Transformations.clear(); },
       "compatibility receipt has an invalid transformation count"},
      {"seventeen", [](auto& r) { r.Transformations.assign(17, "x"); },
       "compatibility receipt has an invalid transformation count"},
      {"upper case", [](auto& r) { r.Transformations = {"Alias"}; },
       "compatibility receipt contains an invalid transformation"},
      {"hyphen", [](auto& r) { r.Transformations = {"a-b"}; }, "compatibility receipt contains an invalid transformation"},
      {"source", [](auto& r) { r.CatalogSource = "cache"; }, "compatibility receipt contains an invalid catalog source"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one mutation from reaching the next.
    CompatibilityReceipt r = goodReceipt();
    c.mutate(r);
    auto block = CompatibilityPayload(r);
    // Must stop the test here, since reading error() from an expected that holds a value is
    // undefined.
    ASSERT_FALSE(block) << c.name;
    EXPECT_EQ(block.error().Text(), c.want) << c.name;
  }
}

TEST(CompatibilityPayload, PathOfExactly512BytesPasses) {
  // 127 + 127 + 127 + 128 bytes and three dots make 512, with no segment above 128, just under the
  // 129 refused as a long segment.
  std::string path = std::string(127, 'a') + "." + std::string(127, 'b') + "." + std::string(127, 'c') + "." + std::string(128, 'd');
  ASSERT_EQ(path.size(), 512u);
  CompatibilityReceipt r = goodReceipt();
  r.RequestedPath = path;
  EXPECT_TRUE(CompatibilityPayload(r));
  r.RequestedPath = path + "e";
  EXPECT_FALSE(CompatibilityPayload(r));
}

TEST(Execution, SubmittedBlockIsRebuiltFromIds) {
  auto e = NewSubmittedExecution(" t1 ", "b1", "poll");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->NextAction, "sellbox task wait b1 --format json");
  EXPECT_EQ(e->Resume.Args, (std::vector<std::string>{"task", "wait", "b1", "--format", "json"}));
  // A changed NextAction must not reach the block, which builds the command from the batch ID
  // again.
  e->NextAction = "ignored";
  auto block = ExecutionPayload(&*e);
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["next_action"], "sellbox task wait b1 --format json");
  EXPECT_EQ((*block)["task_id"], "t1");

  EXPECT_EQ(NewSubmittedExecution("  ", "b1", "").error().Text(),
            "submitted execution requires non-empty task and batch IDs");
  Execution other = *e;
  other.State = "running";
  EXPECT_EQ(ExecutionPayload(&other).error().Text(), "unsupported execution state");
  other.State = "submitted";
  other.Terminal = true;
  EXPECT_EQ(ExecutionPayload(&other).error().Text(), "unsupported execution state");
  // Terminal is still true here, yet the ID text is expected: the IDs are checked before the
  // state.
  other.TaskID = "";
  EXPECT_EQ(ExecutionPayload(&other).error().Text(), "submitted execution requires non-empty task and batch IDs");
  EXPECT_EQ(ExecutionPayload(nullptr).error().Text(), "execution is nil");
}

}  // namespace
}  // namespace sellbox::agentcontract
