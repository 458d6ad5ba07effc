// Tests of the schema drawn from the static commands: path lookup with hidden commands and aliases, node shapes,
// params, output and runnable examples. Most build a small command tree with s3Add and contracts attached; the
// root tests walk the real tree and pin that every failed status is an error or an outcome its help names.
#include "app/schema/schema_static.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <optional>

#include "app/frame/annotations.hpp"
#include "app/root.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "pipeline/engine.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::app {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using S3Json = nlohmann::ordered_json;
using S3Strings = std::vector<std::string>;

// A command with a contract attached (none when contract is nullopt).
cobracmd::Command& s3Add(cobracmd::Command& parent, std::string use,
                         std::optional<StaticCommandContract> contract = StaticCommandContract{}) {
  // The contract is attached before the command moves into its parent. AddCommand takes the
  // unique_ptr, so the returned reference is good only as long as the tree, and a test must keep
  // its root alive while it uses the reference.
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = std::move(use);
  // The handler does nothing and returns a default Result, because these tests read the tree and
  // never run a command.
  cmd->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; };
  if (contract) attachStaticContract(cmd.get(), *contract);
  return parent.AddCommand(std::move(cmd));
}

// The root carries no contract. Its name opens each command line but is no part of a dotted path:
// the leaf with path "grp.leaf" has the command "sellbox grp leaf".
std::unique_ptr<cobracmd::Command> s3Root() {
  auto root = std::make_unique<cobracmd::Command>();
  root->Use = "sellbox";
  return root;
}

