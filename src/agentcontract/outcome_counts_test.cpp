/*
 * Checks the counts record from both sides: parsed from JSON text to judge whether a run made
 * nothing, and built from a struct to see its summary and reason.
 */
#include "agentcontract/outcome_counts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::agentcontract {
namespace {

using json = nlohmann::ordered_json;

TEST(OutcomeCountsTest, ReadsTheRecordAndTellsNothingMadeFromPartialAndEmpty) {
  struct Case {
    const char* result;
    bool carried;
    bool madeNothing;
  } cases[] = {
      {R"({"outcomeCounts":{"total":2,"made":0,"failed":2}})", true, true},
      {R"({"outcomeCounts":{"total":2,"skipped":2}})", true, true},
      {R"({"outcomeCounts":{"total":2,"made":1,"failed":1}})", true, false},
      {R"({"outcomeCounts":{"total":2,"pending":1,"failed":1}})", true, false},
      {R"({"outcomeCounts":{"total":0}})", true, false},
      // Words or negative numbers count nothing.
      {R"({"outcomeCounts":{"total":"2","made":-1}})", true, false},
      {R"({"counts":{"total":2,"made":0}})", false, false},
      {R"({"outcomeCounts":[2,0]})", false, false},
      {R"([1])", false, false},
  };
  // Missing counts read as 0, so a total of 2 with 2 skipped made nothing, while one pending item
  // is enough to clear a result; with total 0 there was nothing to make.
  for (const auto& c : cases) {
    const auto counts = OutcomeCountsOf(json::parse(c.result));
    ASSERT_EQ(counts.has_value(), c.carried) << c.result;
    if (counts) {
      EXPECT_EQ(MadeNothing(*counts), c.madeNothing) << c.result;
    }
  }
  // One item of four was made, so the reason is dropped although it is set.
  const OutcomeCounts round{.total = 4, .made = 1, .failed = 1, .pending = 1, .skipped = 1, .reason = "all_routes_failed"};
  json result = {{kOutcomeCountsKey, OutcomeCountsJSON(round)}};
  SummarizeOutcomeCounts(result);
  EXPECT_EQ(result[kOutcomeCountsKey]["summary"], "1 of 4 made, 1 failed, 1 pending, 1 left out");
  EXPECT_FALSE(result[kOutcomeCountsKey].contains("reason"));
  // Nothing made and nothing pending: the reason is written and survives the reading back.
  const json none = {{kOutcomeCountsKey, OutcomeCountsJSON({.total = 2, .failed = 2, .reason = "all_routes_failed"})}};
  EXPECT_EQ(OutcomeCountsOf(none)->reason, "all_routes_failed");
}

}  // namespace
}  // namespace sellbox::agentcontract
