/*
 * Checks which selectors and artifact specs of a tool count as active. One builder returns a tool
 * whose output and input specs both pass; the tests take fresh copies, change one thing and expect
 * the result to disappear. The parts depend on each other: both specs name a selector and schema
 * properties, so an edit to the builder's selectors or schema can change the outcome of the spec
 * tests too.
 */
#include "ir/artifact.hpp"

#include <gtest/gtest.h>

namespace sellbox::ir {
namespace {

Property typed(const char* type) {
  Property p;
  p.Type = type;
  return p;
}

Tool contractTool() {
  Tool tool;
  // "STRING " is upper-case with a trailing blank, yet sessionId serves as a string binding in
  // both specs below, so the type match must tolerate both. limit is the integer that a binding
  // may not name.
  tool.InputSchema = Schema{"object",
                            {{"sessionId", typed("STRING ")},
                             {"accountId", typed("string")},
                             {"limit", typed("integer")},
                             {"ids", typed("array")}},
                            {}};
  // Of these eight entries two survive: both items go because the name repeats, "total count" and
  // "-x" because of their names, bad for a jq text without a leading dot, and blank for one that
  // starts with a space.
  tool.Selectors = OutputSelectorMetadata{1,
                                          {{"items", ".data.items[]", ""},
                                           {"items", ".data.rows[]", ""},
                                           {"total count", ".total", ""},
                                           {"-x", ".x", ""},
                                           {"bad", "data", ""},
                                           {"blank", " .x", ""},
                                           {"done", ".data.complete?", "  complete flag "},
                                           {"all_ids", ".data[].id", "ids"}}};
  tool.ArtifactOutput = ArtifactOutputSpec{1, "order_list", 1, "done", "sessionId", "", ""};
  // The empty producer command is accepted here, while an empty producer path is rejected in the
  // cases below.
  tool.ArtifactInput = ArtifactInputSpec{1, "ids", "all_ids", "order_list", "", "ulvo.trade.list", 1, "sessionId", "", ""};
  return tool;
}

TEST(ActiveOutputSelectors, DropsInvalidAndDuplicateNames) {
  std::vector<OutputSelector> active = ActiveOutputSelectors(contractTool());
  ASSERT_EQ(active.size(), 2u);
  // done is declared before all_ids, so this order also proves the sort.
  EXPECT_EQ(active[0].Name, "all_ids");
  EXPECT_EQ(active[1].Name, "done");
  EXPECT_EQ(active[1].Description, "complete flag");

  Tool v2 = contractTool();
  v2.Selectors->Version = 2;
  EXPECT_TRUE(ActiveOutputSelectors(v2).empty());
}

TEST(ActiveArtifactOutputSpec, RequiresSelectorAndStringBinding) {
  // The unchanged tool has to pass first; otherwise the rejections below could come from the
  // shared setup and not from the changed field.
  EXPECT_TRUE(ActiveArtifactOutputSpec(contractTool()));
  // items fails as a completeness selector because its duplicate made both entries inactive.
  struct Case {
    const char* name;
    void (*change)(ArtifactOutputSpec&);
  } cases[] = {
      {"selector not active", [](ArtifactOutputSpec& s) { s.CompletenessSelector = "items"; }},
      {"integer binding", [](ArtifactOutputSpec& s) { s.SessionParameter = "limit"; }},
      {"missing binding property", [](ArtifactOutputSpec& s) { s.ScopeParameter = "scope"; }},
      {"repeated binding", [](ArtifactOutputSpec& s) { s.AccountParameter = "sessionId"; }},
      {"no binding", [](ArtifactOutputSpec& s) { s.SessionParameter.clear(); }},
      {"blank type", [](ArtifactOutputSpec& s) { s.ArtifactType = " order_list"; }},
      {"empty type", [](ArtifactOutputSpec& s) { s.ArtifactType.clear(); }},
      {"schema version", [](ArtifactOutputSpec& s) { s.SchemaVersion = 0; }},
      {"version", [](ArtifactOutputSpec& s) { s.Version = 2; }},
  };
  for (const Case& c : cases) {
    Tool tool = contractTool();
    c.change(*tool.ArtifactOutput);
    EXPECT_FALSE(ActiveArtifactOutputSpec(tool)) << c.name;
  }
  Tool noSchema = contractTool();
  noSchema.InputSchema.reset();
  EXPECT_FALSE(ActiveArtifactOutputSpec(noSchema));
}

TEST(ActiveArtifactInputSpec, RequiresTargetAndDistinctBindings) {
  auto active = ActiveArtifactInputSpec(contractTool());
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Parameter, "ids");
  struct Case {
    const char* name;
    void (*change)(ArtifactInputSpec&);
  } cases[] = {
      {"binding equals target", [](ArtifactInputSpec& s) { s.AccountParameter = "ids"; }},
      {"target not a property", [](ArtifactInputSpec& s) { s.Parameter = "other"; }},
      {"selector is a jq text", [](ArtifactInputSpec& s) { s.Selector = ".data"; }},
      {"blank producer command", [](ArtifactInputSpec& s) { s.ProducerCommand = "sellbox x "; }},
      {"empty producer path", [](ArtifactInputSpec& s) { s.ProducerPath.clear(); }},
      {"no binding", [](ArtifactInputSpec& s) { s.SessionParameter.clear(); }},
      {"schema version", [](ArtifactInputSpec& s) { s.SchemaVersion = -1; }},
  };
  for (const Case& c : cases) {
    Tool tool = contractTool();
    c.change(*tool.ArtifactInput);
    EXPECT_FALSE(ActiveArtifactInputSpec(tool)) << c.name;
  }
}

}  // namespace
}  // namespace sellbox::ir