// ordered_json iterates in insertion order, so comparing these keys with ElementsAre pins the
// order of the fields as well as their presence.
S3Strings s3Keys(const S3Json& obj) {
  S3Strings out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// at() throws when an item lacks the key, which fails the test, whereas operator[] on a const
// object must not be given a missing key.
S3Strings s3Names(const S3Json& list, const char* key) {
  S3Strings out;
  for (const auto& item : list) out.push_back(item.at(key).get<std::string>());
  return out;
}

TEST(S3StaticSchemaTest, PathLookupHonoursContractsHiddenCommandsAndAliases) {
  auto root = s3Root();
  // With no contract, "shop" itself is not found, yet the lookup still passes through it to reach
  // "shop.list". Only the last command of a path needs a contract.
  cobracmd::Command& shop = s3Add(*root, "shop", std::nullopt);
  s3Add(shop, "list").Aliases = {"ls"};
  cobracmd::Command& grp = s3Add(*root, "grp");
  // "b" is added before "a" so that the expected order a, b shows name order and not the order of
  // insertion.
  s3Add(grp, "b");
  s3Add(grp, "a");
  s3Add(grp, "plain", std::nullopt);
  s3Add(grp, "secret").Hidden = true;
  cobracmd::Command& agent = s3Add(*root, "agent");
  // Only the parent is marked here. "agent.x" carries no mark of its own but is still expected to
  // be hidden, so the mark covers the commands below it.
  agent.Annotations[std::string(kAgentDiscoveryHidden)] = "true";
  s3Add(agent, "x");

  // A hidden command is left out of listings and lookups, but its exact
  // path is described: a hint may name it.
  struct Row {
    const char* path;
    bool found;
    bool hidden;
  };
  // Each path falls into one of three cases: found, hidden, or neither. No row is both found and
  // hidden, so a change that makes a hidden command findable fails here. The empty path names
  // nothing, and "shop.ls" misses because aliases are not matched.
  for (const Row& r : {Row{"", false, false}, Row{"shop", false, false}, Row{"shop.list", true, false},
                       Row{"shop.ls", false, false}, Row{"grp", true, false}, Row{"grp.plain", false, false},
                       Row{"grp.secret", false, true}, Row{"agent", false, true}, Row{"agent.x", false, true},
                       Row{"grp.nope", false, false}}) {
    StaticCommandLookup got = findStaticCommandByPath(root.get(), r.path);
    EXPECT_EQ(got.found, r.found) << r.path;
    EXPECT_EQ(got.command != nullptr, r.found) << r.path;
    EXPECT_EQ(hiddenStaticCommandPathExists(root.get(), r.path), r.hidden) << r.path;
    // The string is a marker: if it is still there after a false return, the function left its
    // output alone, as its contract promises.
    S3Json payload = "untouched";
    EXPECT_EQ(staticSchemaPathPayload(root.get(), r.path, false, payload), r.found || r.hidden) << r.path;
    if (r.hidden) {
      EXPECT_EQ(payload["path"], r.path);
    } else if (!r.found) {
      EXPECT_EQ(payload, "untouched") << r.path;
    }
  }

  // Only "grp" remains at the root, since "shop" has no contract and "agent" is hidden from
  // discovery.
  EXPECT_THAT(s3Names(staticSchemaCatalogSummaryPayload(root.get()), "name"), ElementsAre("grp"));
  EXPECT_THAT(s3Names(staticSchemaCatalogSummaryPayload(&grp), "name"), ElementsAre("a", "b"));
  // A command without children gives an empty array, while a null command gives null, so a caller
  // can tell the two apart.
  EXPECT_EQ(staticSchemaCatalogSummaryPayload(grp.Commands()[0]), S3Json::array());
  EXPECT_TRUE(staticSchemaCatalogSummaryPayload(nullptr).is_null());
}

TEST(S3StaticSchemaTest, SummaryAndNodeShapesForGroupsAndLeaves) {
  auto root = s3Root();
  StaticCommandContract gc;
  gc.SupportsDryRun = true;
  cobracmd::Command& grp = s3Add(*root, "grp", gc);
  // A blank Short counts as missing. The summary then falls back to the command's name, "grp", and
  // not to Long, while the node's description takes Long with its outer blanks trimmed.
  grp.Short = "  ";
  grp.Long = "  Long text  ";
  grp.Aliases = {"g"};
  StaticCommandContract lc;
  lc.Mutating = true;
  lc.Paginated = true;
  // Only the cursor parameter is named, so the node must show cursor_param and leave out
  // limit_param even though the command is paginated.
  lc.CursorParam = "cursor";
  // An empty schema object is treated as no schema. Both input_schema and its digest are then
  // omitted, although the digest is set, so a digest never appears without the schema it belongs
  // to.
  lc.InputSchema = std::make_shared<S3Json>(S3Json::object());
  lc.InputSchemaSHA256 = "abc";
  lc.Positionals = {{"id", "string", "Item id", true, {}}, {"mode", "string", "Mode", false, {"a", "b"}}};
  lc.Constraints = {{"one_of", {"x", "y"}, "pick one"}};
  // The contract declares only exit 0. The node must keep that entry first and append the exits
  // that the command's shape implies. Codes repeat among those: 30 stands with
  // write_output_failed, invalid_argument_count and invalid_parameter_value, so a reader needs the
  // reason as well as the code.
  lc.ExitCodes = {{0, "success", "ok"}};
  cobracmd::Command& leaf = s3Add(grp, "leaf <id>", lc);
  leaf.Short = "Leaf command";

  S3Json summary = staticSchemaChildSummary(&grp);
  // The full key list is pinned in order. child_count comes last and belongs to groups alone, as
  // the leaf checks below confirm.
  EXPECT_THAT(s3Keys(summary), ElementsAre("name", "path", "node_type", "source_kind", "command", "aliases", "summary",
                                           "mutating", "requires_yes", "supports_stdin", "paginated", "idempotent",
                                           "supports_dry_run", "child_count"));
  EXPECT_EQ(summary["summary"], "grp");
  EXPECT_EQ(summary["aliases"], S3Json::array({"g"}));
  EXPECT_EQ(summary["child_count"], 1);
  EXPECT_TRUE(staticSchemaChildSummary(&leaf)["aliases"].is_null());
  EXPECT_FALSE(staticSchemaChildSummary(&leaf).contains("child_count"));

  S3Json group = staticSchemaNodePayload(&grp);
  EXPECT_EQ(group["node_type"], "group");
  EXPECT_EQ(group["description"], "Long text");
  EXPECT_EQ(group["command"], "sellbox grp");
  EXPECT_EQ(group["child_count"], 1);
  EXPECT_EQ(group["supports_dry_run"], true);
  // A group is not described as a call, so these call details are left out altogether and not
  // shown empty.
  for (const char* k : {"params", "positionals", "constraints", "output", "exit_codes"}) {
    EXPECT_FALSE(group.contains(k)) << k;
  }

  S3Json node = staticSchemaNodePayload(&leaf);
  EXPECT_EQ(node["path"], "grp.leaf");
  EXPECT_EQ(node["node_type"], "command");
  EXPECT_EQ(node["use"], "leaf <id>");
  EXPECT_EQ(node["description"], "Leaf command");
  EXPECT_FALSE(node.contains("children"));
  EXPECT_FALSE(node.contains("child_count"));
  EXPECT_FALSE(node.contains("input_schema"));
  EXPECT_FALSE(node.contains("input_schema_sha256"));
  EXPECT_FALSE(node.contains("limit_param"));
  EXPECT_EQ(node["cursor_param"], "cursor");
  // The required positional gets an example value and the optional one does not. A choice list
  // appears as "enum" only where the contract gives one.
  EXPECT_EQ(node["positionals"], S3Json::parse(R"([{"name":"id","type":"string","description":"Item id","required":true,"example":"1"},
    {"name":"mode","type":"string","description":"Mode","required":false,"enum":["a","b"]}])"));
  EXPECT_EQ(node["constraints"], S3Json::parse(R"([{"kind":"one_of","params":["x","y"],"description":"pick one"}])"));
  // Positionals can be missed, miscounted and refused, and a signal stops any leaf: those exits are declared with them.
  EXPECT_EQ(node["exit_codes"], S3Json::parse(R"([{"code":0,"reason":"success","description":"ok"},
    {"code":33,"reason":"missing_required_parameter","description":"A required flag or positional argument is missing"},
    {"code":30,"reason":"write_output_failed","description":"The --output file or its folder cannot be written as it is (no permission, a file or link in its place, a full or read-only disk); the message names it"},
    {"code":70,"reason":"write_output_failed","description":"The answer could not be written to --output for another cause (an I/O fault); the message names the file"},
    {"code":130,"reason":"cli_wait_cancelled","description":"Interrupted (SIGINT) before it finished: run the command again"},
    {"code":143,"reason":"cli_wait_cancelled","description":"Stopped (SIGTERM) before it finished: run the command again"},
    {"code":31,"reason":"unknown_flag","description":"A flag the command does not take; the message names it"},
    {"code":30,"reason":"invalid_argument_count","description":"More or fewer positional arguments than it takes"},
    {"code":30,"reason":"invalid_parameter_value","description":"A value was refused: it does not parse, is out of range, or names an input file that cannot be read"}])"));
  // The required id is filled with its sample "1", and the optional mode is left out. The second
  // line is the first with --format json added, which gives the machine example.
  EXPECT_EQ(node["examples"], S3Json::array({"sellbox grp leaf 1", "sellbox grp leaf 1 --format json"}));

  lc.InputSchema = std::make_shared<S3Json>(S3Json{{"type", "object"}});
  // Attaching a contract again replaces the earlier one, and the next node reflects it. With a
  // schema that has content, the schema and its digest now appear together.
  attachStaticContract(&leaf, lc);
  node = staticSchemaNodePayload(&leaf);
  EXPECT_EQ(node["input_schema"], (S3Json{{"type", "object"}}));
  EXPECT_EQ(node["input_schema_sha256"], "abc");
}

TEST(S3StaticSchemaTest, RecursiveListingHoldsOnlyLeavesInNameOrder) {
  auto root = s3Root();
  // Groups and leaves are added out of name order at both levels (zed before alpha, z2 before z1),
  // so the listing passes only if each level is sorted.
  cobracmd::Command& top = s3Add(*root, "top");
  cobracmd::Command& zed = s3Add(top, "zed");
  s3Add(zed, "z2");
  s3Add(zed, "z1");
  cobracmd::Command& alpha = s3Add(top, "alpha");
  s3Add(alpha, "a1");
  s3Add(top, "mid");

  S3Json out;
  ASSERT_TRUE(staticSchemaPathPayload(root.get(), "top", true, out));
  EXPECT_THAT(s3Keys(out), ElementsAre("path", "node_type", "source_kind", "recursive", "commands"));
  EXPECT_EQ(out["recursive"], true);
  // The groups "top.alpha" and "top.zed" have contracts too but are missing from the list, because
  // only leaves count as commands. The leaf "top.mid" stands between the two groups' leaves, as
  // its name sorts there.
  EXPECT_THAT(s3Names(out["commands"], "path"), ElementsAre("top.alpha.a1", "top.mid", "top.zed.z1", "top.zed.z2"));

  // A leaf asked recursively is its plain node.
  ASSERT_TRUE(staticSchemaPathPayload(root.get(), "top.mid", true, out));
  EXPECT_EQ(out["node_type"], "command");
  EXPECT_FALSE(out.contains("recursive"));
}

TEST(S3StaticSchemaTest, ParamsOrderRequiredMarksAndFileKeys) {
  auto root = s3Root();
  // Persistent flags of the root reach "run" by inheritance. They are listed after all the local
  // flags, so "alpha" follows "zeta" although it sorts first by name.
  root->PersistentFlags().String("format", "f", "auto", "Output format");
  root->PersistentFlags().String("alpha", "", "", "Inherited alpha");
  cobracmd::Command& cmd = s3Add(*root, "run");
  cmd.Flags().Bool("zeta", "z", false, "Zeta");
  cmd.Flags().String("json-file", "", "", "JSON file");
  cmd.Flags().String("spec-file", "", "", "Spec file");
  cmd.Flags().String("context-file", "", "", "Context file");
  cmd.Flags().Int("count", "", 3, "Count");
  // Neither "help" nor the hidden "secret" may show up among the params.
  cmd.Flags().Bool("help", "h", false, "help");
  cmd.Flags().String("secret", "", "", "Secret");
  ASSERT_TRUE(cmd.Flags().MarkHidden("secret"));
  // A persistent flag declared on the command itself has the scope "local"; only flags from a
  // parent are "inherited".
  cmd.PersistentFlags().String("own", "", "", "Own persistent");
  // A flag can become required in two ways: through the framework, as "count" here, or through the
  // contract, as "zeta" below. An entry with false, such as "own", does not make its flag
  // required.
  ASSERT_TRUE(cmd.MarkFlagRequired("count"));
  StaticCommandContract c;
  c.RequiredFlags = {{"zeta", true}, {"own", false}};

  S3Json params = staticSchemaParams(&cmd, c);
  EXPECT_THAT(s3Names(params, "name"),
              ElementsAre("context-file", "count", "json-file", "own", "spec-file", "zeta", "alpha", "format"));
  S3Strings scopes, required;
  for (const auto& p : params) {
    scopes.push_back(p["scope"]);
    required.push_back(p["required"].get<bool>() ? "y" : "n");
  }
  EXPECT_THAT(scopes, ElementsAre("local", "local", "local", "local", "local", "local", "inherited", "inherited"));
  EXPECT_THAT(required, ElementsAre("n", "y", "n", "n", "n", "y", "n", "n"));
  // The default is given as text, "3", even for an int flag. The indexes used from here on follow
  // the sorted list above: 0 is context-file, 2 json-file, 4 spec-file, 5 zeta and 7 format.
  EXPECT_EQ(params[1], S3Json::parse(R"({"name":"count","type":"int","required":true,"description":"Count",
    "default":"3","scope":"local","example":"10"})"));
  EXPECT_EQ(params[5]["shorthand"], "z");
  EXPECT_EQ(params[5]["type"], "bool");
  EXPECT_EQ(params[7]["shorthand"], "f");
  EXPECT_EQ(params[7]["default"], "auto");
  EXPECT_EQ(params[2]["recommended"], true);
  EXPECT_EQ(params[2]["file_wins"], true);
  EXPECT_EQ(params[2]["precedence"], "file_values_override_inline_json");
  EXPECT_EQ(params[4]["compat_of"], "json-file");
  EXPECT_EQ(params[4]["precedence"], "mutually_exclusive_with_inline_spec_json_when_json_file_absent");
  EXPECT_FALSE(params[4].contains("file_wins"));
  EXPECT_EQ(params[0]["file_wins"], true);
  EXPECT_FALSE(params[0].contains("recommended"));
}

TEST(S3StaticSchemaTest, OutputDescription) {
  StaticCommandContract c;
  c.OutputFields = {{"items", "array", "Rows"}};
  // Metadata entries land at the top level of the output: "format" shows the metadata's "table",
  // the entry with an empty key is dropped, and "extra" follows the regular fields.
  c.Metadata = std::make_shared<S3Json>(S3Json{{"format", "table"}, {"", 1}, {"extra", true}});
  S3Json out = staticSchemaOutput(c);
  EXPECT_EQ(out, S3Json::parse(R"({"format":"table","output_version":1,
    "data_fields":[{"name":"items","type":"array","description":"Rows"}],"extra":true})"));

  StaticCommandContract p;
  p.Paginated = true;
  out = staticSchemaOutput(p);
  // Without declared fields, data_fields is still present as an empty array, so a reader need not
  // test for the key.
  EXPECT_EQ(out["data_fields"], S3Json::array());
  EXPECT_EQ(out["pagination"], S3Json::parse(R"({"location":"meta.pagination","meta_fields":[
    {"name":"has_more","type":"boolean","description":"Whether another page is available"},
    {"name":"next_cursor","type":"string","description":"Cursor value to continue with the next page"},
    {"name":"returned","type":"integer","description":"Number of records returned in this page"},
    {"name":"limit","type":"integer","description":"Page size requested for this response"}]})"));
  // The pagination block names the cursor and limit parameters only once the contract does. The
  // expected block above has neither.
  p.CursorParam = "cursor";
  p.LimitParam = "limit";
  out = staticSchemaOutput(p);
  EXPECT_EQ(out["pagination"]["cursor_param"], "cursor");
  EXPECT_EQ(out["pagination"]["limit_param"], "limit");
}

