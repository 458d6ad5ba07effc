/*
 * Checks how a contract travels through a command: attachStaticContract stores it, the annotation
 * exposes it as JSON text, and staticCommandContractFor decodes it again. Contracts go in either
 * as a finished value or as a builder function, and a counter captured by the builder shows when
 * it really runs. Other cases write the annotation by hand, so the decoder also meets text that is
 * broken, of the wrong JSON type or only partly filled. One separate test covers the note that
 * describeInputFileFlag adds to a flag's usage.
 */
#include "app/frame/contracts/static_contracts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/frame/annotations.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// Gives direct write access to the stored text, going round attachStaticContract and any builder.
// The map's operator[] creates an empty entry when there is none, so a test can assign to it on a
// fresh command.
std::string& contractAnnotation(cobracmd::Command& cmd) { return cmd.Annotations[std::string(kStaticContract)]; }

// Pins the encoded shape as well as the values: which keys appear, in which order, and that an
// unset list is written as null.
TEST(StaticContractTest, SmallContractRoundTripsAndEncodesUnsetListsAsNull) {
  cobracmd::Command cmd;
  cmd.Use = "compress";
  StaticCommandContract c;
  c.Idempotent = true;
  c.OutputFields = {{"compressed", "any", "Compressed JSON or Markdown table string"}};
  // The same pointer must come back, because constructors chain on it.
  EXPECT_EQ(attachStaticContract(&cmd, c), &cmd);

  // Nothing has called staticCommandContractFor yet, so Annotation() on its own must already yield
  // the encoded text.
  auto encoded = nlohmann::ordered_json::parse(cmd.Annotation(kStaticContract));
  // ordered_json iterates in the order the text gives its keys, where plain json would sort them;
  // ElementsAre therefore checks the order as well as the set. InputSchema, InputSchemaSHA256,
  // InputFiles, Samples and ExampleNeeds are unset here and must be left out, so a new field that
  // is written even when empty breaks this expectation.
  Strings keys;
  for (auto& [k, v] : encoded.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("Mutating", "RequiresYes", "SupportsStdin", "SupportsDryRun", "Paginated", "Idempotent",
                                "JQExample", "CursorParam", "LimitParam", "RequiredFlags", "Positionals",
                                "Constraints", "OutputFields", "ExitCodes", "Metadata"));
  // OutputFields is not in this loop because it holds one entry. The others were left empty and
  // must be null, not [] or {}.
  for (const char* k : {"RequiredFlags", "Positionals", "Constraints", "ExitCodes", "Metadata"}) {
    EXPECT_TRUE(encoded[k].is_null()) << k;
  }

  ContractLookup back = staticCommandContractFor(&cmd);
  ASSERT_TRUE(back.found);
  EXPECT_TRUE(back.contract.Idempotent);
  EXPECT_FALSE(back.contract.Mutating || back.contract.RequiresYes || back.contract.SupportsStdin ||
               back.contract.SupportsDryRun || back.contract.Paginated);
  ASSERT_EQ(back.contract.OutputFields.size(), 1u);
  EXPECT_EQ(back.contract.OutputFields[0].Name, "compressed");
  EXPECT_EQ(back.contract.OutputFields[0].Type, "any");
  EXPECT_EQ(back.contract.OutputFields[0].Description, "Compressed JSON or Markdown table string");
  EXPECT_TRUE(back.contract.Positionals.empty());
  // A JSON null must come back as a null pointer, not as a pointer to a JSON null, since readers
  // test the pointer.
  EXPECT_EQ(back.contract.Metadata, nullptr);
  EXPECT_EQ(back.contract.InputSchema, nullptr);
}

