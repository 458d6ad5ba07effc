// Tests of building a tool command from a catalog tool: names, aliases and annotations, local flags by tool kind,
// parameter flags with their defaults and hidden wire names, agent-facing help, and generated examples whose values
// and input files are ones the command takes. Fixtures build a `shop` product and tools by hand.
#include "cli/tool_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/examples.hpp"
#include "cli/params/param_flags.hpp"

// The fixtures name only the members they set; g++ before 14 warns on
// designated and partial aggregate initialisers for the members left at
// their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sellbox::cli {
namespace {

using Strings = std::vector<std::string>;

// The blanks around the service name are deliberate test data: the identity annotation is expected
// trimmed, the service name annotation untouched.
ir::Product shop() {
  ir::Product p;
  p.ID = "shop";
  p.Command = "shop";
  p.ServiceName = " svc ";
  return p;
}

// Derives the command name from the RPC name by turning underscores into dashes, so "list_items"
// becomes "list-items". Pass an empty group for a tool that sits directly under the product, as in
// "shop send-msg".
ir::Tool tool(std::string rpc, std::string group = "items") {
  ir::Tool t;
  // Copied before the next line moves from rpc; the other order would leave RPCName with a
  // moved-from string.
  t.RPCName = rpc;
  t.CLIName = std::move(rpc);
  for (auto& c : t.CLIName) c = c == '_' ? '-' : c;
  t.Group = std::move(group);
  t.Description = "Does things";
  return t;
}

// Creates the schema on first use, so a tool with no added property has none at all. A second call
// with the same name overwrites type and description but leaves the property's other members
// alone. It never marks a property as required.
void addProperty(ir::Tool& t, const std::string& name, std::string type, std::string description = "") {
  if (!t.InputSchema) t.InputSchema = ir::Schema{};
  auto& prop = t.InputSchema->Properties[name];
  prop.Type = std::move(type);
  prop.Description = std::move(description);
}

std::string annotation(const cobracmd::Command& cmd, std::string_view key) {
  auto it = cmd.Annotations.find(std::string(key));
  return it == cmd.Annotations.end() ? "<none>" : it->second;
}

// Checks the fixed parts of a command: names, help, example and annotations. The runner is null
// because the command is only built here, never run; the test asks no more than that a run handler
// is set.
TEST(ToolCommandTest, NameAliasesAnnotationsAndExample) {
  ir::Tool t = tool("list_items");
  t.Aliases = {"listItems"};
  // Padded so that the expected "v2" shows the trimming.
  t.ActionVersion = " v2 ";
  t.Compatibility = ir::CompatibilityMetadata{};
  t.Compatibility->LegacyPaths.push_back({.Path = "shop.old.list", .CanonicalPath = "shop.items.list-items"});
  auto cmd = newToolCommand(nullptr, std::make_shared<const ir::Product>(shop()), t);

  EXPECT_EQ(cmd->Use, "list-items");
  EXPECT_NE(std::find(cmd->Aliases.begin(), cmd->Aliases.end(), "listItems"), cmd->Aliases.end());
  EXPECT_EQ(cmd->Short, "Does things");
  // The example text holds one command per line, the plain call first and the JSON variant second.
  EXPECT_EQ(cmd->Example, "sellbox shop items list-items\nsellbox shop items list-items --format json");
  EXPECT_TRUE(cmd->Run);

  const std::pair<std::string_view, std::string> want[] = {
      {kAnnotationDynamicCommand, "true"},
      {kAnnotationDynamicPath, "shop.items.list-items"},
      {kAnnotationDynamicString, "sellbox shop items list-items"},
      {kAnnotationDynamicSourceKind, "dynamic"},
      {kAnnotationDynamicProduct, "shop"},
      {kAnnotationDynamicTool, "list-items"},
      {kAnnotationDynamicMutating, "false"},
      {kAnnotationCompatibilityRPCName, "list_items"},
      {kAnnotationCompatibilityServiceIdentity, "svc"},
      {kAnnotationCompatibilityServiceName, " svc "},
      {kAnnotationCompatibilityActionVersion, "v2"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(annotation(*cmd, key), value) << key;
  // The legacy paths travel as JSON text inside a string annotation, so they are parsed back
  // before being compared.
  auto legacy = nlohmann::ordered_json::parse(annotation(*cmd, kAnnotationCompatibilityLegacyPaths));
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0]["path"], "shop.old.list");

  // The fixtures differ only in their names and carry no other hint, so "delete_item" counts as
  // mutating by its name, where "list_items" above did not.
  EXPECT_EQ(annotation(*newToolCommand(nullptr, std::make_shared<const ir::Product>(shop()), tool("delete_item")), kAnnotationDynamicMutating), "true");
  // Without legacy paths the key is left out, rather than written as an empty array.
  EXPECT_EQ(annotation(*newToolCommand(nullptr, std::make_shared<const ir::Product>(shop()), tool("get_item")), kAnnotationCompatibilityLegacyPaths),
            "<none>");
}

// Crosses read and write tools with the three states of SupportsDryRun. --yes follows whether the
// tool may write, --dry-run follows an explicit true, and neither depends on the other: a get tool
// with dry run has no --yes, and a create tool with an explicit false has --yes alone.
TEST(ToolCommandTest, LocalFlagsFollowTheToolKind) {
  struct Case {
    std::string rpc;
    std::optional<bool> dry_run;
    bool want_yes;
    bool want_dry_run;
  } cases[] = {
      {"get_item", std::nullopt, false, false},
      {"get_item", true, false, true},
      {"delete_item", std::nullopt, true, false},
      {"create_item", true, true, true},
      {"create_item", false, true, false},
  };
  for (const auto& c : cases) {
    ir::Tool t = tool(c.rpc);
    t.SupportsDryRun = c.dry_run;
    auto cmd = newToolCommand(nullptr, std::make_shared<const ir::Product>(shop()), t);
    auto& flags = cmd->Flags();
    EXPECT_EQ(flags.Lookup("yes") != nullptr, c.want_yes) << c.rpc;
    EXPECT_EQ(flags.Lookup("dry-run") != nullptr, c.want_dry_run) << c.rpc;
    if (c.want_yes) {
      // Both lookups must return the same flag object, so -y is the shorthand of --yes and of
      // nothing else.
      EXPECT_EQ(flags.ShorthandLookup("y"), flags.Lookup("yes"));
    }

    // Flags expected on every tool, whatever its kind. --keep-json-file is a boolean, hence the
    // default "false" instead of an empty text.
    const struct {
      const char* name;
      const char* shorthand;
      const char* def;
      bool hidden;
    } always[] = {{"format", "f", "auto", false},     {"jq", "", "", false},         {"fields", "", "", false},
                  {"output", "o", "", false},         {"json-file", "", "", false},  {"params-file", "", "", false},
                  {"keep-json-file", "", "false", true}};
    for (const auto& f : always) {
      const cobracmd::Flag* flag = flags.Lookup(f.name);
      // A fatal check, because the lines below dereference the flag.
      ASSERT_NE(flag, nullptr) << f.name;
      EXPECT_EQ(flag->Shorthand, f.shorthand) << f.name;
      EXPECT_EQ(flag->DefValue, f.def) << f.name;
      EXPECT_EQ(flag->Hidden, f.hidden) << f.name;
      // Local flags are not marked with a property, so their parameter name is empty.
      EXPECT_EQ(businessParamNameForFlag(flag), "") << f.name;
    }
  }
}

// One tool with a property for each interesting kind, plus names and shorthands that collide with
// local flags. The hints below supply the defaults, and the table lists the flags expected from
// them.
TEST(ToolCommandTest, ParameterFlagsTakeKindDefaultsAndAliases) {
  ir::Tool t = tool("list_items");
  addProperty(t, "keyword", "string", " Search text ");
  addProperty(t, "pageSize", "integer", "Page size");
  addProperty(t, "active", "boolean");
  // Capitalised on purpose: the type name still has to yield a boolean flag.
  addProperty(t, "strict", "Boolean");
  addProperty(t, "tags", "array", "Tags");
  addProperty(t, "filter", "object");
  addProperty(t, "ratio", "double");
  // Collides with the local --format flag, which must survive unchanged even though the hint below
  // asks for this property to be hidden.
  addProperty(t, "format", "string");
  // Has no hint, so its expected default of 100 comes from the tool's default limit; "pageSize"
  // keeps the 20 from its hint.
  addProperty(t, "limit", "integer");
  addProperty(t, "shopId", "integer");
  t.InputSchema->Properties["shopId"].CLIInt64 = true;
  t.InputSchema->Required = {"keyword"};
  t.FlagHints = {
      {.PropertyName = "keyword", .Shorthand = "k"},
      {.PropertyName = "pageSize", .Default = "20"},
      {.PropertyName = "active", .Default = " TRUE "},
      {.PropertyName = "strict", .Default = "yes"},
      {.PropertyName = "format", .Hidden = true},
      {.PropertyName = "ratio", .Shorthand = "f", .Default = "0.25"},  // -f belongs to --format
  };
  auto cmd = newToolCommand(nullptr, std::make_shared<const ir::Product>(shop()), t);
  auto& flags = cmd->Flags();

  // Columns are the flag name, its value type, default, usage, hidden state, the wire name it
  // feeds (empty for a local flag) and whether it has the empty-string sentinel. "pageSize" and
  // "page-size" are two flags feeding one parameter. "tags" and "filter" are string flags without
  // the sentinel, as their kinds are array and object.
  const struct {
    const char* flag;
    const char* type;
    const char* def;
    const char* usage;
    bool hidden;
    const char* param;
    bool sentinel;
  } cases[] = {
      {"keyword", "string", "", "Search text (required)", false, "keyword", true},
      // Help shows the kebab flag schema names; the wire name stays accepted, hidden.
      {"pageSize", "int64", "20", "Page size", true, "pageSize", false},
      {"page-size", "int64", "20", "Page size", false, "pageSize", false},
      {"active", "bool", "true", "", false, "active", false},
      {"strict", "bool", "false", "", false, "strict", false},
      {"tags", "string", "", "Tags (JSON array; supports @file or @-)", false, "tags", false},
      {"filter", "string", "", "JSON object; supports @file or @-", false, "filter", false},
      {"ratio", "float64", "0.25", "", false, "ratio", false},
      {"limit", "int64", "100", "", false, "limit", false},
      {"shopId", "int64", "0", "", true, "shopId", false},
      {"shop-id", "int64", "0", "", false, "shopId", false},
      {"format", "string", "auto", "Output format: auto/json/table/raw/markdown", false, "", false},
  };
  for (const auto& c : cases) {
    const cobracmd::Flag* flag = flags.Lookup(c.flag);
    ASSERT_NE(flag, nullptr) << c.flag;
    EXPECT_EQ(flag->value->Type(), c.type) << c.flag;
    EXPECT_EQ(flag->DefValue, c.def) << c.flag;
    EXPECT_EQ(flag->Usage, c.usage) << c.flag;
    EXPECT_EQ(flag->Hidden, c.hidden) << c.flag;
    EXPECT_EQ(businessParamNameForFlag(flag), c.param) << c.flag;
    EXPECT_EQ(flagHasEmptyStringSentinel(flag), c.sentinel) << c.flag;
  }
  EXPECT_EQ(flags.ShorthandLookup("k"), flags.Lookup("keyword"));
  // The flag itself is still registered; it only loses the shorthand that --format already holds.
  EXPECT_EQ(flags.Lookup("ratio")->Shorthand, "");
}

// One property ends up with three flags: the hidden wire name, the visible kebab flag and a
// further hidden alias. Only the first two carry the hint's default, and only the visible one is
// meant for help readers.
TEST(ToolCommandTest, AgentFacingHelpShowsTheAgentAliasAndHidesTheRest) {
  ir::Tool t = tool("get_buyer_basic_info", "");
  addProperty(t, "contactZelId", "string", "Buyer account");
  t.FlagHints = {{.PropertyName = "contactZelId", .Default = "42"}};
  auto cmd = newToolCommand(nullptr, std::make_shared<const ir::Product>(shop()), t);
  auto& flags = cmd->Flags();

  const cobracmd::Flag* wire = flags.Lookup("contactZelId");
  const cobracmd::Flag* agent = flags.Lookup("contact-zel-id");
  const cobracmd::Flag* other = flags.Lookup("buyer-zel-id");
  // All three must exist before any of them is dereferenced.
  ASSERT_TRUE(wire && agent && other);
  EXPECT_TRUE(wire->Hidden);
  EXPECT_FALSE(agent->Hidden);
  EXPECT_EQ(agent->DefValue, "42");
  EXPECT_EQ(agent->Usage, "Buyer account");
  EXPECT_TRUE(flagHasEmptyStringSentinel(agent));
  EXPECT_TRUE(other->Hidden);
  // The default "42" is not repeated on a plain alias.
  EXPECT_EQ(other->DefValue, "");
  EXPECT_EQ(other->Usage, "Buyer account (alias)");
  // The sentinel depends on the string kind and not on the flag's role, so the hidden alias has it
  // too.
  EXPECT_TRUE(flagHasEmptyStringSentinel(other));

  // This flag matches no property: it comes from the no-op list for this RPC name, is accepted and
  // hidden, and feeds no parameter.
  const cobracmd::Flag* noop = flags.Lookup("domain");
  ASSERT_NE(noop, nullptr);
  EXPECT_TRUE(noop->Hidden);
  EXPECT_EQ(noop->Usage, "Compatibility no-op; routing is fixed by this command");
  EXPECT_EQ(businessParamNameForFlag(noop), "");
}

// Runs commandExamples directly, without building a command, and compares the complete list for
// each kind of tool, so order and count matter as well as text.
TEST(ToolCommandExamplesTest, VariantsPerToolKind) {
  const std::string base = "sellbox shop items ";
  auto mutating = tool("create_item");
  // With dry run available, the preview example comes first and the confirmed call second.
  mutating.SupportsDryRun = true;
  auto required = tool("search_items");
  addProperty(required, "keyword", "string");
  addProperty(required, "format", "string");
  addProperty(required, "json-file", "string");
  // "missing" is not in the schema and leaves no trace in the examples. "format" and "json-file"
  // clash with local flags, so both go through a single --params-file, while "keyword" keeps its
  // own flag.
  required.InputSchema->Required = {"missing", "format", "keyword", "json-file"};
  auto paged = tool("query_items");
  paged.Paginated = true;
  addProperty(paged, "pageSize", "integer");
  auto paged_without_limit = paged;
  // The limit parameter names a property the schema lacks, so no page size may show up in the
  // examples, although "pageSize" is still there.
  paged_without_limit.LimitParam = "limit";
  // Expected to read its whole input as JSON from standard input instead of from flags.
  auto send = tool("send_msg", "");
  addProperty(send, "sendRequest", "object");
  addProperty(send, "domainEnum", "string");

  const struct {
    const char* label;
    ir::Tool tool;
    Strings want;
  } cases[] = {
      {"read-only", tool("get_item"), {base + "get-item", base + "get-item --format json"}},
      {"confirmation with dry run", mutating,
       {base + "create-item --dry-run --format json", base + "create-item --yes --format json"}},
      {"required flags and one params file",
       required,
       {base + "search-items --keyword <keyword_value> --params-file params.json",
        base + "search-items --keyword <keyword_value> --params-file params.json --format json"}},
      {"paginated", paged, {base + "query-items", base + "query-items --page-size 10 --format json"}},
      {"limit not in schema", paged_without_limit, {base + "query-items", base + "query-items --format json"}},
      {"message send",
       send,
       {R"(echo '{"domainEnum":"ULVO","sendRequest":{"senderZelID":20012345,"receiverZelID":[20056789],)"
        R"("chatTypeEnum":"SINGLE","messageType":"CUSTOMER_TEXT","content":"Hello!"}}' | sellbox shop send-msg )"
        "--yes --format json"}},
  };
  for (const auto& c : cases) {
    const auto metadata = overlay::ResolveCommandMetadata(shop(), c.tool);
    // Rebuilds the dotted path from the fixture: the group segment is present only when the tool
    // has a group.
    const std::string path = c.tool.Group.empty() ? "shop." + c.tool.CLIName : "shop.items." + c.tool.CLIName;
    EXPECT_EQ(commandExamples(path, shop(), c.tool, metadata), c.want) << c.label;
  }
}

// Checks the contents of the files that examples refer to, keyed by flag name, and then that the
// example line names those same files.
TEST(ToolCommandExamplesTest, InputFilesHoldWhatTheExamplesRead) {
  // An @file flag gets a value of its type; parameters no flag takes go to
  // the params file, an object with its required members.
  auto t = tool("update_items");
  addProperty(t, "itemIds", "array");
  // The item type decides the sample element: an array of integers yields [1].
  t.InputSchema->Properties["itemIds"].Items = ir::Property{.Type = "integer"};
  addProperty(t, "format", "object");
  auto& fields = t.InputSchema->Properties["format"];
  fields.Properties["title"].Type = "string";
  fields.Properties["sku_id"].Type = "string";
  fields.Properties["note"].Type = "string";
  // "note" stays out of this list, so the expected params file holds "title" and "sku_id" only.
  // The latter is a text identifier and gets "1" as a string rather than a placeholder.
  fields.Required = {"title", "sku_id"};
  addProperty(t, "optional", "array");
  t.InputSchema->Required = {"itemIds", "format"};
  const auto metadata = overlay::ResolveCommandMetadata(shop(), t);
  const auto files = commandInputFiles(shop(), t, metadata);
  EXPECT_EQ(files["item-ids"]["example"].dump(), "[1]");
  EXPECT_EQ(files["params-file"]["example"].dump(), R"({"format":{"title":"<title_value>","sku_id":"1"}})");
  // A parameter that is not required gets no input file.
  EXPECT_FALSE(files.contains("optional"));
  const auto examples = commandExamples("shop.items.update-items", shop(), t, metadata);
  ASSERT_FALSE(examples.empty());
  // The flag is spelled with a dash and its file with an underscore: --item-ids reads
  // @item_ids.json.
  EXPECT_NE(examples.front().find("--item-ids @item_ids.json --params-file params.json"), std::string::npos)
      << examples.front();
}

TEST(ToolCommandExamplesTest, ValuesAndUniqueness) {
  ir::Property object, boolean, text;
  object.Type = "object";
  boolean.Type = "boolean";
  text.Type = "string";
  // Outer dashes are dropped and the inner dot becomes an underscore in the file name.
  EXPECT_EQ(exampleValueForAgentFlag("-buyer.info-", object), "@buyer_info.json");
  EXPECT_EQ(exampleValueForAgentFlag("dry", boolean), "true");
  // Nothing is left of the name once the dashes are gone, so the word "value" takes its place.
  EXPECT_EQ(exampleValueForAgentFlag("--", text), "<value_value>");
  ir::Property choice = text;
  choice.Enum = {" ", "SINGLE", "GROUP"};
  // The blank first choice is passed over and the first usable one is taken.
  EXPECT_EQ(exampleValueForAgentFlag("chat-type", choice), "SINGLE");
  // A number flag refuses a placeholder, so every number gets a value of
  // its type: the tool's default, else 1; a text identifier gets 1 too.
  ir::Property integer, number, defaulted, id = text;
  integer.Type = "integer";
  number.Type = "number";
  defaulted.Type = "number";
  defaulted.Default = nlohmann::ordered_json(2.5);
  // Holds the property by reference, so the properties declared above must outlive the loop.
  struct Case {
    std::string_view flag;
    const ir::Property& property;
    std::string_view want;
  };
  // "idea" begins with the letters "id" but is not an identifier and keeps a placeholder, while
  // the "-id" and "-ids" endings both give 1.
  for (const Case& c : {Case{"prod-id", integer, "1"}, Case{"price", number, "1"}, Case{"weight", defaulted, "2.5"},
                        Case{"task-id", id, "1"}, Case{"product-ids", id, "1"}, Case{"prompt", text, "<prompt_value>"},
                        Case{"idea", text, "<idea_value>"}}) {
    EXPECT_EQ(exampleValueForAgentFlag(c.flag, c.property), c.want) << c.flag;
  }
  // Entries are trimmed before they are compared, so " a " and "a" count as one; blank entries
  // vanish and the first-seen order stays.
  EXPECT_EQ(uniqueExamples({" a ", "", "a", "b ", "  "}), (Strings{"a", "b"}));
}

}  // namespace
}  // namespace sellbox::cli

#pragma GCC diagnostic pop
