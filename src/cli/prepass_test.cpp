/*
 * Runs the argument rewrite on a small command tree whose tool commands come from newToolCommand,
 * with a fake file reader so that no disk is touched. The tests cover the rewritten arguments, the
 * life of the file snapshot from one run to the next, and how commands and flag tokens are
 * recognised. A run leaves its snapshot reachable from the root and from the tool command alike,
 * until it is cleared, taken or dropped by the next run.
 */
#include "cli/prepass.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/tool_command.hpp"
#include "cli/tree.hpp"
#include "strutil/strutil.hpp"

// The fixtures name only the members they set; g++ before 14 warns on
// designated and partial aggregate initialisers for the members left at
// their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sellbox::cli {
namespace {

using Args = std::vector<std::string>;
using json = nlohmann::ordered_json;

ir::Tool stringTool(std::string name, bool hidden = false) {
  ir::Tool t;
  // Copied first, because the next line moves the name away.
  t.RPCName = name;
  t.CLIName = std::move(name);
  t.Hidden = hidden;
  t.InputSchema = ir::Schema{};
  t.InputSchema->Properties["keyword"].Type = "string";
  t.InputSchema->Properties["limit"].Type = "integer";
  // Only "keyword" gets a shorthand, so the short-form cases all use -k.
  t.FlagHints = {{.PropertyName = "keyword", .Shorthand = "k"}};
  return t;
}

// sellbox (persistent -f/--format, -v/--debug)
//   shop (container)
//     list-items  tool command: --keyword/-k string, --limit integer
//     secret      hidden tool command
struct PrepassFixture {
  std::unique_ptr<cobracmd::Command> root = std::make_unique<cobracmd::Command>();
  // Points into the tree that root owns, so it is valid only as long as the fixture.
  cobracmd::Command* tool = nullptr;
  // This and debug are bound to the root's flags by address in the constructor, so a fixture must
  // not be copied or moved.
  std::string format;
  bool debug = false;
  // Counts the calls of the fake reader, which shows whether a run read the file at all.
  int reads = 0;

  PrepassFixture() {
    root->Use = "sellbox";
    root->PersistentFlags().StringVar(&format, "format", "f", "auto", "");
    root->PersistentFlags().BoolVar(&debug, "debug", "v", false, "");
    auto shop = std::make_unique<cobracmd::Command>();
    shop->Use = "shop";
    ir::Product product;
    product.ID = "shop";
    // The address stays good when shop is handed to the root below, since only the owning pointer
    // moves and not the command.
    tool = &shop->AddCommand(newToolCommand(nullptr, std::make_shared<const ir::Product>(product), stringTool("list-items")));
    auto secret = newToolCommand(nullptr, std::make_shared<const ir::Product>(product), stringTool("secret"));
    // Set on the command itself, because that is the mark the subcommand search looks at.
    secret->Hidden = true;
    shop->AddCommand(std::move(secret));
    root->AddCommand(std::move(shop));
  }