TEST(S3StaticSchemaTest, ExamplesAndMachineExample) {
  struct Row {
    const char* name;
    std::string example;
    StaticCommandContract contract;
    S3Strings examples;
    std::string machine;
  };
  StaticCommandContract paged;
  paged.Paginated = true;
  paged.LimitParam = "limit";
  StaticCommandContract required;
  // Flags are declared as input, then dry-run, but the example lists them by name: "--dry-run
  // --input sample". The bool flag stands alone, the string flag takes a value, and "off" is
  // skipped because it is not required. Of the positionals, only the required id is filled.
  required.RequiredFlags = {{"input", true}, {"dry-run", true}, {"off", false}};
  required.Positionals = {{"id", "string", "", true, {}}, {"opt", "string", "", false, {}}};
  StaticCommandContract oneOf;
  // The all_of entry adds nothing to the example. For one_of, the first name the command really
  // has is used: "missing" is no flag of "run", so "dry-run" is taken and "input" is left out.
  oneOf.Constraints = {{"all_of", {"input"}, ""}, {"one_of", {"missing", "dry-run", "input"}, ""}};

  // Hand-written examples win over generated ones. If one already asks for --format json, nothing
  // is added and it becomes the machine example. Otherwise a generated JSON line is appended, as
  // in "augmented", where two equal lines first shrink to one. The generated line does not copy
  // the options of the written one.
  const Row rows[] = {
      {"plain", "", {}, {"sellbox tool run", "sellbox tool run --format json"}, "sellbox tool run --format json"},
      {"paged", "", paged, {"sellbox tool run", "sellbox tool run --limit 10 --format json"},
       "sellbox tool run --limit 10 --format json"},
      {"required", "", required,
       {"sellbox tool run 1 --dry-run --input sample", "sellbox tool run 1 --dry-run --input sample --format json"},
       "sellbox tool run 1 --dry-run --input sample --format json"},
      {"one_of", "", oneOf, {"sellbox tool run --dry-run", "sellbox tool run --dry-run --format json"},
       "sellbox tool run --dry-run --format json"},
      {"has json", "\n  sellbox tool run --x 1\n\n  sellbox tool run --format json --x 2 \n", {},
       {"sellbox tool run --x 1", "sellbox tool run --format json --x 2"}, "sellbox tool run --format json --x 2"},
      {"augmented", "  sellbox tool run --x 1\nsellbox tool run --x 1  ", {},
       {"sellbox tool run --x 1", "sellbox tool run --format json"}, "sellbox tool run --format json"},
      // Comments and input samples are no examples; placeholders get values that run.
      {"filled", "# Run it on a file\n{\"a\": 1}\nsellbox tool run --input <file> --limit <n> <id>", {},
       {"sellbox tool run --input sample --limit 10 1", "sellbox tool run --format json"},
       "sellbox tool run --format json"},
  };
  for (const Row& r : rows) {
    // Each row gets its own tree, so flags and contracts of one case cannot leak into the next.
    auto root = s3Root();
    cobracmd::Command& tool = s3Add(*root, "tool");
    cobracmd::Command& run = s3Add(tool, "run", r.contract);
    // The flags are declared after the contract is attached, which works because examples look
    // flags up when they are built.
    run.Flags().Bool("dry-run", "", false, "");
    run.Flags().String("input", "", "", "");
    run.Flags().Int("limit", "", 0, "");
    run.Example = r.example;
    S3Strings got = staticSchemaExamples(&run, "tool.run");
    EXPECT_THAT(got, ElementsAreArray(r.examples)) << r.name;
    EXPECT_EQ(staticMachineExample(got), r.machine) << r.name;
    // The node must give the same examples as the direct call, so the two routes cannot drift
    // apart.
    S3Json node = staticSchemaNodePayload(&run);
    EXPECT_EQ(node["examples"], S3Json(r.examples)) << r.name;
    EXPECT_EQ(node["machine_example"], r.machine) << r.name;
  }
  EXPECT_EQ(staticMachineExample({}), "");
  // With no JSON example to choose, the first line is used, and its token is removed along with
  // the value.
  EXPECT_EQ(staticMachineExample({"sellbox a --token x", "sellbox b"}), "sellbox a");
}

