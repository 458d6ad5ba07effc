// Tests of artifacts as parameter input: a producer tool's stored output binding the consumer's declared productIds
// parameter, refusals (another account, another type, a tampered payload) and conflicts with other sources, and the
// semantic select and jq flags. The store is a scratch directory; provenance is recorded only when every step succeeds.
#include "cli/params/artifact_input.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "artifact/store.hpp"
#include "cli/params/param_flags.hpp"
#include "cli/params/semantic_flags.hpp"
#include "cli/tree.hpp"
#include "ctx/context.hpp"
#include "jsonstrict/json.hpp"
#include "output/filters.hpp"
#include "cli/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::cli {
namespace {

using testing::exact;
using testing::prop;
using testing::record;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The producer lists product ids bound to a session and an account; the
// consumer takes them as its productIds parameter.
ir::Tool producerTool() {
  // The tool has no CLI path of its own; the command annotations set in ArtifactToolCommand supply
  // it, so a manifest needs both this tool and a command built from it.
  ir::Tool tool;
  tool.CLIName = "list";
  tool.InputSchema = ir::Schema{};
  tool.InputSchema->Properties["sessionId"] = prop("string");
  tool.InputSchema->Properties["accountId"] = prop("string");
  // "complete" here is the name of a selector declared on the next line, not a JSON key. Renaming
  // one without the other leaves the completeness step nothing to evaluate, and no manifest is
  // built.
  tool.ArtifactOutput = ir::ArtifactOutputSpec{1, "product_ids", 1, "complete", "sessionId", "accountId", ""};
  // The consumer never states a jq path. It asks for the selector "ids" by name, and the
  // expression stored with the artifact is what gets evaluated.
  tool.Selectors = ir::OutputSelectorMetadata{1, {{"complete", ".data.complete", ""}, {"ids", ".data.ids", ""}}};
  return tool;
}

// Counterpart of producerTool: its ArtifactInput repeats the type, command, path and schema
// version that the producer side declares, so the two functions have to be edited together.
ir::Tool consumerTool() {
  ir::Tool tool;
  tool.CLIName = "update";
  tool.InputSchema = ir::Schema{};
  ir::Property ids = prop("array");
  // The long item type is what makes binding convert every element, so a stored "22" arrives as
  // the number 22.
  ids.Items = prop("long");
  tool.InputSchema->Properties["productIds"] = ids;
  tool.InputSchema->Properties["sessionId"] = prop("string");
  tool.InputSchema->Properties["accountId"] = prop("string");
  // "productIds" is the parameter to fill and "ids" the producer's selector to read; sessionId and
  // accountId name the context parameters that must already be in the params map when binding
  // runs.
  tool.ArtifactInput = ir::ArtifactInputSpec{1,           "productIds",  "ids", "product_ids", "sellbox ulvo product list",
                                             "ulvo.product.list", 1, "sessionId", "accountId", ""};
  // This selector belongs to the consumer's own output and serves the --select tests; it plays no
  // part in reading the input artifact.
  tool.Selectors = ir::OutputSelectorMetadata{1, {{"first", ".data.ids[0]", ""}}};
  return tool;
}

// One tool command under a bare root, with the flags the tests need registered by hand. The flags
// write into the string and bool members through pointers and the command reads from `in`, so an
// instance has to stay where it was built.
struct ArtifactToolCommand {
  explicit ArtifactToolCommand(const ir::Tool& tool, std::string input = "") : in(std::move(input)) {
    root = std::make_unique<cobracmd::Command>();
    auto child = std::make_unique<cobracmd::Command>();
    child->Use = tool.CLIName;
    // The blanks around the command line are deliberate test data: the stored artifact's
    // ProducerCommand is expected without them.
    child->Annotations[std::string(kAnnotationDynamicString)] = " sellbox ulvo product list ";
    child->Annotations[std::string(kAnnotationDynamicPath)] = "ulvo.product.list";
    cmd = &root->AddCommand(std::move(child));
    // Replaces the process's standard input, so the probe for piped parameters sees only the text
    // given to the constructor.
    cmd->SetIn(&in);
    auto& f = cmd->Flags();
    f.StringVar(&jsonFile, "json-file", "", "", "");
    f.StringVar(&paramsFile, "params-file", "", "", "");
    f.StringVar(&jq, "jq", "", "", "");
    f.BoolVar(&dryRun, "dry-run", "", false, "");
    if (tool.InputSchema && tool.InputSchema->Properties.contains("productIds")) {
      f.StringVar(&productIds, "product-ids", "", "", "");
      // The mark ties the flag name product-ids to the property productIds. The conflict check
      // looks flags up by property, so an unmarked flag would not be seen as an explicit value for
      // the target parameter.
      markBusinessParamFlag(cmd, "product-ids", "productIds");
    }
    // Which of --input-artifact and --select appear, and in what form, depends on what the tool
    // declares, so the tool has to be complete before the command is built.
    registerSemanticLocalFlags(cmd, tool);
  }
  // Sets a flag through the flag set, not through the bound member, because the code under test
  // asks whether a flag was changed. A failed assertion here leaves only this helper; the calling
  // test goes on.
  void set(std::string_view name, std::string_view value) {
    auto r = cmd->Flags().Set(name, value);
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::istringstream in;
  std::unique_ptr<cobracmd::Command> root;
  cobracmd::Command* cmd = nullptr;
  std::string jsonFile, paramsFile, jq, productIds;
  bool dryRun = false;
};

// Gives each test its own artifact store below a temporary directory. The variable is
// process-wide, so it is set before each test and removed after it.
class ArtifactInputTest : public strutil::TempDirTest<std::filesystem::path> {
 protected:
  void SetUp() override {
    ::setenv("SELLBOX_ARTIFACT_DIR", (dir_ / "store").c_str(), 1);
    // Selectors such as .data.ids are jq expressions, so the parser is installed before a test
    // evaluates one.
    output::InstallJQParser();
  }
  void TearDown() override {
    ::unsetenv("SELLBOX_ARTIFACT_DIR");
  }

