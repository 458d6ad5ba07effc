/*
 * Pins down the exact JSON text of the actions and the behaviour of the argument lookup. A table
 * runs the builders, and two actions assembled by hand, through nextActionJSON and compares the
 * compact output. The second test reads arguments back from a built query and checks when an
 * action counts as empty.
 */
#include "app/businessdata/next_action.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sellbox::app::businessdata {
namespace {

TEST(BizNextAction, JSONFormsOfEveryAction) {
  struct Case {
    std::string name;
    NextAction action;
    std::string want;  // compact JSON, exact key order
  };
  // The keys go in as zeta, alpha and must come out as alpha, zeta, with 3 still a number.
  NextAction unordered;
  unordered.Kind = "builtin_tool";
  unordered.Name = "x";
  unordered.Arguments = {{"zeta", std::string("z")}, {"alpha", std::int64_t{3}}};
  const std::vector<Case> cases = {
      {"coverage", checkCoverageAction("r/coverage-request.json"),
       R"({"kind":"builtin_tool","name":"local_data_check_coverage",)"
       R"("arguments":{"request_path":"r/coverage-request.json"}})"},
      {"import is a serial barrier", importAction("p/bundle.json"),
       R"({"kind":"builtin_tool","name":"local_data_import","arguments":{"bundle_path":"p/bundle.json"},)"
       R"("serial_barrier":true})"},
      {"query: five keys, max_rows a number",
       localQueryAction({"r/coverage-request.json", "SELECT 1 FROM local_trade_orders", "销售额?", 1000}),
       R"({"kind":"builtin_tool","name":"local_data_query","arguments":{"max_rows":1000,"mode":"json",)"
       R"("question":"销售额?","request_path":"r/coverage-request.json","sql":"SELECT 1 FROM local_trade_orders"}})"},
      {"cli", cliAction({"sellbox", "workflow", "business-data", "prepare", "--resume", "s.json"}),
       R"({"kind":"cli","argv":["sellbox","workflow","business-data","prepare","--resume","s.json"]})"},
      {"argument keys sorted", unordered, R"({"kind":"builtin_tool","name":"x","arguments":{"alpha":3,"zeta":"z"}})"},
      {"empty members left out", NextAction{"cli", "", {}, {}, false}, R"({"kind":"cli"})"},
  };
  for (const Case& c : cases) {
    // Comparing the dumped text, not parsed values, makes key order part of the check.
    EXPECT_EQ(nextActionJSON(c.action).dump(), c.want) << c.name;
  }
}

TEST(BizNextAction, ArgumentLookupAndEmptiness) {
  const NextAction query = localQueryAction({"q.json", "SELECT 1", "q", 7});
  // The lookup returns a pointer into the action, so the query is kept in a named variable.
  const auto* rows = nextActionArgument(query, "max_rows");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(std::get<std::int64_t>(*rows), 7);
  EXPECT_EQ(nextActionArgument(query, "namespace"), nullptr);
  EXPECT_EQ(query.Arguments.size(), 5U);
  EXPECT_FALSE(query.SerialBarrier);
  EXPECT_TRUE(NextAction{}.empty());
  // Emptiness depends on Kind alone, so a cli action without any argv is still an action.
  EXPECT_FALSE(cliAction({}).empty());
}

}  // namespace
}  // namespace sellbox::app::businessdata