// Examples are run as written: a flag whose help lists its choices gets one
// of them, and a flag required only in some cases is in the example.
TEST(S3StaticSchemaTest, ExampleValuesAreOnesTheCommandTakes) {
  StaticCommandContract c;
  // The flags appear in the example in name order, whatever the order here. The conditional
  // "category" comes after them, because it is added from the constraint.
  c.RequiredFlags = {{"mode", true}, {"period", true}, {"outcome", true}, {"note", true}, {"timestamp-ms", true}};
  c.Constraints = {{"required_when", {"category"}, "--category unless --url is given"}};
  auto root = s3Root();
  cobracmd::Command& tool = s3Add(*root, "tool");
  cobracmd::Command& run = s3Add(tool, "run", c);
  // The help texts cover three ways to list choices: "a or b", "a, b, or c" and "a|b|c". The first
  // choice is the sample in each case. The text of "note" also has colons but no list, so it must
  // give the plain "sample".
  run.Flags().String("mode", "", "", "Reply delivery mode: preview or direct_send");
  run.Flags().String("period", "", "", "Report period: daily, weekly, or monthly");
  run.Flags().String("outcome", "", "", "Recovery outcome: recovered|failed|handoff");
  run.Flags().String("note", "", "", "Free text (default: a note: with words)");
  run.Flags().String("timestamp-ms", "", "", "Buyer last message timestamp in milliseconds");
  run.Flags().String("category", "", "", "Concise category term");
  EXPECT_THAT(staticSchemaExamples(&run, "tool.run"),
              ElementsAre("sellbox tool run --mode preview --note sample --outcome recovered --period daily "
                          "--timestamp-ms 1767225600000 --category sample",
                          "sellbox tool run --mode preview --note sample --outcome recovered --period daily "
                          "--timestamp-ms 1767225600000 --category sample --format json"));

  // Only a flag the path table declares gets a file name, of its kind and
  // format; an id gets an id, a digest a digest, whatever else the name says.
  StaticCommandContract report;
  // This entry ties the flag "input" to a markdown file, and its sample is therefore "input.md":
  // the flag's name with the extension of the format.
  StaticInputFile markdown;
  markdown.Flag = "input";
  markdown.Format = "markdown";
  report.InputFiles.push_back(markdown);
  cobracmd::Command& workflow = s3Add(*root, "workflow");
  cobracmd::Command& render = s3Add(workflow, "render-report", report);
  struct Row {
    const char* flag;
    const char* usage;
    std::string sample;
  };
  // Misleading words are placed on purpose. "request-file" sounds like a file but gets only
  // "sample", and "analysis-request-id" mentions a download but still gets an id. The remark
  // "(required)" must not become part of the last skill choice, and "productId" shows that an id
  // is recognised in camel case too.
  const Row rows[] = {
      {"input", "Path to the report file", "input.md"},
      {"html-output", "Path to write the report.html file", "output.html"},
      {"skill", "Skill type: hp, ma, bo, dd, or pwexo (required)", "hp"},
      {"analysis-request-id", "Analysis request id of a previously sealed download", "1"},
      {"request-file", "A request JSON the path table does not list", "sample"},
      {"identity-sha256", "Exact identitySha256 returned by resolve-id", std::string(64, '0')},
      {"productId", "Product id", "1"},
  };
  for (const Row& r : rows) render.Flags().String(r.flag, "", "", r.usage);
  for (const Row& r : rows) EXPECT_EQ(staticSampleValue(&render, report, r.flag), r.sample) << r.flag;
  for (const S3Json& param : staticSchemaParams(&render, report)) {
    // The choices the help declares are listed, for the flag that has them.
    EXPECT_EQ(param.value("enum", S3Json()), param["name"] == "skill" ? S3Json::parse(R"(["hp","ma","bo","dd","pwexo"])")
                                                                        : S3Json())
        << param["name"];
  }

  // A choice between an optional argument and a flag gives the argument.
  StaticCommandContract ask;
  ask.Positionals = {{"query", "string", "", false, {}}};
  ask.Constraints = {{"one_of", {"query", "input"}, ""}};
  // The contract's sample takes priority over any guess from the name. It holds blanks and a
  // question mark, so the example puts it in single quotes to pass it through a shell as one
  // argument.
  ask.Samples["query"] = "Which sold best?";
  cobracmd::Command& query = s3Add(tool, "query", ask);
  query.Flags().String("input", "", "", "");
  EXPECT_THAT(staticSchemaExamples(&query, "tool.query"),
              ElementsAre("sellbox tool query 'Which sold best?'", "sellbox tool query 'Which sold best?' --format json"));
}