  // Runs the producer's provenance step and stores its output like a
  // compacted result would be.
  artifact::StoredArtifact produce(const json& output) {
    // The manifest is built first, from the same output that is then written, because its
    // completeness flag is read out of that output.
    ArtifactToolCommand producer(producerTool());
    auto manifest = buildArtifactOutputProvenance(producer.cmd, producerTool(), context(), output);
    EXPECT_TRUE(manifest.has_value());
    artifact::WriteOptions options;
    // Attaching the manifest is what lets a consumer later check type, producer and account; the
    // payload alone carries none of these.
    options.Provenance = manifest;
    // The same default context is used when the tests bind, so the writer and the reader resolve
    // to the same store.
    auto stored = artifact::DefaultStore(ctx::Context()).Write(output, options);
    EXPECT_TRUE(stored) << stored.error().Text();
    return *stored;
  }
  // Session and account shared by the producing and the consuming call; the "account" case shows
  // that changing one side is enough for a refusal. The map has no productIds, so a bound value
  // can only come from the artifact.
  static json context() { return json{{"sessionId", "sess-1"}, {"accountId", "acct-9"}}; }

};

// The first id is above 2^53, so a trip through a double would turn 12345678901234567 into
// 12345678901234568. The second is a string, so one array checks both exact integers and
// conversion.
const char* kOutput = R"({"data":{"ids":[12345678901234567, "22"],"complete":true}})";

TEST_F(ArtifactInputTest, ProducedArtifactBindsTheDeclaredParameter) {
  auto stored = produce(exact(kOutput));
  EXPECT_EQ(stored.ProducerCommand, "sellbox ulvo product list");
  // The artifact records a reference derived from the account id, not the id itself, so the
  // expected value has to go through the same function.
  EXPECT_EQ(stored.AccountRef, artifact::StableNonSecretRef("acct-9"));

  ArtifactToolCommand consumer(consumerTool());
  consumer.set("input-artifact", stored.ID);
  json params = context();
  auto bound = bindDeclaredArtifactInput(ctx::Context(), consumer.cmd, &params, consumerTool());
  ASSERT_TRUE(bound) << bound.error().Text();
  // Compared as encoded text: both digits and types must be right, so [12345678901234567,"22"]
  // would fail although the ids are the same.
  EXPECT_EQ(jsonstrict::Encode(params["productIds"]), "[12345678901234567,22]");

  // Another account's artifact, a different declared type, a tampered payload
  // and a missing context parameter are refused without touching the map.
  struct Case {
    std::string name;
    std::function<void(ir::Tool&, json&)> edit;
    // Left empty where only the reason is checked.
    std::string subreason;
  } cases[] = {
      {"account", [](ir::Tool&, json& p) { p["accountId"] = "acct-other"; }, ""},
      {"type", [](ir::Tool& t, json&) { t.ArtifactInput->ArtifactType = "order_ids"; }, ""},
      {"context", [](ir::Tool&, json& p) { p["sessionId"] = " "; }, "artifact_use_context_missing"},
  };
  // All cases reuse the one stored artifact and change a single thing on the consumer side, so
  // each refusal has one cause.
  for (const auto& c : cases) {
    ir::Tool tool = consumerTool();
    json p = context();
    c.edit(tool, p);
    ArtifactToolCommand again(tool);
    again.set("input-artifact", stored.ID);
    // Taken after the edit, so the comparison at the end of the loop shows what binding did to the
    // map and not what the case did.
    const json before = p;
    auto refused = bindDeclaredArtifactInput(ctx::Context(), again.cmd, &p, tool);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(record(refused.error()).Reason, "invalid_parameter_value") << c.name;
    if (!c.subreason.empty()) {
      EXPECT_EQ(record(refused.error()).Subreason, c.subreason);
    }
    EXPECT_EQ(p, before) << c.name;
  }

  // The replacement is valid JSON of the same shape and would convert without error, so only the
  // integrity check can reject it. The temporary stream closes at the end of the statement, which
  // puts the bytes on disk before the read below.
  std::ofstream(stored.Path, std::ios::trunc) << R"({"data":{"ids":[1],"complete":true}})";
  ArtifactToolCommand tampered(consumerTool());
  tampered.set("input-artifact", stored.ID);
  json p = context();
  auto refused = bindDeclaredArtifactInput(ctx::Context(), tampered.cmd, &p, consumerTool());
  ASSERT_FALSE(refused);
  // An error from reading the artifact keeps its own reason, unlike the refusals above, which all
  // report invalid_parameter_value.
  EXPECT_EQ(record(refused.error()).Reason, "artifact_integrity_mismatch") << refused.error().Text();
}

// Binding repeats the checks that collectFlags makes before it reads any source, so a direct
// caller gets the same messages; these cases call it without collectFlags.
TEST_F(ArtifactInputTest, OtherParameterSourcesConflict) {
  struct Case {
    std::string input;
    std::string flag;
    std::string value;
    std::string message;
  } cases[] = {
      {" {\"productIds\":[1]}", "", "", "--input-artifact cannot be combined with stdin JSON parameters"},
      {"", "json-file", "p.json", "--input-artifact cannot be combined with --json-file or --params-file"},
      {"", "product-ids", "[1]", "--input-artifact conflicts with the explicit target parameter \"productIds\""},
  };
  for (const auto& c : cases) {
    ArtifactToolCommand t(consumerTool(), c.input);
    // No artifact of this id is stored. Getting the conflict error and not a lookup error shows
    // that the sources are checked before the store is read.
    t.set("input-artifact", "art_x");
    if (!c.flag.empty()) t.set(c.flag, c.value);
    json params = context();
    auto got = bindDeclaredArtifactInput(ctx::Context(), t.cmd, &params, consumerTool());
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Text(), c.message);
    EXPECT_EQ(record(got.error()).Subreason, "artifact_input_source_conflict");
  }
  // Blank input is no data, and the probe leaves the bytes for later readers.
  ArtifactToolCommand blank(consumerTool(), " \n ");
  EXPECT_FALSE(artifactInputStdinHasData(blank.cmd));
  // Stream-buffer iterators return raw characters. Formatted extraction would skip the blanks,
  // which are the very bytes being checked.
  std::string rest((std::istreambuf_iterator<char>(blank.cmd->InOrStdin())), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, " \n ");
}

// The process's own standard input is judged by what it is, not read.
TEST_F(ArtifactInputTest, ProcessStdinByKind) {
  const fs::path empty = dir_ / "empty.json";
  const fs::path full = dir_ / "full.json";
  // Opening the stream is enough to create the file; nothing is written, so its length stays zero.
  std::ofstream(empty).flush();
  std::ofstream(full) << "{}";
  struct Case {
    std::string path;
    bool want;
  } cases[] = {{"/dev/null", false}, {empty.string(), false}, {full.string(), true}};
  // Keeps a second descriptor for the real standard input, since each case overwrites descriptor
  // 0.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  for (const auto& c : cases) {
    std::FILE* file = std::fopen(c.path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    ::dup2(::fileno(file), 0);
    ArtifactToolCommand t(consumerTool());
    // Drops the string stream set by the constructor, so the command falls back to the process's
    // standard input.
    t.cmd->SetIn(nullptr);
    // The result is kept in a variable so that descriptor 0 can be restored before anything is
    // checked or reported.
    const bool got = artifactInputStdinHasData(t.cmd);
    ::dup2(saved, 0);
    std::fclose(file);
    EXPECT_EQ(got, c.want) << c.path;
  }
  ::close(saved);
}

TEST_F(ArtifactInputTest, ProvenanceOnlyWhenEveryStepSucceeds) {
  struct Case {
    std::string name;
    std::string output;
    json params;
    bool dryRun;
  } cases[] = {
      {"non-boolean", R"({"data":{"ids":[],"complete":"yes"}})", context(), false},
      {"missing context", kOutput, json{{"sessionId", "s"}}, false},
      {"padded session", kOutput, json{{"sessionId", " s"}, {"accountId", "a"}}, false},
      {"dry run", kOutput, context(), true},
  };
  // Each case spoils one step and leaves the rest valid. The padded session is a non-blank string,
  // which requiredArtifactContext returns unchanged, so its refusal comes from a later step than
  // the missing account.
  for (const auto& c : cases) {
    ArtifactToolCommand t(producerTool());
    if (c.dryRun) t.set("dry-run", "true");
    EXPECT_FALSE(buildArtifactOutputProvenance(t.cmd, producerTool(), c.params, exact(c.output))) << c.name;
  }
  ArtifactToolCommand t(producerTool());
  // The consumer tool declares no artifact output, so there is nothing to record even though
  // command, parameters and output are all good.
  EXPECT_FALSE(buildArtifactOutputProvenance(t.cmd, consumerTool(), context(), exact(kOutput)));
  auto manifest = buildArtifactOutputProvenance(t.cmd, producerTool(), context(), exact(kOutput));
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->Complete);
  // The path comes from the command's annotation; ir::Tool is given none in this test.
  EXPECT_EQ(manifest->ProducerPath, "ulvo.product.list");
  // All declared selectors travel with the manifest, "complete" as well as "ids", so a consumer
  // may name either.
  ASSERT_EQ(manifest->Selectors.size(), 2u);
  EXPECT_EQ(manifest->ScopeRef, "");
}

