/*
 * Checks the round trip of argument lists through annotations, mostly by writing to the root and
 * reading from its child. That exercises the walk up the tree as well as the encoding. The cases
 * fix the edge rules: which records are passed over, when the walk ends without a list, and which
 * typed format counts.
 */
#include "app/frame/args_annotations.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/frame/annotations.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {
namespace {

using Args = std::vector<std::string>;

// A root with one child. The root owns the child, so the pointer is valid only as long as the
// Tree.
struct Tree {
  Tree() {
    root.Use = "sellbox";
    auto c = std::make_unique<Command>();
    c->Use = "ulvo";
    child = &root.AddCommand(std::move(c));
  }
  Command root;
  Command* child = nullptr;
};

TEST(RequestedArgsTest, ReadFromAncestorAndBlankEndsAreLost) {
  Tree t;
  setRequestedArgs(&t.root, {"", "ulvo", "", "--format", "json", " "});
  // The six arguments are joined as they are. Reading trims the text to "ulvo\n\n--format\njson",
  // which splits into four, the empty one in the middle included.
  EXPECT_EQ(t.root.Annotations.at(std::string(kRequestedArgs)), "\nulvo\n\n--format\njson\n ");
  // Inner blank arguments survive; the ones at the two ends do not.
  EXPECT_EQ(requestedArgsFromCommand(t.child), (Args{"ulvo", "", "--format", "json"}));

  // A blank value on the nearer command is passed over.
  t.child->Annotations[std::string(kRequestedArgs)] = "  \n ";
  EXPECT_EQ(requestedArgsFromCommand(t.child), (Args{"ulvo", "", "--format", "json"}));

  EXPECT_TRUE(requestedArgsFromCommand(nullptr).empty());
  setRequestedArgs(nullptr, {"x"});  // no command: nothing happens
}

TEST(NormalizedArgsTest, WalkSkipsUndecodableValuesAndNullMeansNone) {
  Tree t;
  setRequestedArgs(&t.root, {"ulvo", "Foo"});
  setNormalizedArgs(&t.root, Args{"ulvo", "foo"});
  EXPECT_EQ(t.root.Annotations.at(std::string(kNormalizedArgs)), R"(["ulvo","foo"])");

  // In order: not JSON, an element that is no string, an object instead of an array, and blank
  // text. Each must let the walk go on to the root's record.
  for (const char* bad : {"not json", R"(["a", 1])", R"({"a":"b"})", "  "}) {
    t.child->Annotations[std::string(kNormalizedArgs)] = bad;
    EXPECT_EQ(normalizedArgsFromCommand(t.child), (Args{"ulvo", "foo"})) << bad;
  }

  clearNormalizedArgs(t.child);  // only the given command's record goes
  EXPECT_FALSE(t.child->Annotations.contains(std::string(kNormalizedArgs)));
  // With the child's record gone, the walk finds the one on the root.
  EXPECT_TRUE(normalizedArgsFromCommand(t.child).has_value());
  EXPECT_EQ(telemetryArgsFromCommand(t.child), (Args{"ulvo", "foo"}));

  setNormalizedArgs(&t.root, std::nullopt);
  EXPECT_EQ(t.root.Annotations.at(std::string(kNormalizedArgs)), "null");
  EXPECT_FALSE(normalizedArgsFromCommand(t.child).has_value());
  // "Foo" with a capital shows that the typed arguments are used once the repaired list is "null".
  EXPECT_EQ(telemetryArgsFromCommand(t.child), (Args{"ulvo", "Foo"}));

  clearNormalizedArgs(&t.root);
  EXPECT_FALSE(normalizedArgsFromCommand(&t.root).has_value());
  EXPECT_EQ(telemetryArgsFromCommand(&t.root), (Args{"ulvo", "Foo"}));
}

TEST(RequestedFormatTest, FirstTypedFormatWins) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"ulvo", "--format", "json"}, "json"},
      {{"-f", "table", "--format", "json"}, "table"},
      {{"--format=md"}, "md"},
      {{"-f=raw"}, "raw"},
      {{"-fjson"}, ""},  // attached short value is not read here
      {{"ulvo", "--format"}, ""},
      {{"--format=", "--format", "json"}, ""},
      {{}, ""},
  };
  // The tree defines no flag with the shorthand "f", so "-f" is read as the format here.
  for (const auto& c : cases) {
    Tree t;
    setRequestedArgs(&t.root, c.args);
    EXPECT_EQ(requestedFormatFromRawArgs(t.child), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(IsDynamicCommandTest, TrimmedTrueIgnoringCase) {
  struct Case {
    const char* value;  // nullptr: no annotation
    bool want;
  } cases[] = {{" TRUE ", true}, {"true", true}, {"yes", false}, {"", false}, {nullptr, false}};
  // Sets the annotation on the command itself, because this lookup does not walk to ancestors.
  for (const auto& c : cases) {
    Command cmd;
    if (c.value) cmd.Annotations[std::string(kDynamicCommand)] = c.value;
    EXPECT_EQ(isDynamicCommand(&cmd), c.want) << (c.value ? c.value : "<none>");
  }
  EXPECT_FALSE(isDynamicCommand(nullptr));
}

}  // namespace
}  // namespace sellbox::app