// Fills nearly every kind of field and attaches over an earlier contract, so a field lost in
// encoding or decoding, or one left behind by the first contract, shows up.
TEST(StaticContractTest, FullContractRoundTripsAndReplacesTheOldOne) {
  cobracmd::Command cmd;
  StaticCommandContract first;
  first.Mutating = true;
  first.JQExample = ".old";
  attachStaticContract(&cmd, first);

  StaticCommandContract c;
  c.RequiresYes = true;
  c.SupportsStdin = true;
  c.SupportsDryRun = true;
  c.Paginated = true;
  c.JQExample = ".data.items[0]";
  c.CursorParam = "cursor";
  c.LimitParam = "limit";
  c.RequiredFlags = {{"input-file", true}};
  // The braces stop at Enum, so Reads keeps its default, None.
  c.Positionals = {{"shell", "string", "Shell name", true, {"bash", "zsh"}}};
  c.Constraints = {{"one_of", {"input-file", "stdin"}, "Give one input"}};
  c.ExitCodes = {{0, "success", "Done"}, {30, "invalid_parameter_value", "Bad input"}};
  c.Metadata = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json{{"family", "workflow"}, {"n", 2}});
  c.InputSchema = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json{{"type", "object"}});
  c.InputSchemaSHA256 = "abc123";
  // The first entry shares its Schema pointer with InputSchema, and both must decode to equal
  // JSON. Entries that stop early leave the remaining members empty.
  c.InputFiles = {{"input-file", "json", "Made by the step before", c.InputSchema, ""},
                  {"notes", "text", "Any text", nullptr, "hello\n"},
                  printedIdInput("batch_id", "An id", "sellbox task attach --task-id 1", "batch_id"),
                  producedInputFile("run-dir", "directory", "A run", "sellbox run start")};
  // back() is the run-dir entry, index 3 in the checks below.
  c.InputFiles.back().AdvancedBy = "next_action";
  c.InputFiles[0].PathFrom = "request.path";
  // Covers the three forms a value may take: plain text, a JSON document, and a binary file given
  // as base64 with its media type.
  c.InputFiles[1].ExamplesByPath = std::make_shared<nlohmann::ordered_json>(
      nlohmann::ordered_json{{"a.csv", "x,y\n"}, {"b.json", {{"k", 1}}},
                             {"c.pdf", {{"base64", "JVBERi0="}, {"media_type", "application/pdf"}}}});
  attachStaticContract(&cmd, c);

  ContractLookup back = staticCommandContractFor(&cmd);
  ASSERT_TRUE(back.found);
  const StaticCommandContract& r = back.contract;
  EXPECT_FALSE(r.Mutating);  // the first contract is gone
  EXPECT_TRUE(r.RequiresYes && r.SupportsStdin && r.SupportsDryRun && r.Paginated);
  // Neither contract set Idempotent, so true here could only come from mixing up the flags.
  EXPECT_FALSE(r.Idempotent);
  EXPECT_EQ(r.JQExample, ".data.items[0]");
  EXPECT_EQ(r.CursorParam, "cursor");
  EXPECT_EQ(r.LimitParam, "limit");
  EXPECT_EQ(r.RequiredFlags, (std::map<std::string, bool>{{"input-file", true}}));
  ASSERT_EQ(r.Positionals.size(), 1u);
  EXPECT_EQ(r.Positionals[0].Name, "shell");
  EXPECT_TRUE(r.Positionals[0].Required);
  EXPECT_EQ(r.Positionals[0].Enum, (Strings{"bash", "zsh"}));
  ASSERT_EQ(r.Constraints.size(), 1u);
  EXPECT_EQ(r.Constraints[0].Kind, "one_of");
  EXPECT_EQ(r.Constraints[0].Params, (Strings{"input-file", "stdin"}));
  EXPECT_EQ(r.Constraints[0].Description, "Give one input");
  ASSERT_EQ(r.ExitCodes.size(), 2u);
  EXPECT_EQ(r.ExitCodes[1].Code, 30);
  EXPECT_EQ(r.ExitCodes[1].Reason, "invalid_parameter_value");
  ASSERT_NE(r.Metadata, nullptr);
  // Compares the JSON values; comparing the pointers would test sharing instead of content.
  EXPECT_EQ(*r.Metadata, *c.Metadata);
  ASSERT_NE(r.InputSchema, nullptr);
  EXPECT_EQ(*r.InputSchema, *c.InputSchema);
  EXPECT_EQ(r.InputSchemaSHA256, "abc123");
  ASSERT_EQ(r.InputFiles.size(), 4u);
  EXPECT_EQ(r.InputFiles[0].Flag, "input-file");
  EXPECT_EQ(r.InputFiles[0].Format, "json");
  EXPECT_EQ(r.InputFiles[0].Description, "Made by the step before");
  ASSERT_NE(r.InputFiles[0].Schema, nullptr);
  EXPECT_EQ(*r.InputFiles[0].Schema, *c.InputSchema);
  EXPECT_EQ(r.InputFiles[1].Schema, nullptr);
  EXPECT_EQ(r.InputFiles[1].Example, "hello\n");
  ASSERT_NE(r.InputFiles[1].ExamplesByPath, nullptr);
  EXPECT_EQ(*r.InputFiles[1].ExamplesByPath, *c.InputFiles[1].ExamplesByPath);
  EXPECT_EQ(r.InputFiles[0].ExamplesByPath, nullptr);
  // printedIdInput takes four strings in a row, so swapped arguments would still compile; this
  // check and the next one pin madeBy to MadeBy and from to ValueFrom.
  EXPECT_EQ(r.InputFiles[2].MadeBy, "sellbox task attach --task-id 1");
  EXPECT_EQ(r.InputFiles[2].ValueFrom, "batch_id");
  EXPECT_EQ(r.InputFiles[2].AdvancedBy, "");
  EXPECT_EQ(r.InputFiles[3].AdvancedBy, "next_action");
  EXPECT_EQ(r.InputFiles[0].PathFrom, "request.path");
  EXPECT_EQ(r.InputFiles[1].PathFrom, "");
}

