// Tests of collecting a tool call's parameters from every source, merged in precedence order, with failures that stop
// the collection, default limits and known-tool defaults, and the runtime flags. ToolFixture puts one tool command
// under a root with the runtime flags and gives it a string stream as standard input.
#include "cli/params/collect_flags.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/params/param_flags.hpp"
#include "cli/tool_command.hpp"
#include "ctx/context.hpp"
#include "strutil/scoped_temp_dir.hpp"

// The fixtures name only the members they set; g++ before 14 warns on
// designated and partial aggregate initialisers for the members left at
// their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sellbox::cli {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A tool with no required parameters. Its camel-case pageSize matters most: it gets two flag
// forms, --pageSize and --page-size, which the alias and conflict tests depend on.
ir::Tool listTool() {
  ir::Tool t;
  t.RPCName = "list_items";
  t.CLIName = "list-items";
  t.InputSchema = ir::Schema{};
  t.InputSchema->Properties["limit"].Type = "integer";
  t.InputSchema->Properties["keyword"].Type = "string";
  t.InputSchema->Properties["pageSize"].Type = "integer";
  t.InputSchema->Properties["tags"].Type = "array";
  return t;
}

// A root with the runtime flags and one tool command under it; standard input
// is a string stream.
struct ToolFixture {
  // The root owns the tool command, so `cmd` is a plain pointer that is valid as long as the
  // fixture lives. The runtime flags write into the members below through pointers, so the fixture
  // must not be moved.
  std::unique_ptr<cobracmd::Command> root = std::make_unique<cobracmd::Command>();
  cobracmd::Command* cmd = nullptr;
  std::istringstream in;
  std::string backend;
  bool async = false;
  bool wait = false;
  cobracmd::Duration poll{}, wait_timeout{};

  explicit ToolFixture(const ir::Tool& tool, std::string product = "shop") {
    root->Use = "sellbox";
    // The runtime flags sit on the root as persistent flags, so the subcommand inherits them; a
    // tool property of the same name becomes a separate flag on the subcommand itself.
    auto& pf = root->PersistentFlags();
    pf.StringVar(&backend, "backend", "", "", "");
    pf.BoolVar(&async, "async", "", false, "");
    pf.BoolVar(&wait, "wait", "", false, "");
    pf.DurationVar(&poll, "poll-interval", "", {}, "");
    pf.DurationVar(&wait_timeout, "wait-timeout", "", {}, "");
    ir::Product p;
    p.ID = product;
    // Uses the real command builder, so the tests cover the flags a tool actually gets. They only
    // parse arguments and call the collecting functions; the command is never run.
    cmd = &root->AddCommand(newToolCommand(nullptr, std::make_shared<const ir::Product>(p), tool));
    cmd->SetIn(&in);
  }
  // Parsing marks flags as changed, which is what the collector looks at. The assertion only
  // leaves this helper, not the test that called it.
  void parse(const std::vector<std::string>& args) {
    auto parsed = cmd->ParseFlags(args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  }
};

// `scoped` has to be declared before `dir`, because members are initialised in that order and
// `dir` takes its path from it. Files disappear with the object, so it must outlive the collection
// that reads them.
struct TempDir {
  strutil::ScopedTempDir scoped{"collect-flags"};
  fs::path dir = scoped.path();
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
};

TEST(CollectFlagsTest, SourcesMergeInPrecedenceOrder) {
  TempDir tmp;
  const std::string limit9 = tmp.write("limit9.json", R"({"limit": 9})");
  // An empty object supplies no parameter but still counts as a selected source.
  const std::string empty = tmp.write("empty.json", "{}");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string want;
    // Whether a path for cleanup is expected: a --json-file yields one, a --params-file does not.
    bool cleanup;
  } cases[] = {
      {"json-file value wins over the flag", {"--json-file", limit9, "--limit", "5"}, "", R"({"limit":9})", true},
      {"flag wins over a params-file value", {"--params-file", limit9, "--limit", "5"}, "", R"({"limit":5})", false},
      {"an empty file keeps stdin unread", {"--json-file", empty}, R"({"keyword":"piped"})", R"({"limit":100})", true},
      {"stdin when nothing else", {}, R"({"keyword":"piped"})", R"({"keyword":"piped","limit":100})", false},
      {"a flag keeps stdin unread", {"--keyword", "typed"}, R"({"limit":3})", R"({"keyword":"typed","limit":100})",
       false},
      {"an explicit null counts as supplied", {"--keyword", "@null"}, R"({"limit":3})",
       R"({"keyword":null,"limit":100})", false},
      {"alias feeds its property", {"--page-size", "30", "--limit", "7"}, "", R"({"limit":7,"pageSize":30})", false},
  };
  // Builds a new fixture for each case, since changed flags and consumed input would otherwise
  // leak into the next one.
  for (const auto& c : cases) {
    ToolFixture f(listTool());
    f.in.str(c.stdin_text);
    f.parse(c.args);
    auto got = collectFlags(ctx::Context(), f.cmd, listTool());
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().Text();
    json params = *got->Params;
    // The trip through text compares numbers as they would be sent, not in the form the collector
    // holds them. Objects of ordered_json also compare by key order, so `want` lists keys in the
    // order they were added: a default limit of 100 comes after the supplied keyword.
    EXPECT_EQ(json::parse(params.dump()), json::parse(c.want)) << c.label;
    EXPECT_EQ(!got->CleanupPath.empty(), c.cleanup) << c.label;
    EXPECT_FALSE(got->KeepJSONFile) << c.label;
  }