// Conversion is narrow: "42" and 42.0 become 42, while " 42", 4.5 and null are refused. A failure
// quotes the type as declared, so "Integer" keeps its capital, and an array without an item type
// or an unknown type is refused too.
TEST(StrictArtifactValueTest, ConvertsOrNamesTheMismatch) {
  ir::Property object = prop("object");
  // The only declared property: {"id":7,"extra":1} fails because undeclared keys are refused, and
  // {} fails because id is required.
  object.Properties["id"] = prop("integer");
  object.Required = {"id"};
  ir::Property list = prop("array");
  list.Items = prop("integer");
  ir::Property code = prop("string");
  // Length is checked before the enum. "a" is both too short and unlisted and is reported against
  // the string schema, while "zz" has the length and is reported against the enum.
  code.MinLength = 2;
  code.Enum = {"ab", "\xE4\xB8\xAD"};
  struct Case {
    ir::Property property;
    std::string value;
    std::string want;  // compact JSON, or the error message
  } cases[] = {
      {prop("integer"), "\"42\"", "42"},
      {prop("long"), "42.0", "42"},
      {prop("integer"), "\" 42\"", "artifact value \"p\" does not match declared integer schema"},
      {prop("integer"), "4.5", "artifact value \"p\" does not match declared integer schema"},
      {prop("integer"), "null", "artifact value \"p\" does not match declared integer schema"},
      {prop("Integer"), "null", "artifact value \"p\" does not match declared Integer schema"},
      {prop("number"), "1e400", "1e400"},
      {code, "\"ab\"", "\"ab\""},
      {code, "\"zz\"", "artifact value \"p\" does not match declared enum schema"},
      {code, "\"a\"", "artifact value \"p\" does not match declared string schema"},
      {prop("boolean"), "1", "artifact value \"p\" does not match declared boolean schema"},
      {list, "[\"1\",2]", "[1,2]"},
      {list, "[1,\"x\"]", "artifact value \"p[1]\" does not match declared integer schema"},
      {prop("array"), "[1]", "artifact value \"p\" does not match declared array schema"},
      {object, R"({"id":"7"})", R"({"id":7})"},
      {object, R"({"id":7,"extra":1})", "artifact value \"p\" does not match declared object schema"},
      {object, R"({})", "artifact value \"p\" does not match declared object schema"},
      {object, R"({"id":true})", "artifact value \"p.id\" does not match declared integer schema"},
      {prop("custom"), "1", "artifact value \"p\" does not match declared supported schema"},
  };
  for (const auto& c : cases) {
    // The path grows with nesting, so "p" becomes p[1] for the second element and p.id for a
    // property. Input is parsed with its number text kept, which is how 1e400, too large for a
    // double, comes back unchanged.
    auto got = strictArtifactValue("p", exact(c.value), c.property);
    // `want` holds either form, so a value that is wrongly accepted or refused shows up as a text
    // mismatch in whichever branch runs.
    if (got) {
      EXPECT_EQ(jsonstrict::Encode(*got), c.want) << c.value;
    } else {
      EXPECT_EQ(got.error().Text(), c.want) << c.value;
      EXPECT_EQ(record(got.error()).Subreason, "artifact_input_schema_mismatch");
    }
  }
}