TEST(S3StaticSchemaTest, MachineExampleDropsTokens) {
  struct Row {
    const char* in;
    const char* out;
  };
  // A quoted token value goes as a whole, inner blanks included. --token-stdin takes no value, so
  // the --format after it must survive. --tokens merely begins with the same letters and stays.
  // Tabs and runs of blanks become one space.
  for (const Row& r : {
           Row{R"(sellbox a --token "abc def" --format json)", "sellbox a --format json"},
           Row{"sellbox a --token 'x  y' --b 1", "sellbox a --b 1"},
           Row{"sellbox a --token abc\t--b   1", "sellbox a --b 1"},
           Row{"sellbox a --token-stdin --format json", "sellbox a --format json"},
           Row{"sellbox  a   --tokens 1", "sellbox a --tokens 1"},
       }) {
    EXPECT_EQ(sanitizeStaticMachineExample(r.in), r.out) << r.in;
  }
}

TEST(S3StaticSchemaTest, JQExampleAndAutomationHints) {
  struct JQRow {
    const char* jq;
    bool paginated;
    std::vector<StaticOutputField> fields;
    const char* want;
    const char* agent;  // for the lifted answer an agent reads
  };
  // A jq expression in the contract wins, trimmed. Otherwise a paginated command gives ".data[]",
  // and the rest use the first field whose name is not blank. In agent mode an object answer is
  // lifted, so ".data.items" becomes ".items" and ".data" becomes ".". Paginated answers, list
  // answers and those with a "success" field keep the ".data" prefix.
  for (const JQRow& r : {
           JQRow{"  .data.x  ", true, {{"items", "", ""}}, ".data.x", ".data.x"},
           JQRow{"", true, {{"items", "", ""}}, ".data[]", ".data[]"},
           JQRow{"", false, {{" ", "", ""}, {" []rows", "", ""}}, ".data[]", ".data[]"},
           JQRow{"", false, {{" items ", "", ""}}, ".data.items", ".items"},
           JQRow{" ", false, {}, ".data", "."},
           JQRow{".data.markdown // .data.markdown_preview", false, {{"file", "", ""}}, ".data.markdown // .data.markdown_preview",
                 ".markdown // .markdown_preview"},
           JQRow{"", false, {{"success", "string", ""}, {"x", "", ""}}, ".data.success", ".data.success"},
           // Text lines beside an object's members: the object lifts.
           JQRow{".data.batches", false, {{"[]line", "", ""}, {"batches", "", ""}}, ".data.batches", ".batches"},
           JQRow{"", false, {{"*", "", ""}, {"output_file", "", ""}}, ".data", "."},
       }) {
    StaticCommandContract c;
    c.JQExample = r.jq;
    c.Paginated = r.paginated;
    c.OutputFields = r.fields;
    {
      // The inner braces end this override before the next one begins, so each expectation runs
      // under exactly one mode.
      strutil::ScopedEnv mode("SELLBOX_AGENT_MODE", "0");
      EXPECT_EQ(staticJQExample(c), r.want) << r.want;
    }
    strutil::ScopedEnv mode("SELLBOX_AGENT_MODE", "1");
    EXPECT_EQ(staticJQExample(c), r.agent) << r.want;
  }

  struct HintRow {
    bool paginated;
    const char* cursor;
    const char* limit;
    const char* mode;
  };
  // The paginated flag decides first: with it off, the mode is "none" even when both parameters
  // are named. With it on, the mode depends on which names are not empty.
  for (const HintRow& r : {HintRow{false, "c", "l", "none"}, HintRow{true, "c", "l", "cursor_limit"},
                           HintRow{true, "", "l", "limit_only"}, HintRow{true, "c", "", "cursor_only"},
                           HintRow{true, "", "", "paginated"}}) {
    StaticCommandContract c;
    c.Paginated = r.paginated;
    c.CursorParam = r.cursor;
    c.LimitParam = r.limit;
    EXPECT_EQ(staticAutomationHints(c)["pagination_mode"], r.mode) << r.mode;
  }

  StaticCommandContract c;
  // A default contract pins the cautious values: no retry, flags only. dry_run_supported is absent
  // here and not false; it appears only once the contract supports a dry run.
  EXPECT_EQ(staticAutomationHints(c), S3Json::parse(R"({"preferred_format":"json","confirmation_required":false,
    "retry_safe":false,"input_mode":"flags","pagination_mode":"none"})"));
  c.RequiresYes = c.Idempotent = c.SupportsStdin = c.SupportsDryRun = true;
  EXPECT_EQ(staticAutomationHints(c), S3Json::parse(R"({"preferred_format":"json","confirmation_required":true,
    "retry_safe":true,"input_mode":"flags_or_stdin","pagination_mode":"none","dry_run_supported":true})"));
}