  ToolFixture keep(listTool());
  keep.parse({"--json-file", limit9, "--keep-json-file"});
  auto kept = collectFlags(ctx::Context(), keep.cmd, listTool());
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->KeepJSONFile);
  // The path is made absolute, so it still names the same file if the working directory changes
  // before cleanup.
  EXPECT_EQ(fs::path(kept->CleanupPath), fs::absolute(limit9));
}

TEST(CollectFlagsTest, FailuresStopTheCollection) {
  ToolFixture both(listTool());
  // The arguments come in the opposite order to the names in the expected message, which shows
  // that the message does not follow the command line.
  both.parse({"--pageSize", "1", "--page-size", "2"});
  auto conflict = collectFlags(ctx::Context(), both.cmd, listTool());
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().Text(), R"(parameter "pageSize" was provided by multiple flags: --page-size, --pageSize)");
  EXPECT_EQ(conflict.error().Find()->Reason, "conflicting_parameter_aliases");

  // No InputSchema is set at all, which the collector treats differently from a schema without
  // properties.
  ir::Tool bare;
  bare.RPCName = "ping";
  ToolFixture none(bare);
  // The piped object is ignored and is no error: with no schema the collector returns before it
  // reads standard input.
  none.in.str(R"({"x":1})");
  auto empty = collectFlags(ctx::Context(), none.cmd, bare);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Params->dump(), "{}");

  TempDir tmp;
  ToolFixture with_file(bare);
  // The file's content is harmless; selecting a file is already enough for the refusal.
  with_file.parse({"--json-file", tmp.write("p.json", "{}")});
  auto refused = collectFlags(ctx::Context(), with_file.cmd, bare);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "--json-file/--params-file requires an input schema for this command");
  EXPECT_EQ(refused.error().Find()->Subreason, "params_file_schema_missing");
}