TEST(SemanticFlagsTest, RegistrationAndSelect) {
  // A business parameter named "select" keeps the name for itself.
  ir::Tool owned = consumerTool();
  // Added before the command is built, because the choice of flags is made at registration.
  owned.InputSchema->Properties["select"] = prop("string");
  ArtifactToolCommand business(owned);
  // The helper registers no flag for this property either, so a null lookup means the semantic
  // flag gave way.
  EXPECT_EQ(business.cmd->Flags().Lookup("select"), nullptr);

  // Without an input schema both names exist as hidden placeholders.
  ir::Tool bare;
  bare.Selectors = ir::OutputSelectorMetadata{1, {{"first", ".data[0]", ""}}};
  ArtifactToolCommand placeholder(bare);
  ASSERT_NE(placeholder.cmd->Flags().Lookup("input-artifact"), nullptr);
  EXPECT_TRUE(placeholder.cmd->Flags().Lookup("input-artifact")->Hidden);
  placeholder.set("input-artifact", "art_x");
  // The placeholder lets the flag parse, so the user gets this specific refusal instead of an
  // unknown-flag error.
  auto unsupported = validateSemanticLocalFlags(placeholder.cmd, bare);
  EXPECT_EQ(record(unsupported.error()).Subreason, "unsupported_artifact_input");

  struct Case {
    std::string select;
    std::string jq;
    std::string fileContent;
    std::string subreason;  // empty: accepted
  } cases[] = {
      {"first", "", "", ""},
      {"FIRST", "", "", "unknown_output_selector"},
      {"first", ".x", "", "selector_jq_conflict"},
      {"first", "", R"({"jq":".a"})", "selector_jq_conflict"},
  };
  const strutil::ScopedTempDir tmp("sellbox-select");
  const fs::path file = tmp.path() / "select.json";
  for (const auto& c : cases) {
    ArtifactToolCommand t(consumerTool());
    t.set("select", c.select);
    if (!c.jq.empty()) t.set("jq", c.jq);
    // Only the last case writes the file. It stays in place after the loop, and the final block
    // reads it again.
    if (!c.fileContent.empty()) {
      std::ofstream(file) << c.fileContent;
      t.set("json-file", file.string());
    }
    auto got = validateSemanticLocalFlags(t.cmd, consumerTool());
    if (c.subreason.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // An accepted selector is translated into its expression and stored in the jq flag, so the
      // name "first" ends up as .data.ids[0].
      EXPECT_EQ(t.jq, ".data.ids[0]");
      // The flag has to count as changed, or code that asks whether --jq was given would ignore
      // the translated value.
      EXPECT_TRUE(t.cmd->Flags().Lookup("jq")->Changed);
    } else {
      ASSERT_FALSE(got) << c.select;
      EXPECT_EQ(record(got.error()).Subreason, c.subreason);
    }
  }
  // With a "jq" schema property the file's jq is a business value.
  ir::Tool withJQ = consumerTool();
  // The same file content that conflicted above is accepted now, because the tool itself claims
  // the key "jq".
  withJQ.InputSchema->Properties["jq"] = prop("string");
  ArtifactToolCommand t(withJQ);
  t.set("select", "first");
  t.set("json-file", file.string());
  EXPECT_TRUE(validateSemanticLocalFlags(t.cmd, withJQ));
}

}  // namespace
}  // namespace sellbox::cli