  // params.json holds {"keyword": ...}; any other path fails to read.
  JSONObjectFileReader reader() {
    return [this](cobracmd::Command*, std::string_view path,
                  std::string_view) -> std::expected<JSONObjectFile, errors::Error> {
      ++reads;
      // Trimmed here because the rewrite passes the path on as it was typed, blanks included.
      if (strutil::TrimView(path) != "params.json") {
        return std::unexpected(errors::New("open " + std::string(path) + ": missing"));
      }
      return JSONObjectFile{json::parse(R"({"keyword":"from file"})"), "/abs/params.json"};
    };
  }
  Args run(Args args) { return normalizeDynamicEmptyStringArgsWithReader(root.get(), std::move(args), reader()); }
};

TEST(PrepassTest, RewritesArgumentsOfDynamicToolCommands) {
  const Args tool{"shop", "list-items"};
  auto with = [&](Args rest) {
    Args all = tool;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // Some rows depend on the walk. For "secret" it stops at "shop", where --keyword is unknown and
  // stays bare. In the last row only params.json is read, so gone.json does no harm: "--limit 5"
  // stays, and -k goes because the file holds "keyword".
  const struct {
    const char* label;
    Args in;
    Args want;
  } cases[] = {
      {"string flag last", with({"--keyword"}), with({"--keyword=@empty"})},
      {"string flag before a known flag", with({"--keyword", "--format", "json"}),
       with({"--keyword=@empty", "--format", "json"})},
      {"dash value joined", with({"--keyword", "-5"}), with({"--keyword=-5"})},
      {"empty value joined", with({"--keyword", ""}), with({"--keyword="})},
      {"shorthand joined", with({"-k", "-x"}), with({"-k=-x"})},
      {"shorthand last", with({"-k"}), with({"-k=@empty"})},
      {"bare json-file", with({"--json-file"}), with({"--json-file="})},
      {"integer flag untouched", with({"--limit"}), with({"--limit"})},
      {"after double dash", with({"--", "--keyword"}), with({"--", "--keyword"})},
      {"root flags before the path", {"-f", "json", "shop", "list-items", "--keyword"},
       {"-f", "json", "shop", "list-items", "--keyword=@empty"}},
      {"hidden tool judged by its parent", {"shop", "secret", "--keyword"}, {"shop", "secret", "--keyword"}},
      {"file key drops the flag and value", with({"--keyword", "a", "--limit", "5", "--json-file", "params.json"}),
       with({"--limit", "5", "--json-file", "params.json"})},
      {"file key drops the joined form", with({"--keyword=a", "--json-file=params.json"}),
       with({"--json-file=params.json"})},
      {"unreadable file drops every parameter flag",
       with({"-k", "a", "--limit", "5", "--format", "json", "--json-file", "gone.json"}),
       with({"--format", "json", "--json-file", "gone.json"})},
      {"last json-file decides", with({"--json-file", "gone.json", "--limit", "5", "--json-file=params.json", "-k"}),
       with({"--json-file", "gone.json", "--limit", "5", "--json-file=params.json"})},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps one row's snapshot out of the next.
    PrepassFixture f;
    EXPECT_EQ(f.run(c.in), c.want) << c.label;
  }
}

TEST(PrepassTest, SnapshotIsSharedThroughTheRoot) {
  PrepassFixture f;
  (void)f.run({"shop", "list-items", "--json-file", " params.json"});
  EXPECT_EQ(f.reads, 1);
  // The blank is before the name in the arguments and after it here; both are ignored when the
  // paths are compared.
  auto snapshot = dynamicJSONFileSnapshotFor(f.tool, "params.json ");
  ASSERT_TRUE(snapshot.has_value() && snapshot->Object.has_value());
  EXPECT_EQ((*snapshot->Object)["keyword"], "from file");
  EXPECT_EQ(snapshot->CleanupPath, "/abs/params.json");
  // A snapshot answers only for its own path, so a caller asking for another file gets nothing.
  EXPECT_FALSE(dynamicJSONFileSnapshotFor(f.root.get(), "other.json").has_value());

  (void)f.run({"shop", "list-items", "--json-file", "gone.json"});
  // A failed read leaves a snapshot as well, holding the error in place of the object, and it has
  // replaced the one from the first run.
  auto failed = dynamicJSONFileSnapshotFor(f.root.get(), "gone.json");
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->Err);
  EXPECT_FALSE(failed->Object.has_value());

  // Cleared through the tool command and looked up through the root, to show that both reach the
  // same snapshot.
  ClearDynamicJSONFileSnapshot(f.tool);
  EXPECT_FALSE(dynamicJSONFileSnapshotFor(f.root.get(), "gone.json").has_value());

  // A new pre-pass starts without the old snapshot, and a hidden command's
  // file is not read.
  (void)f.run({"shop", "secret", "--json-file", "params.json"});
  // Still two, for params.json and gone.json: the walk finds no dynamic target for "secret", so
  // the reader is not called.
  EXPECT_EQ(f.reads, 2);
  EXPECT_FALSE(dynamicJSONFileSnapshotFor(f.root.get(), "params.json").has_value());
}

TEST(PrepassTest, TakingTheSnapshotRemovesIt) {
  PrepassFixture f;
  (void)f.run({"shop", "list-items", "--json-file", "params.json"});
  // Asking for the wrong path must leave the snapshot in place, or the lookups below would find
  // nothing.
  EXPECT_FALSE(takeDynamicJSONFileSnapshotFor(f.tool, "other.json").has_value());
  {
    // Still shared with another reader: the taker gets a copy.
    auto held = sharedDynamicJSONFileSnapshotFor(f.tool, "params.json");
    ASSERT_TRUE(held);
    auto taken = takeDynamicJSONFileSnapshotFor(f.tool, " params.json");
    ASSERT_TRUE(taken.has_value() && taken->Object.has_value());
    EXPECT_EQ((*taken->Object)["keyword"], "from file");
    // The other holder's object must still be whole after the take; had it been moved out, this
    // value would be gone.
    EXPECT_EQ((*held->Object)["keyword"], "from file");
  }
  // Taking removes the snapshot even though the taker received a copy.
  EXPECT_FALSE(dynamicJSONFileSnapshotFor(f.root.get(), "params.json").has_value());

  (void)f.run({"shop", "list-items", "--json-file", "params.json"});
  // Nobody else holds the snapshot this time, and it is taken through the root. A second take
  // finds nothing.
  auto taken = takeDynamicJSONFileSnapshotFor(f.root.get(), "params.json");
  ASSERT_TRUE(taken.has_value() && taken->Object.has_value());
  EXPECT_EQ((*taken->Object)["keyword"], "from file");
  EXPECT_EQ(taken->CleanupPath, "/abs/params.json");
  EXPECT_FALSE(takeDynamicJSONFileSnapshotFor(f.root.get(), "params.json").has_value());

  (void)f.run({"shop", "list-items", "--json-file", "gone.json"});
  // The error of a failed read can be taken in the same way as an object.
  auto failed = takeDynamicJSONFileSnapshotFor(f.tool, "gone.json");
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->Err);
}

TEST(PrepassTest, TargetAndTokenClasses) {
  PrepassFixture f;
  EXPECT_EQ(dynamicCommandTargetForArgs(f.root.get(), {"-f", "json", "shop", "list-items"}), f.tool);
  // "shop" is only a container without the dynamic mark, so reaching it gives no target.
  EXPECT_EQ(dynamicCommandTargetForArgs(f.root.get(), {"shop"}), nullptr);
  // The walk ends at "--" and never leaves the root.
  EXPECT_EQ(dynamicCommandTargetForArgs(f.root.get(), {"--", "shop", "list-items"}), nullptr);
  const struct {
    // Looked up from the tool command, so "-v" is known only because the root hands it down. "-kx"
    // is unknown although -k exists, since short forms count only with a single letter.
    const char* token;
    bool known;
  } tokens[] = {{"--", true},        {"-", false},       {"", false},         {"-k", true}, {"-kx", false},
                {"--keyword=a", true}, {"--nope", false}, {"-v", true},        {"x", false}};
  for (const auto& c : tokens) EXPECT_EQ(isKnownFlagToken(f.tool, c.token), c.known) << c.token;
}

}  // namespace
}  // namespace sellbox::cli

#pragma GCC diagnostic pop
