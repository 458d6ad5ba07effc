/*
 * Checks the hint builders against hand-made tools and metadata, with no command catalog or
 * network call. Small helpers build schemas and reduce flag lists to their names. Several checks
 * go by position, so they guard the order of flags and exit codes as well as their content.
 */
#include "app/schema/schema_hints.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "strutil/scoped_env.hpp"

namespace sellbox::app {
namespace {

// Builds an object schema from name and type pairs. Properties sorts by name, so the order in
// which a case lists its members has no effect on the result.
ir::Schema s2Props(std::initializer_list<std::pair<std::string, std::string>> props) {
  ir::Schema schema;
  schema.Type = "object";
  for (const auto& [name, type] : props) schema.Properties[name].Type = type;
  return schema;
}

// Covers a bare value, both kinds of quotes, the "=" form, and an option that merely begins with
// "--token".
TEST(S2SchemaHints, SanitizesMachineExamples) {
  const std::pair<std::string, std::string> cases[] = {
      {"sellbox a b --token abc --format json", "sellbox a b --format json"},
      {"sellbox a --token \"my secret\"  --id 1", "sellbox a --id 1"},
      {"sellbox a --token 'x y' --token-stdin --format json", "sellbox a --format json"},
      {"sellbox a --token=abc --tokens 2", "sellbox a --tokens 2"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(sanitizeMachineExample(line), want) << line;
  // The second example is chosen for its JSON format although the first is usable, and the chosen
  // one is still stripped of its token.
  EXPECT_EQ(dynamicMachineExample({"sellbox a --token t", "sellbox a --token t --format json"}),
            "sellbox a --format json");
  // Even an example without a token passes through the sanitizer, which folds the double space.
  EXPECT_EQ(dynamicMachineExample({"sellbox a  --id 1"}), "sellbox a --id 1");
  EXPECT_EQ(dynamicMachineExample({}), "");
}

TEST(S2SchemaHints, JQExampleAndPaginationMode) {
  // Each row holds a tool's paging setup and three answers: the path into the full envelope, the
  // pagination mode, and the path expected in agent mode.
  struct Case {
    std::optional<ir::Schema> output;
    bool paginated;
    std::string page, cursor, limit;
    std::string jq, mode;
    std::string agentJQ;  // the example an agent reads the lifted answer with
  };
  // The rows pin the order of preference. "items" wins over the array "list" although it is an
  // object; "rows" wins over "nextCursor" although both are arrays; the blank cursor " " leaves
  // "limit_only". In some rows both modes expect the same path, so the agent path cannot be had by
  // just cutting ".data".
  const Case cases[] = {
      {std::nullopt, true, "", "", "", ".data[]", "paginated", ".data[]"},
      {std::nullopt, false, "", "cursor", "limit", ".data", "none", "."},
      {s2Props({{"items", "object"}, {"list", "array"}}), true, "page", "", "size", ".data.items", "page_limit", ".items"},
      {s2Props({{"records", "array"}}), true, "page", "", "", ".data.records[]", "page_only", ".records[]"},
      {s2Props({{"nextCursor", "array"}, {"rows", "array"}}), true, "", "c", "n", ".data.rows[]", "cursor_limit", ".rows[]"},
      {s2Props({{"next_cursor", "string"}, {"total", "integer"}}), true, "", " ", "n", ".data.total", "limit_only",
       ".total"},
      // An object of no member but its cursor is read whole.
      {s2Props({{"NEXTCURSOR", "string"}}), true, "", "c", "", ".data", "cursor_only", "."},
      // A declared reply envelope is unwrapped as the reply is.
      {s2Props({{"success", "boolean"}, {"data", "object"}}), true, "", "c", "", ".data", "cursor_only", "."},
      {s2Props({{"code", "string"}, {"object", "array"}}), false, "", "", "", ".data[]", "none", ".data[]"},
      {s2Props({{"data", "object"}}), false, "", "", "", ".data.data", "none", ".data"},
      {s2Props({{"meta", "object"}, {"total", "integer"}}), false, "", "", "", ".data.meta", "none", ".meta"},
      {s2Props({{"meta", "string"}, {"total", "integer"}}), false, "", "", "", ".data.meta", "none", ".data.meta"},
      {s2Props({{"success", "string"}, {"total", "integer"}}), false, "", "", "", ".data.success", "none",
       ".data.success"},
  };
  for (const bool agentMode : {true, false}) {
    for (const auto& c : cases) {
      // The variable must be set before dynamicJQExample runs, as the selector depends on the
      // mode. The guard lives for one case, so each case sets its own mode.
      strutil::ScopedEnv agent("SELLBOX_AGENT_MODE", agentMode ? "1" : "0");
      ir::Tool tool;
      tool.OutputSchema = c.output;
      // The page name belongs to the tool, while cursor and limit names belong to the metadata;
      // dynamicPaginationMode reads them from there.
      tool.PageParam = c.page;
      overlay::ResolvedCommandMetadata metadata;
      metadata.Paginated = c.paginated;
      metadata.CursorParam = c.cursor;
      metadata.LimitParam = c.limit;
      EXPECT_EQ(dynamicJQExample(tool, metadata), agentMode ? c.agentJQ : c.jq) << c.jq;
      // The pagination mode is worked out from the tool and metadata alone, so checking it in one
      // of the two modes is enough.
      if (!agentMode) {
        EXPECT_EQ(dynamicPaginationMode(tool, metadata), c.mode) << c.mode;
      }
    }
  }
}

// Keeps the order of the list, so the comparisons below fail on a moved flag as well as on a
// missing one.
std::vector<std::string> s2FlagNames(const nlohmann::ordered_json& flags) {
  std::vector<std::string> names;
  for (const auto& flag : flags) names.push_back(flag["name"].get<std::string>());
  return names;
}

TEST(S2SchemaHints, LocalFlagsFollowTheTool) {
  // A tool without an input schema: no file flags, and the inherited flags from "backend" to
  // "wait-timeout" are all listed.
  ir::Tool plain;
  plain.SupportsDryRun = false;
  overlay::ResolvedCommandMetadata none;
  EXPECT_EQ(s2FlagNames(dynamicLocalFlags(plain, none)),
            (std::vector<std::string>{"format", "jq", "fields", "output", "compact-output", "timeout", "debug",
                                      "backend", "async", "wait", "poll-interval", "wait-timeout"}));

  ir::Tool rich;
  // The input property "wait" pushes out the inherited flag of that name, while "wait-timeout"
  // stays because names are compared whole.
  rich.InputSchema = s2Props({{"wait", "boolean"}});
  rich.SupportsDryRun = true;
  overlay::ResolvedCommandMetadata confirm;
  confirm.RequiresYes = true;
  const auto flags = dynamicLocalFlags(rich, confirm);
  EXPECT_EQ(s2FlagNames(flags),
            (std::vector<std::string>{"format", "jq", "fields", "output", "json-file", "params-file",
                                      "compact-output", "timeout", "debug", "backend", "async", "poll-interval",
                                      "wait-timeout", "dry-run", "yes"}));
  // Position 4 is json-file, the first flag that depends on the input schema.
  EXPECT_EQ(flags[4]["precedence"], "file_values_override_business_cli_flags");
  EXPECT_EQ(flags.back()["shorthand"], "y");
  EXPECT_EQ(dynamicAutomationHints(rich, confirm)["input_mode"], "flags_or_params_file");
}

TEST(S2SchemaHints, ExitCodesAndOutput) {
  const auto withYes = dynamicSchemaExitCodes(true);
  // An assertion, not an expectation: indexing a const JSON array beyond its end is undefined, so
  // the test must stop here if the size is wrong.
  ASSERT_EQ(withYes.size(), 17u);
  EXPECT_EQ(withYes[6]["reason"], "confirmation_required");
  // A rate limit turns any call away, a write included.
  EXPECT_EQ(withYes[8]["code"], 11);
  EXPECT_EQ(withYes[8]["reason"], "mcp_rate_limited");
  // A call that outlasts --timeout ends 10.
  EXPECT_EQ(withYes[9]["code"], 10);
  EXPECT_EQ(withYes[9]["reason"], "gateway_timeout");
  // Without the desktop no catalog path runs: every leaf can end so.
  EXPECT_EQ(withYes[12]["code"], 20);
  EXPECT_EQ(withYes[12]["reason"], "desktop_not_attached");
  // One row fewer than above: the confirmation row goes when no confirmation is required.
  EXPECT_EQ(dynamicSchemaExitCodes(false).size(), 16u);
  // A tool command writes its answer to --output as any leaf does.
  EXPECT_EQ(withYes[15]["code"], 30);
  EXPECT_EQ(withYes[15]["reason"], "write_output_failed");
  // A write declares the answer of a call whose outcome nobody knows.
  const auto write = dynamicSchemaExitCodes(true, true);
  // 17 rows plus the seven whose reasons start with "remote_write_". They sit right after the rate
  // limit row, so index 9 now holds the unknown outcome and no longer the time-out.
  ASSERT_EQ(write.size(), 24u);
  EXPECT_EQ(write[9]["code"], 11);
  EXPECT_EQ(write[9]["reason"], "remote_write_outcome_unknown");

  // "b" is given first and "a" is expected first, since fields come out sorted by name.
  const auto output = dynamicSchemaOutput(s2Props({{"b", "string"}, {"a", "integer"}}));
  EXPECT_EQ(output["data_fields"][0]["name"], "a");
  EXPECT_EQ(output["meta_fields"].size(), 7u);
  // A tool without an output schema still gets a data_fields list, only an empty one.
  EXPECT_TRUE(dynamicSchemaOutput(std::nullopt)["data_fields"].empty());
}

}  // namespace
}  // namespace sellbox::app