// Points the configuration folder at the test's temporary directory while a test runs, so building
// the real command tree does not depend on the configuration of the machine's user. The override
// is optional because it can be made only once dir_ is known, and TearDown ends it before the
// fixture is destroyed.
class S3StaticSchemaRootTest : public strutil::TempDirTest<std::string> {
 protected:
  void SetUp() override {
    env_.emplace("SELLBOX_CONFIG_DIR", dir_.c_str());
  }
  void TearDown() override { env_.reset(); }
  std::optional<strutil::ScopedEnv> env_;
};

TEST_F(S3StaticSchemaRootTest, RealStaticCommands) {
  // The engine is declared before the bundle because the root is built with a raw pointer to it.
  // Locals are destroyed in reverse order, so the engine outlives the tree.
  auto engine = newPipelineEngine();
  auto bundle = newRootCommandWithBootstrapFlags(engine.get(), nullptr, S3Strings{"version"});
  ASSERT_NE(bundle, nullptr);
  // The bundle owns the root, so this pointer must not be used after the bundle is gone.
  cobracmd::Command* root = bundle->root.get();

  S3Json node;
  ASSERT_TRUE(staticSchemaPathPayload(root, "version", false, node));
  EXPECT_EQ(node["command"], "sellbox version");
  EXPECT_EQ(node["summary"], "Show version information");
  EXPECT_EQ(node["examples"], S3Json::array({"sellbox version", "sellbox version --format json"}));
  EXPECT_EQ(node["machine_example"], "sellbox version --format json");
  // Agent mode is on by default: the example reads the lifted answer.
  EXPECT_EQ(node["jq_example"], ".version");
  EXPECT_THAT(s3Names(node["output"]["data_fields"], "name"), ElementsAre("version", "commit", "built"));
  // This must stop the test, as the loop below would pass without checking anything on an empty
  // list.
  ASSERT_FALSE(node["params"].empty());
  for (const auto& p : node["params"]) {
    EXPECT_NE(p["name"], "help");
    EXPECT_EQ(p["scope"], "inherited") << p["name"];
  }

  // A real hidden command behaves like those in the small trees: not found by lookup, reported as
  // hidden, and missing from the summaries.
  EXPECT_FALSE(findStaticCommandByPath(root, "completion").found);
  EXPECT_TRUE(hiddenStaticCommandPathExists(root, "completion"));
  for (const auto& s : staticSchemaCatalogSummaryPayload(root)) EXPECT_NE(s["name"], "completion");
}