TEST(StaticContractTest, InputFileFlagHelpPointsAtItsDescriptionOnce) {
  cobracmd::Command cmd;
  std::string value;
  cmd.Flags().StringVar(&value, "plan", "", "", "Plan path");
  ASSERT_TRUE(describeInputFileFlag(cmd, "plan", "JSON"));
  // The repeated call must still report success but leave the usage alone, otherwise the note in
  // parentheses would appear twice.
  ASSERT_TRUE(describeInputFileFlag(cmd, "plan", "JSON"));
  EXPECT_EQ(cmd.Flags().Lookup("plan")->Usage,
            "Plan path (JSON file: format and example under input_files of this command's sellbox schema)");
  EXPECT_FALSE(describeInputFileFlag(cmd, "missing", "JSON"));
}

TEST(StaticContractTest, MissingOrUndecodableAnnotationIsNoContract) {
  // The type is spelled out to pick the overload that takes a finished contract.
  EXPECT_EQ(attachStaticContract(nullptr, StaticCommandContract{}), nullptr);
  EXPECT_FALSE(staticCommandContractFor(nullptr).found);

  // The first two texts do not parse at all; the last three are valid JSON but not objects. Both
  // groups must read as "no contract" without an exception reaching the caller.
  for (const char* text : {"", "{not json", "[1,2]", "\"text\"", "null"}) {
    SCOPED_TRACE(text);
    cobracmd::Command cmd;
    contractAnnotation(cmd) = text;
    ContractLookup got = staticCommandContractFor(&cmd);
    EXPECT_FALSE(got.found);
    // Rejected text must leave the default contract, so a caller that skips the found check sees
    // no traits set.
    EXPECT_FALSE(got.contract.Mutating);
    EXPECT_TRUE(got.contract.OutputFields.empty());
  }

  // Unknown keys are ignored, missing ones stay empty.
  cobracmd::Command partial;
  contractAnnotation(partial) = R"({"Mutating":true,"Extra":{"x":1}})";
  ContractLookup got = staticCommandContractFor(&partial);
  ASSERT_TRUE(got.found);
  EXPECT_TRUE(got.contract.Mutating);
  EXPECT_EQ(got.contract.JQExample, "");
}

TEST(StaticContractTest, ContractIsBuiltOnItsFirstReadOnly) {
  cobracmd::Command cmd;
  int calls = 0;
  // The counter is captured by reference, so the count stays right even if the std::function
  // holding the lambda is copied.
  attachStaticContract(&cmd, [&calls] {
    ++calls;
    StaticCommandContract c;
    c.Mutating = true;
    c.JQExample = ".data";
    return c;
  });
  // Attaching alone must not run the builder.
  EXPECT_EQ(calls, 0);
  // Both reads must give the full contract while the counter ends at 1, so the second read has to
  // be served from what the first one built.
  for (int read = 0; read < 2; ++read) {
    ContractLookup got = staticCommandContractFor(&cmd);
    ASSERT_TRUE(got.found);
    EXPECT_TRUE(got.contract.Mutating);
    EXPECT_EQ(got.contract.JQExample, ".data");
  }
  EXPECT_EQ(calls, 1);

  // A later attach replaces the unread earlier one, which is never built.
  attachStaticContract(&cmd, [&calls] {
    ++calls;
    return StaticCommandContract{};
  });
  attachStaticContract(&cmd, StaticCommandContract{});
  EXPECT_FALSE(staticCommandContractFor(&cmd).contract.Mutating);
  EXPECT_EQ(calls, 1);
}

TEST(StaticContractTest, SubcommandHasNoContractOfItsOwn) {
  cobracmd::Command parent;
  parent.Use = "group";
  StaticCommandContract c;
  c.Mutating = true;
  attachStaticContract(&parent, c);
  auto child = std::make_unique<cobracmd::Command>();
  child->Use = "leaf";
  // AddCommand takes over the unique_ptr, which is empty afterwards; the returned reference is the
  // way to reach the leaf.
  cobracmd::Command& leaf = parent.AddCommand(std::move(child));
  EXPECT_TRUE(staticCommandContractFor(&parent).found);
  // The parent has a contract, so found would be true here if the lookup climbed the command tree.
  EXPECT_FALSE(staticCommandContractFor(&leaf).found);
}

}  // namespace
}  // namespace sellbox::app