TEST(CollectFlagsTest, InputArtifactRefusesOtherSources) {
  ir::Tool t = listTool();
  // Declares keyword as the parameter an artifact fills, which makes --keyword the conflicting
  // flag in the last case.
  t.ArtifactInput = ir::ArtifactInputSpec{.Version = 1,
                                          .Parameter = "keyword",
                                          .Selector = "ids",
                                          .ArtifactType = "item_list",
                                          .ProducerPath = "shop.list-items",
                                          .SchemaVersion = 1,
                                          .SessionParameter = "session"};
  t.InputSchema->Properties["session"].Type = "string";
  TempDir tmp;
  // Even an empty object conflicts, because the check asks whether a file was selected and not
  // what it holds.
  const std::string file = tmp.write("p.json", "{}");
  const struct {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string want;
  } cases[] = {
      {{"--input-artifact", "art_1", "--params-file", file}, "",
       "--input-artifact cannot be combined with --json-file or --params-file"},
      {{"--input-artifact", "art_1"}, R"({"limit":1})",
       "--input-artifact cannot be combined with stdin JSON parameters"},
      {{"--input-artifact", "art_1", "--keyword", "x"}, "",
       R"(--input-artifact conflicts with the explicit target parameter "keyword")"},
  };
  // No artifact called art_1 exists, so getting these messages means that each conflict is found
  // before the store is opened. The stdin case pipes only limit, which is not the target: any
  // piped data is refused, while a flag conflicts only when it sets the target.
  for (const auto& c : cases) {
    ToolFixture f(t);
    f.in.str(c.stdin_text);
    f.parse(c.args);
    auto got = collectFlags(ctx::Context(), f.cmd, t);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(CollectFlagsTest, DefaultLimitOnlyForADeclaredLimit) {
  ir::Tool trade = listTool();
  trade.RPCName = "query_trade_list_mcp";
  trade.CLIName = "list-trade-list-mcp";
  // The schema's own default of 80 is there to be overridden: this tool is expected to get 50,
  // neither 80 nor the 100 that list-items gets.
  trade.InputSchema->Properties["limit"].Default = json(80);
  ir::Tool no_limit = listTool();
  // Both names go, since either could serve as a page limit; with neither declared, no limit may
  // be invented and the result is {}.
  no_limit.InputSchema->Properties.erase("limit");
  no_limit.InputSchema->Properties.erase("pageSize");
  const struct {
    const char* label;
    ir::Tool tool;
    std::string want;
  } cases[] = {
      {"trade list query", trade, R"({"limit":50})"},
      {"no limit property", no_limit, "{}"},
  };
  for (const auto& c : cases) {
    ToolFixture f(c.tool);
    // Without arguments and with empty input, the collector passes through every source and finds
    // nothing, so whatever appears in the result is a default.
    auto got = collectFlags(ctx::Context(), f.cmd, c.tool);
    ASSERT_TRUE(got.has_value()) << c.label;
    EXPECT_EQ(got->Params->dump(), c.want) << c.label;
  }
}

// Calls the defaults step directly, without a command. Tool names match regardless of case and
// surrounding blanks, a blank value is treated as missing and a present one is kept. A scene is
// added only if the schema declares it, whereas the send_msg fields are added without any
// declaration, but only for the matching product.
TEST(KnownArgumentDefaultsTest, KnownToolsGetTheirDefaults) {
  auto toolWith = [](std::string rpc, std::initializer_list<const char*> props) {
    ir::Tool t;
    t.RPCName = std::move(rpc);
    t.InputSchema = ir::Schema{};
    for (const char* p : props) t.InputSchema->Properties[p].Type = "string";
    return t;
  };
  const struct {
    const char* label;
    std::string product;
    ir::Tool tool;
    std::string params;
    // In the send_msg case the single receiver "123" becomes a list and the sender 456 is appended
    // to it, each keeping its JSON type.
    std::string want;
  } cases[] = {
      {"buyer country", "shop", toolWith(" GET_PRODUCT_DETAIL ", {"buyerCountryCode"}), R"({"buyerCountryCode":" "})",
       R"({"buyerCountryCode":"US"})"},
      {"chat scene", "im", toolWith("get_communication_chattoken", {"scene"}), "{}", R"({"scene":"chat"})"},
      {"chat scene kept", "im", toolWith("get_communication_chatToken", {"scene"}), R"({"scene":"x"})",
       R"({"scene":"x"})"},
      {"scene not declared", "im", toolWith("get_communication_chatToken", {}), "{}", "{}"},
      {"send_msg", "Message", toolWith("send_msg", {}),
       R"({"sendRequest":{"receiverZelID":"123","senderZelID":456}})",
       R"({"sendRequest":{"receiverZelID":["123",456],"senderZelID":456,"requestFrom":"cli"},"domainEnum":"ULVO"})"},
      {"send_msg elsewhere", "shop", toolWith("send_msg", {}), "{}", "{}"},
  };
  for (const auto& c : cases) {
    json params = json::parse(c.params);
    // Changes `params` in place, so the input text is parsed afresh for every case.
    applyKnownArgumentDefaults(c.product, &params, c.tool);
    EXPECT_EQ(params, json::parse(c.want)) << c.label;
  }
}

// Receivers are compared by a key but kept as first written: 1 and "1" are the same receiver and
// the number stays because it came first. A fraction is cut for the key, so 7.9, "7" and the
// sender 7 collapse into [7.9].
TEST(KnownArgumentDefaultsTest, ReceiverIDsAreDeduplicatedByKey) {
  const struct {
    std::string in;
    std::string want_receivers;
  } cases[] = {
      {R"({"receiverZelID":[1,"1"," 2 "],"senderZelID":"3"})", R"([1," 2 ","3"])"},
      {R"({"receiverZelID":[7.9,"7"],"senderZelID":7})", R"([7.9])"},
      {R"({"receiverZelID":" ","senderZelID":true})", "null"},
      {R"({"senderZelID":"9"})", R"(["9"])"},
  };
  for (const auto& c : cases) {
    json request = json::parse(c.in);
    normalizeSendMsgReceiverZelIDs(&request);
    // A request left without a receiver array is mapped to null. That covers the third case, where
    // a blank receiver and a boolean sender yield no usable id.
    const json receivers = request.contains("receiverZelID") && request["receiverZelID"].is_array()
                               ? request["receiverZelID"]
                               : json();
    EXPECT_EQ(receivers, json::parse(c.want_receivers)) << c.in;
  }
}

// --async alone submits without waiting, --wait added to it changes the mode to Wait, and with
// neither flag the mode stays Auto. An unset poll interval reads as zero.
TEST(RuntimeFlagsTest, AsyncModeAndBackend) {
  const struct {
    std::vector<std::string> args;
    executor::AsyncMode mode;
    std::int64_t poll_seconds;
  } modes[] = {
      {{}, executor::AsyncMode::Auto, 0},
      {{"--async"}, executor::AsyncMode::Submit, 0},
      {{"--async", "--wait", "--poll-interval", "5s"}, executor::AsyncMode::Wait, 5},
  };
  for (const auto& c : modes) {
    ToolFixture f(listTool());
    f.parse(c.args);
    const auto options = resolveAsyncOptions(f.cmd);
    EXPECT_EQ(options.Mode, c.mode);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(options.PollInterval).count(), c.poll_seconds);
  }

  const struct {
    const char* value;
    bool ok;
  } backends[] = {{"kestrel-gateway ", true}, {"remote-registry", true}, {" ", true}, {"Kestrel-Gateway", false}};
  // Surrounding blanks are tolerated and a blank value passes as if none was chosen, but the names
  // are case-sensitive, so Kestrel-Gateway is refused.
  for (const auto& c : backends) {
    ToolFixture f(listTool());
    f.parse({"--backend", c.value});
    auto checked = validateDynamicRuntimeBackendFlag(f.cmd);
    EXPECT_EQ(checked.has_value(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(checked.error().Text(),
                R"(invalid --backend value "Kestrel-Gateway" (valid: kestrel-gateway, remote-registry))");
      EXPECT_EQ(checked.error().Find()->Subreason, "invalid_backend");
    }
  }

  // A business parameter named like a runtime flag does not shadow it.
  ir::Tool shadow = listTool();
  // Gives the subcommand its own --async next to the root's persistent flag of that name.
  shadow.InputSchema->Properties["async"].Type = "boolean";
  ToolFixture f(shadow);
  f.parse({"--async"});
  // Looks past the subcommand's flag to the root's. The parsed --async went to the business
  // parameter, so the runtime flag is unchanged and the mode below stays Auto.
  EXPECT_EQ(dynamicRuntimeFlag(f.cmd, "async"), f.root->PersistentFlags().Lookup("async"));
  EXPECT_EQ(resolveAsyncOptions(f.cmd).Mode, executor::AsyncMode::Auto);
}

TEST(MissingParameterAdviceTest, LocalFlagNamesGetTheJSONFileAdvice) {
  ir::Tool t = listTool();
  // The command already has a local --format flag for its output, so this property cannot get a
  // flag of its own.
  t.InputSchema->Properties["format"].Type = "string";
  // The order matters, because the advice concerns the first name that is really missing. "ghost"
  // is not a declared property and is passed over, and "keyword" is supplied in the first call,
  // which leaves "format".
  t.InputSchema->Required = {"ghost", "keyword", "format"};
  ToolFixture f(t);
  // Creates a new error for each call, so the two checks cannot influence each other.
  auto missing = [] {
    return errors::NewValidation("missing", {errors::WithReason("missing_required_parameter"),
                                             errors::WithHint("original")});
  };
  auto advised = augmentDynamicParamValidationError(f.cmd, json::parse(R"({"keyword":"k"})"), missing(), t);
  EXPECT_EQ(advised.Find()->Subreason, "required_parameter_conflicts_with_local_flag");
  EXPECT_EQ(advised.Find()->Hint,
            "Parameter \"format\" conflicts with the local --format flag, so it cannot be passed as --format. Put it "
            "in a JSON object file and rerun with --json-file <file.json>.");
  EXPECT_EQ(advised.Find()->Actions.size(), 2u);

  // The first missing name is a plain parameter flag: unchanged.
  auto plain = augmentDynamicParamValidationError(f.cmd, json::object(), missing(), t);
  // With no parameters, "keyword" comes first and has a usable flag, so the original hint stays
  // even though "format" is missing as well.
  EXPECT_EQ(plain.Find()->Hint, "original");
}

}  // namespace
}  // namespace sellbox::cli

#pragma GCC diagnostic pop