// Every command whose result can report a failed status either turns it into
// its error (an exit code other than 0 for it in its contract) or says in its
// help that the status is an outcome that exits 0; one that can halt with
// pending_fix says so in its help.
TEST_F(S3StaticSchemaRootTest, FailedStatusesAreErrorsOrOutcomesTheHelpNames) {
  auto engine = newPipelineEngine();
  auto bundle = newRootCommandWithBootstrapFlags(engine.get(), nullptr, S3Strings{"schema"});
  ASSERT_NE(bundle, nullptr);
  // Finds a word only where it stands by itself, trying each later occurrence when one does not
  // fit. An underscore after the word counts as part of it, so "failed_rows" does not match
  // "failed"; an underscore before it does not, so "not_failed" does. The cast is needed because
  // isalnum is undefined for negative char values.
  auto names = [](const std::string& text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      const bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
      const bool after = end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_');
      if (before && after) return true;
    }
    return false;
  };
  // Offending commands are collected and not reported one at a time, so a single run names them
  // all.
  std::vector<std::string> unsaid;
  // std::function gives the lambda a name it can call itself by. Children are walked before the
  // contract check, so a group without a contract still has its sub-commands examined.
  std::function<void(cobracmd::Command*)> walk = [&](cobracmd::Command* cmd) {
    for (cobracmd::Command* child : cmd->Commands()) walk(child);
    ContractLookup found = staticCommandContractFor(cmd);
    if (!found.found) return;
    // The values a status description lists come before any remark on them.
    auto statusNames = [&](std::string_view word) {
      return std::ranges::any_of(found.contract.OutputFields, [&](const StaticOutputField& f) {
        // Keeps the text before the first ";" or " when ", whichever comes first. "ok or skipped;
        // failed rows are listed" becomes "ok or skipped", so "failed" is not taken for a status
        // value. If neither is there, both searches give npos and the whole text is kept.
        const std::string values =
            f.Description.substr(0, std::min(f.Description.find(';'), f.Description.find(" when ")));
        return f.Name == "status" && names(values, word);
      });
    };
    // The phrase is matched literally, so rewording it in a command's help makes that command fail
    // here unless its contract has a non-zero exit.
    const bool outcome = cmd->Long.find("is an outcome, not a failure") != std::string::npos;
    // A pipeline halt always exits 0, whatever else the contract's exits say.
    if (statusNames("pending_fix") && !(outcome && cmd->Long.find("\"pending_fix\"") != std::string::npos)) {
      unsaid.push_back(cmd->CommandPath() + " (halt)");
    }
    if (!statusNames("failed") && !statusNames("error")) return;
    // The exits come from staticCommandContractFor and not from staticEffectiveContract. The
    // latter adds usage exits such as 33, which would count as non-zero and let a command pass
    // that says nothing about its failed status.
    const bool exits = std::ranges::any_of(found.contract.ExitCodes, [](const StaticExitCode& e) { return e.Code != 0; });
    if (!exits && !outcome) unsaid.push_back(cmd->CommandPath());
  };
  walk(bundle->root.get());
  EXPECT_THAT(unsaid, ElementsAre());
}

}  // namespace
}  // namespace sellbox::app
